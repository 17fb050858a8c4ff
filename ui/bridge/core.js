// The page's end of the shell's command bridge.
//
// invoke(cmd, args) posts one call to the program and resolves with its result (a JSON
// value; null for a command without one) or rejects with the error text (a string).
// Calls go out through window.__PL_POST__, which the program's web view gives the page. The
// program answers through settle() and delivers events through fire(), both on the object
// below, which the page cannot replace.

// A page opened outside the program has no post function.
const NO_PROGRAM = "no program to post to: the page is not shown by the program";

function post(text) {
  if (typeof window.__PL_POST__ !== "function") {
    throw NO_PROGRAM;
  }
  window.__PL_POST__(text);
}

function createBridge() {
  const pending = new Map();
  const callbacks = new Map();
  let nextId = 1;
  return Object.freeze({
    call(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          post(JSON.stringify({ id, cmd, args }));
        } catch (error) {
          pending.delete(id);
          reject(String(error));
        }
      });
    },
    settle(id, ok, value) {
      const call = pending.get(id);
      if (call === undefined) {
        return;
      }
      pending.delete(id);
      (ok ? call.resolve : call.reject)(value);
    },
    register(callback) {
      const id = nextId++;
      callbacks.set(id, callback);
      return id;
    },
    unregister(id) {
      callbacks.delete(id);
    },
    fire(id, event) {
      const callback = callbacks.get(id);
      if (callback !== undefined) {
        callback(event);
      }
    },
  });
}

if (window.__PL_BRIDGE__ === undefined) {
  Object.defineProperty(window, "__PL_BRIDGE__", {
    value: createBridge(),
    writable: false,
    configurable: false,
  });
}

const bridge = window.__PL_BRIDGE__;

export function invoke(cmd, args = {}) {
  return bridge.call(cmd, args);
}

// Keeps `callback` reachable by the program; the number names it in calls.
export function registerCallback(callback) {
  return bridge.register(callback);
}

export function unregisterCallback(id) {
  bridge.unregister(id);
}
