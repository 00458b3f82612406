#include "shell/bootstrap.h"

namespace bootstrap {

namespace {
// Replies and event payloads arrive as JSON text and are parsed here; nothing the shell sends is ever
// evaluated as script source.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUENLOR__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quenlor;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const listeners = new Map();
  let nextId = 1;
  const textOf = (e) =>
    typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e);
  function invoke(command, args) {
    let message;
    try {
      message = stringify({ cmd: String(command), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(textOf(e));
    }
    return post(message).then(
      (reply) => parse(reply),
      (e) => { throw textOf(e); });
  }
  async function listen(event, handler) {
    const name = String(event);
    const id = nextId++;
    listeners.set(id, { event: name, handler });
    try {
      await invoke('plugin:event|listen', { event: name, id });
    } catch (e) {
      listeners.delete(id);
      throw e;
    }
    return () => {
      if (listeners.delete(id)) invoke('plugin:event|unlisten', { event: name, id }).catch(() => {});
    };
  }
  function deliver(event, payload) {
    let value;
    try {
      value = parse(payload);
    } catch (e) {
      return;
    }
    for (const [id, entry] of Array.from(listeners)) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload: value });
      } catch (e) {
        console.error(e);
      }
    }
  }
  Object.defineProperty(window, '__QUENLOR__', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__QUENLOR_DELIVER__', { value: deliver });
})();
)JS";
}  // namespace

std::string_view script() { return kScript; }

}  // namespace bootstrap
