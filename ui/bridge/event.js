// Events from the program to the page.
//
// listen(event, handler) registers `handler` for `event` and resolves, once the program has
// registered it, to a function that removes the registration. The handler is called with
// one object per event:
//   { event: "state-update", id: <registration number>, payload: <the event's JSON value> }
// so a page reads `e.payload`. It rejects with the error text if the program refuses.
import { invoke, registerCallback, unregisterCallback } from "./core.js";

export async function listen(event, handler) {
  const callback = registerCallback(handler);
  let eventId;
  try {
    eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: callback });
  } catch (error) {
    unregisterCallback(callback);
    throw error;
  }
  return async () => {
    unregisterCallback(callback);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

export async function emit(event, payload) {
  await invoke("plugin:event|emit", { event, payload });
}

export async function emitTo(target, event, payload) {
  await invoke("plugin:event|emit_to", { target, event, payload });
}
