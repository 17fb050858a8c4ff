// Shared by the stand-in bridge modules; the test drives it through window.__bridgeStub.
const options = globalThis.__bridgeStubOptions ?? {};

export const stub = {
  listens: [],
  invokes: [],
  handlers: new Map(),
  // Delivers an event the way the shell does: an object whose payload is the JSON value.
  emit(event, payload) {
    for (const handler of this.handlers.get(event) ?? []) {
      handler({ event, id: 0, payload });
    }
  },
  // Set in a test to keep the registration pending.
  holdListen: options.holdListen === true,
};

globalThis.__bridgeStub = stub;
