// The event hub: the registry of authenticated WebSocket connections and the only way any
// part of the server reaches a connected client. Per connection it keeps a producer handle of
// the connection's outbox and the kick signal that ends its session; it indexes connections by
// user, counts them by client address and keeps each connected user's chosen presence.
//
// Also here: the outbox (a bounded many-producer, one-consumer queue whose puts never wait)
// and the kick signal (one stored permit). Both must not outlive the execution context of the
// executor they were made with (the kick signal waits on an Asio channel; the outbox keeps its
// parked consumer in a service of that context, which drops it when the context shuts down).
//
// No hub operation waits for a client or reports an error.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/sync.hpp"
#include "hub/frames.hpp"
#include "storage/access.hpp"

namespace kestrum::hub {

namespace asio = boost::asio;

using TokenHash = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kOutboxCapacity = 512;
inline constexpr std::string_view kLogTarget = "kestrum_server::ws";

// One outbox item: a shared frame text, or a request to close with a code and reason.
struct Text {
    frames::Frame frame;
};
struct Close {
    std::uint16_t code = 0;
    std::string reason;
};
using Outbound = std::variant<Text, Close>;

enum class PutResult { Queued, Full, Closed };

namespace detail {
struct OutboxCore;
struct WakeRelay;
// A consumer waiting for its outbox: resumed with true when woken, false when its wait was
// cancelled; it runs on `ex`.
struct Parked {
    asio::any_io_executor ex;
    std::move_only_function<void(bool)> resume;
};
}  // namespace detail

// A consumer that waits for the end of a fan-out in progress (OutboxReceiver::wait_gathering)
// is woken before it ends once this many items are queued for it.
inline constexpr std::size_t kGatherLimit = 64;

// Wake-ups of parked outbox consumers gathered by a fan-out. They run in groups on the runtime:
// each group resumes its consumers one after another on the thread that runs it, so a fan-out
// to a thousand connections wakes a few threads, not one per connection. A group is handed on
// as soon as it is full, while the fan-out goes on (this takes none of the hub's locks), so the
// first writers start before the fan-out has visited every connection; the rest run at the end.
// The fan-out hands a group to the runtime itself (through the runtime's doorbell) only while
// no earlier group is on its way:
// the thread that runs a group hands the next one on to another thread, so the fan-out rarely
// waits for a wake-up of its own.
// An outbox the fan-out has queued items in stays marked as taking part in it until it ends:
// a writer that wrote meanwhile waits for that end, which wakes it once for all the items
// the fan-out queued after its write (a fan-out of several events then costs each connection
// one or two writes instead of one per event). A single put (an answer) still wakes it at once.
class WakeList {
  public:
    WakeList() = default;
    WakeList(const WakeList&) = delete;
    WakeList& operator=(const WakeList&) = delete;
    ~WakeList() { run(); }
    // Runs what is gathered (one lone wake-up straight on its consumer's executor) and ends
    // the fan-out for the outboxes it took part in.
    void run();

  private:
    friend class OutboxSender;
    void add(detail::Parked p);
    void post_group();
    void close_outboxes();
    std::vector<detail::Parked> parked_;
    // The outboxes this fan-out marked as taking part in it.
    std::vector<std::shared_ptr<detail::OutboxCore>> marked_;
    bool posted_ = false;                       // a group has gone already
    std::shared_ptr<detail::WakeRelay> relay_;  // the groups on their way to the runtime
};

struct Outbox;
// A new outbox whose consumer waits on `ex`.
Outbox make_outbox(asio::any_io_executor ex, std::size_t capacity = kOutboxCapacity);

// A producer handle. Copies count as producers; once the last one is gone and the queue is
// drained, the consumer sees the end.
class OutboxSender {
  public:
    OutboxSender() = default;
    OutboxSender(const OutboxSender& other);
    OutboxSender(OutboxSender&& other) noexcept;
    OutboxSender& operator=(const OutboxSender& other);
    OutboxSender& operator=(OutboxSender&& other) noexcept;
    ~OutboxSender();

    // Queues the item unless the queue is full or its consumer is gone; never waits.
    PutResult put(Outbound item) const;
    // The same, leaving the consumer's wake-up (if it waits) in `wakes`.
    PutResult put(Outbound item, WakeList& wakes) const;
    // The same for several frames in order, under one lock: all are queued, or those before
    // the first that cannot be (what stopped it is returned).
    PutResult put_texts(std::span<const frames::Frame> frames, WakeList& wakes) const;
    explicit operator bool() const { return core_ != nullptr; }
    // Whether the consumer is parked, waiting for the next item (what a put would wake).
    bool consumer_waiting() const;

  private:
    friend Outbox make_outbox(asio::any_io_executor ex, std::size_t capacity);
    explicit OutboxSender(std::shared_ptr<detail::OutboxCore> core);
    void release();
    // Pushes items 0..count-1 with `push(core, i)` under the lock (stopping at the first
    // refused) and leaves the wake-up in `wakes`.
    template <class Push>
    PutResult put_in_fan_out(std::size_t count, Push push, WakeList& wakes) const;
    std::shared_ptr<detail::OutboxCore> core_;
};

// The one consumer. Dropping it closes the queue for every producer.
class OutboxReceiver {
  public:
    OutboxReceiver() = default;
    OutboxReceiver(OutboxReceiver&&) noexcept = default;
    OutboxReceiver& operator=(OutboxReceiver&& other) noexcept;
    OutboxReceiver(const OutboxReceiver&) = delete;
    OutboxReceiver& operator=(const OutboxReceiver&) = delete;
    ~OutboxReceiver();

    // The next item in put order, waiting for one; nullopt once every producer is gone and
    // the queue is empty (or when the wait is cancelled).
    asio::awaitable<std::optional<Outbound>> receive();
    // The next item if one is queued now.
    std::optional<Outbound> try_receive();
    std::size_t size() const;

    // The callback form of the wait, for a consumer that is no coroutine: false when an item
    // is queued or every producer is gone (nothing is stored: look again now); else `resume`
    // is kept until a producer wakes it with true (run on `ex`), cancel_wait() ends it with
    // false (posted to `ex`), or the context shuts down and drops it. At most one wait.
    bool wait(asio::any_io_executor ex, std::move_only_function<void(bool)> resume);
    // The same for a consumer that has just written what it took: while a fan-out that queued
    // items here goes on it waits even with items queued (fewer than kGatherLimit), and the
    // fan-out's end wakes it, so that those items go out together.
    bool wait_gathering(asio::any_io_executor ex, std::move_only_function<void(bool)> resume);
    void cancel_wait();

  private:
    friend Outbox make_outbox(asio::any_io_executor ex, std::size_t capacity);
    explicit OutboxReceiver(std::shared_ptr<detail::OutboxCore> core) : core_(std::move(core)) {}
    void release();
    std::shared_ptr<detail::OutboxCore> core_;
};

struct Outbox {
    OutboxSender sender;
    OutboxReceiver receiver;
};

// A wake-up signal with one stored permit: notify_one wakes the waiter, or stores a permit
// that the next wait consumes at once; several notifications store one permit. A signal made
// without an executor holds no channel until a coroutine waits on it with wait(), which makes
// it on that coroutine's executor (a connection's kick is only watched through watch(), and
// keeps no executor of its own).
class KickSignal {
  public:
    KickSignal() = default;
    // A signal that coroutines wait on: its channel is made at once, on `ex`.
    explicit KickSignal(asio::any_io_executor ex);
    void notify_one();
    // True when notified, false when the wait was cancelled.
    asio::awaitable<bool> wait();
    // Consumes a stored permit when there is one.
    bool try_take();

    // The callback form for a waiter that is no coroutine: `on_notify` is posted to `ex` once
    // the signal is notified (at once for a stored permit). At most one watcher, which must
    // not own the signal; unwatch() drops it without running it.
    void watch(asio::any_io_executor ex, std::move_only_function<void()> on_notify);
    void unwatch();

  private:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct Watcher {
        asio::any_io_executor ex;
        std::move_only_function<void()> run;
    };
    std::mutex mu_;
    bool permit_ = false;               // guarded by mu_
    std::optional<Watcher> watcher_;    // guarded by mu_
    std::unique_ptr<Channel> channel_;  // made up front or by the first wait(), then kept
};

// What the hub keeps per connection.
struct ConnHandle {
    TokenHash token_hash{};
    OutboxSender outbox;
    std::shared_ptr<KickSignal> kick;
    std::int64_t user_id = 0;
    asio::ip::address ip;
};

}  // namespace kestrum::hub

namespace kestrum {

class Hub {
  public:
    struct Maps {
        std::unordered_map<std::uint64_t, hub::ConnHandle> conns;
        std::unordered_map<std::int64_t, std::vector<std::uint64_t>> users;  // never empty lists
        std::unordered_map<boost::asio::ip::address, std::uint32_t> per_ip;  // counts above 0
        std::unordered_map<std::int64_t, std::string> presence;  // only users with a list
    };

    // A read view; holds the read lock for its lifetime.
    class Reader {
      public:
        explicit Reader(const Hub& hub) : lock_(hub.mu_), maps_(&hub.maps_) {}
        const Maps& operator*() const { return *maps_; }
        const Maps* operator->() const { return maps_; }

      private:
        std::shared_lock<WriterPreferringMutex> lock_;
        const Maps* maps_;
    };
    // A write view; holds the write lock for its lifetime.
    class Writer {
      public:
        explicit Writer(Hub& hub) : lock_(hub.mu_), maps_(&hub.maps_) {}
        Maps& operator*() const { return *maps_; }
        Maps* operator->() const { return maps_; }

      private:
        std::unique_lock<WriterPreferringMutex> lock_;
        Maps* maps_;
    };

    Reader read() const { return Reader(*this); }
    Writer write() { return Writer(*this); }

    // A new connection id: 1, 2, 3, ... never reused; takes no lock.
    std::uint64_t next_conn_id() { return next_conn_id_.fetch_add(1) + 1; }

    // Counts the closings of a user's or a session's connections (ban, deletion, logout,
    // password change). A connection that signed in before such a closing and registered
    // after it was not there to be closed; it sees the count moved and signs in again.
    std::uint64_t revocations() const { return revocations_.load(); }
    void note_revocation() const { revocations_.fetch_add(1); }

  private:
    // Lock order: the access cache's lock is taken before this one, never after; no other
    // lock (the voice roster's included) is taken while it is held. Held only for short
    // synchronous sections.
    mutable WriterPreferringMutex mu_;
    Maps maps_;
    std::atomic<std::uint64_t> next_conn_id_{0};
    mutable std::atomic<std::uint64_t> revocations_{0};
};

namespace hub {

struct Registered {
    std::uint64_t conn_id = 0;
    bool first = false;  // the user's first open connection
};
// Records an authenticated connection. On the user's first connection the presence entry is
// set to `stored_presence`.
Registered register_conn(Hub& hub, std::int64_t user_id, const asio::ip::address& ip,
                         const TokenHash& token_hash, OutboxSender outbox,
                         std::shared_ptr<KickSignal> kick, std::string stored_presence);

struct Unregistered {
    bool found = false;
    std::int64_t user_id = 0;
    bool last = false;  // it was the user's last open connection
};
// Removes a connection; its producer handle is released after the lock.
Unregistered unregister_conn(Hub& hub, std::uint64_t conn_id);

// Queues the frame; a full outbox logs WARN "connection outbox full, disconnecting slow
// client" {user} and kicks the session (the frame is lost); a closed one is ignored.
void send_to_conn(const ConnHandle& conn, const frames::Frame& frame);
// The same, leaving the writer's wake-up in `wakes`.
void send_to_conn(const ConnHandle& conn, const frames::Frame& frame, WakeList& wakes);
void broadcast_all(const Hub& hub, const frames::Frame& frame);
void send_to_user(const Hub& hub, std::int64_t user_id, const frames::Frame& frame);
void send_to_user_except(const Hub& hub, std::int64_t user_id, std::uint64_t except_conn,
                         const frames::Frame& frame);
// Every connection of every connected user who may view the channel (VIEW_CHANNEL). Takes the
// access cache's read lock, then the hub's.
void broadcast_to_channel(const Hub& hub, const AccessCacheCell& access, std::int64_t channel_id,
                          const frames::Frame& frame);
// The same, leaving the writers' wake-ups in `wakes` (several events of one batch then wake
// each receiver once).
void broadcast_to_channel(const Hub& hub, const AccessCacheCell& access, std::int64_t channel_id,
                          const frames::Frame& frame, WakeList& wakes);
// The same without any connection of `except_user` (the acting user).
void broadcast_to_channel_except_user(const Hub& hub, const AccessCacheCell& access,
                                      std::int64_t channel_id, std::int64_t except_user,
                                      const frames::Frame& frame);
// Channel events gathered over a group of them (the after-commit steps of one grouped
// transaction) and queued when it ends: each run of consecutive events for one channel
// reaches every viewer of the channel (as broadcast_to_channel) in one walk of the hub, so
// the order of all events holds; each answer then goes to its own outbox, after every event.
// The writers' wake-ups go to `wakes` of the first event or answer added, which must outlive
// the batch (in a db::GroupScope: ask for the WakeList first).
class ChannelBatch {
  public:
    ChannelBatch() = default;
    ChannelBatch(const ChannelBatch&) = delete;
    ChannelBatch& operator=(const ChannelBatch&) = delete;
    ~ChannelBatch();

    void to_channel(const Hub& hub, const AccessCacheCell& access, std::int64_t channel_id,
                    frames::Frame frame, WakeList& wakes);
    // `queued` learns whether the answer went into the outbox.
    void answer(OutboxSender to, frames::Frame frame, WakeList& wakes,
                std::move_only_function<void(PutResult)> queued);
    // Queues everything added so far.
    void flush();

  private:
    struct Event {
        std::int64_t channel_id;
        frames::Frame frame;
    };
    struct Answer {
        OutboxSender to;
        frames::Frame frame;
        std::move_only_function<void(PutResult)> queued;
    };
    const Hub* hub_ = nullptr;
    const AccessCacheCell* access_ = nullptr;
    WakeList* wakes_ = nullptr;
    std::vector<Event> events_;
    std::vector<Answer> answers_;
};
// Queues Close 4003 with the reason on every connection of the user (a full outbox loses
// it) and kicks each one.
void disconnect_user(const Hub& hub, std::int64_t user_id, std::string_view reason);

// Queues the close on every connection that authenticated with this session token (a full
// outbox loses it) and kicks each one; the user's other connections stay.
void close_token_connections(const Hub& hub, const TokenHash& token_hash,
                             frames::CloseReason reason);
// The same for every connection of the user that did not authenticate with `keep` (the
// sessions a password change ends); connections on the kept session stay.
void close_user_connections_except(const Hub& hub, std::int64_t user_id, const TokenHash& keep,
                                   frames::CloseReason reason);

inline frames::Frame event_frame(std::string_view name, const nlohmann::json& payload) {
    return frames::event_frame(name, payload);
}

// Counts the endpoint compares with its limits.
// Queues a close request on every connection's outbox without waiting and without kicking
// (the shutdown's 1012); a full or closed outbox is passed over.
void close_all(const Hub& hub, frames::CloseReason reason);
std::size_t connection_count(const Hub& hub);
std::uint32_t ip_count(const Hub& hub, const asio::ip::address& ip);

// The presence chosen by a connected user.
std::optional<std::string> presence_of(const Hub& hub, std::int64_t user_id);
// Changes a connected user's presence; false (and no change) when the user has no open
// connection.
bool set_presence(Hub& hub, std::int64_t user_id, std::string presence);

// What others are shown for a chosen presence of a connected user: "dnd", "idle" and
// "offline" for "invisible"; any other text is "online".
std::string_view shown_presence(std::string_view chosen);
// The shown presence of a user: "offline" without an open connection, else shown_presence of
// the hub's entry.
std::string effective_presence(const Hub& hub, std::int64_t user_id);
// Sends "presence.update" {"presence","user_id"} with the user's shown presence to every
// open connection, the user's own included. Call it with no lock held.
void broadcast_presence(const Hub& hub, std::int64_t user_id);

}  // namespace hub
}  // namespace kestrum
