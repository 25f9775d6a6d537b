// The networking commands of the shell: thin adapters from a dispatcher call to the client
// networking library. Task commands start their work on the shell's executor and answer when it
// ends: a success in the command's own form, a failure as a NetError object. Progress goes to
// every window as "net://progress", a WebSocket's events to the caller's channel, in order.
// ws_send and ws_close answer before they return.
//
// The state is the one the shell registered; it lives as long as the shell, which outlives
// the work on its runtime, so running tasks hold it by reference.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/commands.hpp"
#include "lib/shell.hpp"
#include "net/net_state.hpp"

namespace quendra::net_cmd {

inline constexpr std::string_view kProgressEvent = "net://progress";
// A download's destination that the shell's save dialog did not hand out.
inline constexpr std::string_view kDestNotGranted = "Pfad nicht erlaubt";

// The body on status 200; any other status is a "status" error.
void net_bytes(lib::Shell& shell, NetState& state, lib::Reply reply, std::string address,
               std::optional<std::string> fingerprint, std::string path,
               std::optional<std::string> token);

// {"status":n,"body":"…"} for any status; a given body goes as application/json.
void net_http(lib::Shell& shell, NetState& state, lib::Reply reply, std::string address,
              std::optional<std::string> fingerprint, std::string method, std::string path,
              std::optional<std::string> token, std::optional<std::string> body);

// The status as a number. `dest` must carry a grant of the save dialog, which this call uses
// up; without one nothing is sent.
void net_download(lib::Shell& shell, NetState& state, lib::Reply reply, std::string address,
                  std::optional<std::string> fingerprint, std::string path, std::string token,
                  std::string dest, std::string download_id);

// Reads the raw request's headers and body at once, then posts the body.
void net_upload(lib::Shell& shell, NetState& state, lib::Reply reply, const lib::RawRequest* raw);

// Opens the connection under `id`; its events go to channel `on_event` of `window`.
void ws_open(lib::Shell& shell, NetState& state, lib::Reply reply, std::string window,
             std::string id, std::string address, std::optional<std::string> fingerprint,
             lib::Channel on_event);

void ws_send(NetState& state, lib::Reply& reply, std::string_view id, std::string text);
void ws_close(NetState& state, lib::Reply& reply, std::string_view id);

}  // namespace quendra::net_cmd
