// Stand-in for the shell's event module in the page tests.
import { stub } from "./stub.js";

export function listen(event, handler) {
  stub.listens.push(event);
  if (stub.holdListen) {
    return new Promise(() => {});
  }
  const list = stub.handlers.get(event) ?? [];
  list.push(handler);
  stub.handlers.set(event, list);
  return Promise.resolve(() => {
    list.splice(list.indexOf(handler), 1);
  });
}
