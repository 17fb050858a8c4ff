// What every probe page reports with: the probe's "report" command, and a promise's outcome.
import { invoke } from "./bridge/core.js";

export const report = (name, value) => invoke("report", { name, value: JSON.stringify(value) });

export const outcome = async (promise) => {
  try {
    return { resolved: await promise };
  } catch (error) {
    return { rejected: error };
  }
};
