// The devices of an account: its sessions listed and revoked, and the linking of a new device
// by a short-lived one-time code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "transport/connection.hpp"

namespace kestrum {
struct ServerState;
}

namespace kestrum::ops_devices {

namespace asio = boost::asio;

// A link code lives this long from its creation.
inline constexpr std::int64_t kLinkCodeLifetimeMs = 180000;
inline constexpr std::size_t kLinkCodeLength = 20;

// The device id: the lower-case hex of a session's token hash.
std::string hex_id(std::span<const std::uint8_t> token_hash);

// device.list: the caller's sessions, most recently used first.
asio::awaitable<Result<nlohmann::json>> list_devices(ws::Connection& conn, nlohmann::json d);
// device.revoke: ends another session of the caller and closes its connections (4001).
asio::awaitable<Result<nlohmann::json>> revoke_device(ws::Connection& conn, nlohmann::json d);
// device.link_create: a new link code for the caller (the previous one becomes invalid).
asio::awaitable<Result<nlohmann::json>> create_link_code(ws::Connection& conn, nlohmann::json d);

// Drops the user's link code: a code made on a session that has just been ended must not
// sign a new device in after it.
void forget_link_codes(ServerState& state, std::int64_t user_id);

// POST /api/v1/auth/link with the body read whole: consumes the code and answers a new
// session token with the user record.
asio::awaitable<Result<nlohmann::json>> link_device(ServerState& state, asio::ip::address ip,
                                                    std::string_view body);

}  // namespace kestrum::ops_devices
