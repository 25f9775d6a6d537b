// The context of one authenticated WebSocket connection. The session owns it and lends it to
// one operation handler at a time, so it needs no lock; other tasks reach the connection only
// through the hub's handle.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/ratelimit.hpp"

namespace kestrum {

struct ServerState;

namespace hub {
class OutboxSender;
}

namespace ws {

struct Connection {
    std::string username;                       // as loaded at authentication; for log records
    std::array<std::uint8_t, 32> token_hash{};  // SHA-256 of the session token
    ratelimit::TokenBucket ops_bucket;          // one token per request frame
    ratelimit::TokenBucket message_bucket;      // taken by the message-like operations
    std::shared_ptr<ServerState> state;
    std::int64_t user_id = 0;
    std::uint64_t conn_id = 0;     // from the hub's counter, never 0
    std::uint32_t violations = 0;  // rejected frames; never reset
    boost::asio::ip::address ip;
    // The running request's d as written in its frame (frames::Req::d_text), set for the
    // handler's call only; empty otherwise.
    std::string_view d_text;
    // The running request's id and the outbox its answer goes to, set for the handler's call
    // only (no id: no answer). A handler that queues the answer itself, right behind its own
    // event so both leave in one write, sets `answered` and the session adds none.
    std::optional<std::uint64_t> request_id;
    const hub::OutboxSender* answers = nullptr;
    bool answered = false;
};

// Takes one token from the connection's message bucket, or answers RATE_LIMITED.
inline Result<void> take_message_token(Connection& conn) {
    if (ratelimit::take(conn.message_bucket)) return {};
    return std::unexpected(ratelimit::rate_limited());
}

}  // namespace ws
}  // namespace kestrum
