/*
 * Builds the page's bridge script once per process. source() draws 16 bytes from getrandom,
 * hex-encodes them into a 32-character key, and splices the key between the two script halves.
 * script() and key() return views of that one static, so the script and the shell always hold the
 * same key. The script installs window.__QUENLOR__ with invoke and listen, and exposes settle and
 * deliver for the shell to pass results and events back in.
 */
#include "shell/bootstrap.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bootstrap {

namespace {
// Results and event payloads arrive as JSON text and are parsed here; nothing the shell sends is ever
// evaluated as script source. Every call carries the key, which only this script knows: the message
// handler is visible in every frame of the page, the key only in the top frame's closure.
constexpr std::string_view kScriptHead = R"JS((() => {
  'use strict';
  const key = ")JS";
// JSON.parse, JSON.stringify and postMessage are captured once, so page code that replaces them
// later does not reach the bridge. settle ignores unknown call ids and rejects any outcome other
// than 'ok' with its text. deliver drops payloads that do not parse and iterates over a copy of
// the listeners, so a handler that unlistens does not disturb the loop. A throwing handler is
// logged and the remaining handlers still run. The own-property guard makes a second run in the
// same window do nothing.
constexpr std::string_view kScriptTail = R"JS(";
  if (Object.prototype.hasOwnProperty.call(window, '__QUENLOR__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quenlor;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const listeners = new Map();
  const waiting = new Map();
  let nextId = 1;
  let nextCall = 1;
  // A call's id names this page too: an answer meant for a page that was replaced settles nothing here.
  const page = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36)).join('');
  const textOf = (e) =>
    typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e);
  function invoke(command, args) {
    let message;
    const call = page + ':' + nextCall++;
    try {
      message = stringify({ cmd: String(command), args: args === undefined || args === null ? {} : args, key, call });
    } catch (e) {
      return Promise.reject(textOf(e));
    }
    // The shell takes the message at once (or refuses it in its answer); the result comes by settle().
    return new Promise((resolve, reject) => {
      waiting.set(call, { resolve, reject });
      post(message).catch((e) => {
        waiting.delete(call);
        reject(textOf(e));
      });
    });
  }
  function settle(call, outcome, text) {
    const entry = waiting.get(call);
    if (!entry) return;
    waiting.delete(call);
    if (outcome !== 'ok') {
      entry.reject(String(text));
      return;
    }
    let value;
    try {
      value = parse(text);
    } catch (e) {
      entry.reject(textOf(e));
      return;
    }
    entry.resolve(value);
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
  Object.defineProperty(window, '__QUENLOR_SETTLE__', { value: settle });
})();
)JS";
// Key and script are built together so they cannot disagree.
struct Source {
  std::string key;
  std::string script;
};

const Source& source() {
  // A function-local static is initialised once, even when the first calls race from several
  // threads.
  static const Source s = [] {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
      // getrandom may return fewer bytes than asked or be interrupted, so the loop runs until all
      // 16 arrive; EINTR is retried.
      const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::abort();  // without randomness the key would be guessable
      }
      got += static_cast<std::size_t>(n);
    }
    Source out;
    char hex[3];
    for (unsigned char b : bytes) {
      // Two lowercase hex digits plus the terminator fill hex[3], so 16 bytes give a 32-character
      // key.
      std::snprintf(hex, sizeof hex, "%02x", b);
      out.key += hex;
    }
    // The key sits inside a JavaScript string literal; hex digits cannot end the quotes.
    out.script = std::string(kScriptHead) + out.key + std::string(kScriptTail);
    return out;
  }();
  return s;
}

}  // namespace

// The view points into the static Source and stays valid for the rest of the program.
std::string_view script() {
  return source().script;
}

std::string_view key() {
  return source().key;
}

}  // namespace bootstrap
