/*
 * Holds the JavaScript that gives the page its side of the IPC bridge and hands it out as one
 * string. A call from the page goes out as JSON text through the `ipc` message handler, and the
 * reply envelope settles the promise with its value or its error. In the other direction, events
 * reach listeners by name and channel messages reach one handler by channel id, both through
 * functions on a frozen global object. Listeners and channels draw their ids from one counter.
 */
#include "ipc_runtime.hpp"

namespace app::webview {

// The view points into static storage, so a caller may keep it for the life of the process.
std::string_view ipc_runtime_script() {
    // The first check makes a second injection into the same page do nothing, which keeps the
    // listeners already registered. A channel message that comes early waits: if index 1 arrives
    // before 0 it is stored, and the arrival of 0 delivers both in order. The script's emit walks
    // a copy of the listener set, so a handler may unlisten while it runs.
    static constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (window.__STRAVEL_IPC__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.ipc;
  var listeners = new Map();
  var channels = new Map();
  var nextId = 1;

  function invoke(cmd, args) {
    var text;
    try {
      text = JSON.stringify({ cmd: cmd, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (!port) return Promise.reject("the IPC bridge is not available");
    return port.postMessage(text).then(function (reply) {
      var envelope = JSON.parse(reply);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    });
  }

  function listen(event, handler) {
    var id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return id;
  }

  function unlisten(event, id) {
    var set = listeners.get(event);
    if (set) set.delete(id);
  }

  function emit(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: event, id: entry[0], payload: payload });
      } catch (e) {
        console.error("[IPC] listener of '" + event + "' failed:", e);
      }
    });
  }

  function registerChannel(onMessage) {
    var id = nextId++;
    channels.set(id, { onMessage: onMessage, next: 0, pending: new Map() });
    return id;
  }

  function setChannelHandler(id, onMessage) {
    var ch = channels.get(id);
    if (ch) ch.onMessage = onMessage;
  }

  function unregisterChannel(id) {
    channels.delete(id);
  }

  // Messages carry their index on the channel; they reach the handler in that order.
  function channel(id, index, message) {
    var ch = channels.get(id);
    if (!ch) return;
    ch.pending.set(index, message);
    while (ch.pending.has(ch.next)) {
      var m = ch.pending.get(ch.next);
      ch.pending.delete(ch.next);
      ch.next += 1;
      try {
        if (ch.onMessage) ch.onMessage(m);
      } catch (e) {
        console.error("[IPC] channel handler failed:", e);
      }
    }
  }

  // An element marked data-drag-region moves the window; a double click on it toggles maximisation.
  // The host starts the move only once the pointer has passed the drag threshold with the button
  // held (window_drag.hpp), so a press that stays put leaves the second press of a double click
  // to the page.
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute("data-drag-region")) return;
    e.preventDefault();
    invoke(e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging", {})
      .catch(function (err) { console.error("[IPC] window drag failed:", err); });
  });

  Object.defineProperty(window, "__STRAVEL_IPC__", {
    value: Object.freeze({
      invoke: invoke, listen: listen, unlisten: unlisten, emit: emit,
      registerChannel: registerChannel, setChannelHandler: setChannelHandler,
      unregisterChannel: unregisterChannel, channel: channel
    }),
    writable: false,
    configurable: false
  });
})();
)JS";
    return kScript;
}

}  // namespace app::webview
