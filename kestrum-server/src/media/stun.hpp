// The STUN responder: answers Binding requests on the media UDP socket with the sender's
// address (XOR-MAPPED-ADDRESS) and ignores everything else. Runs when STUN is on and TURN off.
#pragma once

#include "core/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrum::media {

// The answer to one datagram, or none. Answered only when, in this order: at least 20 bytes,
// byte 0 at most 63, the magic cookie, type Binding request. Length and attributes are not
// looked at.
std::optional<std::vector<std::uint8_t>> binding_answer(
    std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& sender);

// The responder loop over the socket (taken over); ends only when cancelled, closing it.
boost::asio::awaitable<void> stun_responder(boost::asio::ip::udp::socket socket);

// Starts stun_responder as a task and returns its handle.
task::Handle spawn_stun_responder(boost::asio::ip::udp::socket socket);

}  // namespace kestrum::media
