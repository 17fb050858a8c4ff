// Stand-in for the shell's core module in the page tests.
import { stub } from "./stub.js";

export function invoke(cmd, args) {
  // Whether the page had already disabled its button when the command went out.
  const disabled = document.getElementById("cancel")?.disabled ?? null;
  stub.invokes.push({ cmd, args, disabled });
  return Promise.resolve(null);
}
