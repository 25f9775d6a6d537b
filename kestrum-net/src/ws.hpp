// Pinned WebSocket connections: open (into the socket table by the caller's id), send, close,
// and the connection task that alone uses the socket and reports through the caller's sink.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client.hpp"
#include "error.hpp"

namespace kestrum::net {

inline constexpr std::size_t kMaxIncomingMessage = 4194304;  // message and frame
// The server reads client frames of at most this many bytes; larger texts are refused here.
inline constexpr std::size_t kMaxOutgoingText = 131072;
// Items waiting in one connection's outbound queue; a push beyond is refused.
inline constexpr std::size_t kMaxQueuedItems = 4096;

inline constexpr std::string_view kNotConnected = "not connected";
inline constexpr std::string_view kTextTooLarge = "Nachricht zu groß";

// Delivers one event's JSON to the web view; false once the web view is gone.
using EventSink = std::function<bool(const std::string& json)>;

struct WsEvent {
    enum class Kind { Message, Close };
    Kind kind = Kind::Message;
    std::string data;        // Message
    std::uint16_t code = 0;  // Close
    std::string reason;      // Close
};
// {"kind":"message","data":…} or {"kind":"close","code":n,"reason":…}
std::string to_json(const WsEvent& e);

// One outbound item: a text, or (none) the close marker.
using WsOutbound = std::optional<std::string>;

// A connection's outbound queue, shared by its table entry (sending side) and its task.
struct WsQueue {
    std::mutex mutex;
    std::deque<WsOutbound> items;
    bool receiver_gone = false;  // the task has ended: every push is refused
    bool sender_gone = false;    // the entry let go: the task ends as on Close
    std::function<void()> wake;  // set by the task; posts a wake-up to its strand

    // false when refused (the task has ended or the queue is full)
    bool push(WsOutbound item);
    // The sending side lets go; the task sees the end of the queue.
    void release_sender();
};

// Opens the connection within the client's ws_open limit, registers it under `id` (a reused
// id closes the old connection; ended entries are pruned) and starts its task detached on the
// caller's executor. On failure nothing is sent to the sink and the table is untouched.
boost::asio::awaitable<NetResult<void>> ws_open(NetState& state, std::string id,
                                                std::string address,
                                                std::optional<std::string> fingerprint,
                                                EventSink sink);
// Queues one text; fails with "not connected" (absent, ended, full queue) or the too-large text.
std::expected<void, std::string> ws_send(NetState& state, std::string_view id, std::string text);
// Removes the entry and asks its task to close; an unknown id is fine.
void ws_close(NetState& state, std::string_view id);

}  // namespace kestrum::net
