// The page side of the command bridge, injected into the top frame of the shell's own pages
// before any page script runs. `window.__QUENDRA__` offers:
//   invoke(command, args, {headers})  a Promise of the one answer; args is an object (sent as
//                                     JSON) or an ArrayBuffer / typed array (sent raw with the
//                                     given request headers); rejects with the failure value
//   new Channel(onmessage)            a per-call channel, passed inside args
//   listen(event, handler)            handler({event, payload}); returns the unlisten function
//   emit(event, payload), emitTo(label, event, payload)
//   label                             this window's label
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "assets.hpp"

namespace quendra::window {

inline std::string bridge_script(std::string_view label_json) {
    return std::string(
               "(() => {\n"
               "  if (window.__QUENDRA__) return;\n"
               "  const label = ") +
           std::string(label_json) +
           ";\n  const bridge = " + nlohmann::json(std::string(kIpcBase)).dump() + R"JS(;
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
    close() { channels.delete(this.id); }
  }
  const post = async (command, body, headers) => {
    const r = await fetch(bridge + encodeURIComponent(command),
                          { method: 'POST', body, headers });
    const type = r.headers.get('Content-Type') || '';
    if (r.ok && type.startsWith('application/octet-stream')) return await r.arrayBuffer();
    const text = await r.text();
    const value = text === '' ? null : JSON.parse(text);
    if (!r.ok) throw value;
    return value;
  };
  const invoke = (command, args = {}, options = {}) => {
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const headers = Object.assign({}, options.headers || {});
      headers['Content-Type'] = 'application/octet-stream';
      return post(command, args, headers);
    }
    return post(command, JSON.stringify(args), { 'Content-Type': 'application/json' });
  };
  const listen = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event).delete(handler);
  };
  Object.defineProperty(window, '__QUENDRA__', { value: Object.freeze({
    label, invoke, Channel, listen,
    emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
    emitTo: (target, event, payload) =>
      invoke('plugin:event|emit_to', { target, event, payload }),
    __event(event, payload) {
      for (const h of listeners.get(event) || []) {
        try { h({ event, payload }); } catch (e) { console.error(e); }
      }
    },
    __channel(id, message) {
      const c = channels.get(id);
      if (c) c.onmessage(message);
    },
  }) });
})();
)JS";
}

}  // namespace quendra::window
