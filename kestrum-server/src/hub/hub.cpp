#include "hub/hub.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/doorbell.hpp"
#include "core/log.hpp"
#include "core/log_buffer.hpp"
#include "storage/db.hpp"
#include "storage/perms.hpp"

namespace kestrum::hub {

namespace detail {

struct OutboxCore;

// The outbox cores made with the executors of one execution context. A parked consumer is
// owned by its core, and its coroutine frame owns the core; when the context shuts down with
// consumers still parked, this drops them, as Asio drops its own pending operations, and lets
// go of every core (a core that outlives the context no longer reports to it).
class ParkedRegistry : public asio::execution_context::service {
  public:
    using key_type = ParkedRegistry;
    static inline asio::execution_context::id id;
    explicit ParkedRegistry(asio::execution_context& ctx) : service(ctx) {}

    void add(OutboxCore* core) {
        std::lock_guard lock(mu_);
        cores_.insert(core);
    }
    void remove(OutboxCore* core) {
        std::lock_guard lock(mu_);
        cores_.erase(core);
    }

  private:
    void shutdown() override;
    std::mutex mu_;  // taken before a core's own lock
    std::unordered_set<OutboxCore*> cores_;
};

// The items of an outbox in put order: a ring that grows by doubling and is given back once
// it is empty and idle (release_if_empty), so an idle connection's outbox holds no memory (a
// std::deque keeps a block even when empty).
class ItemQueue {
  public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    Outbound& front() { return ring_[head_]; }
    void push_back(Outbound item) {
        if (count_ == ring_.size()) grow();
        ring_[(head_ + count_) % ring_.size()] = std::move(item);
        ++count_;
    }
    void pop_front() {
        ring_[head_] = Outbound{};
        head_ = (head_ + 1) % ring_.size();
        --count_;
    }
    void release_if_empty() {
        if (count_ > 0 || ring_.empty()) return;
        std::vector<Outbound>().swap(ring_);
        head_ = 0;
    }
    void swap(ItemQueue& other) noexcept {
        ring_.swap(other.ring_);
        std::swap(head_, other.head_);
        std::swap(count_, other.count_);
    }

  private:
    void grow() {
        std::vector<Outbound> bigger(std::max<std::size_t>(4, ring_.size() * 2));
        for (std::size_t i = 0; i < count_; ++i) {
            bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
        }
        ring_.swap(bigger);
        head_ = 0;
    }

    std::vector<Outbound> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// The queue behind an outbox. The consumer parks its resumption in the core (under `mu`) when
// it finds the queue empty; a producer that finds it parked takes it and runs it, so a writer
// that is busy draining the queue is never woken again for what it will pick up anyway. The
// consumer re-checks the queue after every wake-up.
struct OutboxCore {
    OutboxCore(const asio::any_io_executor& ex, std::size_t cap)
        : registry(&asio::use_service<ParkedRegistry>(asio::query(ex, asio::execution::context))),
          capacity(cap) {
        registry->add(this);
    }
    ~OutboxCore() {
        ParkedRegistry* home = nullptr;
        {
            std::lock_guard lock(mu);
            home = registry;
        }
        if (home) home->remove(this);
    }

    std::optional<Parked> take_parked() { return std::exchange(parked, std::nullopt); }
    // Under mu: queues `item`, or says why it cannot be queued.
    PutResult push(Outbound& item) {
        if (consumer_gone) return PutResult::Closed;
        if (items.size() >= capacity) return PutResult::Full;
        items.push_back(std::move(item));
        return PutResult::Queued;
    }
    // Gives the empty queue's ring back, unless a fan-out in progress does that at its end:
    // the fan-out's thread made the ring, and freeing it there keeps the writers' threads out
    // of that thread's allocator arena (whose lock they would otherwise contend for).
    void release_if_idle() {
        if (!in_fan_out) items.release_if_empty();
    }

    std::mutex mu;
    ParkedRegistry* registry;      // guarded by mu; null once the context has shut down
    ItemQueue items;               // guarded by mu
    std::size_t producers = 0;     // guarded by mu
    bool consumer_gone = false;    // guarded by mu
    std::optional<Parked> parked;  // guarded by mu
    // A fan-out in progress has queued items here and wakes the parked consumer when it ends
    // (guarded by mu; set and cleared by that fan-out's WakeList only).
    bool in_fan_out = false;
    const std::size_t capacity;
};

void ParkedRegistry::shutdown() {
    std::vector<Parked> dropped;
    {
        std::lock_guard lock(mu_);
        for (OutboxCore* core : cores_) {
            std::lock_guard core_lock(core->mu);
            if (auto p = core->take_parked()) dropped.push_back(std::move(*p));
            core->registry = nullptr;
        }
        cores_.clear();
    }
    // Dropping them may free their cores, which leave the list under its lock.
}

namespace {

// Runs a wake-up later on the consumer's executor, never inside the caller.
void wake_now(Parked p) {
    asio::post(p.ex, [resume = std::move(p.resume)]() mutable { resume(true); });
}

// Runs a wake-up on the consumer's executor from a thread of the runtime: right here when its
// strand is free, as a continuation of this thread's work otherwise.
void resume_here(Parked& p) {
    asio::dispatch(asio::prefer(p.ex, asio::execution::relationship.continuation),
                   [resume = std::move(p.resume)]() mutable { resume(true); });
}

// Runs a wake-up on the consumer's executor through the runtime's doorbell (a fan-out's
// thread, often outside the runtime, is not kept waiting for a thread to wake).
void wake_by_doorbell(Parked p) {
    auto runtime = logbuf::strand_base(p.ex);
    doorbell::hand_to(runtime, [p = std::move(p)]() mutable { resume_here(p); });
}

constexpr std::size_t kWakesPerGroup = 32;

// Runs the wake-ups of one group, one after another on this thread; `between` runs before each.
template <class Between>
void resume_group(std::vector<Parked>& group, Between between) {
    for (auto& p : group) {
        between();
        resume_here(p);
    }
}

}  // namespace

// The groups of one fan-out's wake-ups on their way to the runtime. Waking a thread can keep
// the waker waiting until the thread it woke has left its wait, so the fan-out hands a handler
// to the runtime (through its doorbell, which never waits) only when none is posted or
// running: a handler that finds more groups queued posts the next handler before it runs its
// own group, and one that is running its group when the fan-out queues another hands that on
// the same way at its next wake-up. The runtime's threads thus wake one another while the
// fan-out goes on.
struct WakeRelay : std::enable_shared_from_this<WakeRelay> {
    explicit WakeRelay(asio::any_io_executor rt) : runtime(std::move(rt)) {}

    void add(std::vector<Parked> group) {
        bool post_now = false;
        {
            std::lock_guard lock(mu);
            groups.push_back(std::move(group));
            if (running == 0) {
                post_now = reserve_handler();
            } else if (posted == 0) {
                unclaimed.store(true, std::memory_order_relaxed);
            }
        }
        if (post_now) ring();
    }

    const asio::any_io_executor runtime;

  private:
    // Under `mu`: true when groups wait and no handler is posted for them; the caller posts
    // one.
    bool reserve_handler() {
        unclaimed.store(false, std::memory_order_relaxed);
        if (groups.empty() || posted > 0) return false;
        ++posted;
        return true;
    }

    // The fan-out's thread hands a handler over through the doorbell; handlers on the runtime
    // post the ones behind them.
    void ring() {
        doorbell::hand_to(runtime, [self = shared_from_this()] { self->run(); });
    }
    void post() {
        asio::post(runtime, [self = shared_from_this()] { self->run(); });
    }

    // Takes the next group, if any; `post_next` when a handler is due for the ones behind it.
    bool take(std::vector<Parked>& group, bool& post_next) {
        std::lock_guard lock(mu);
        if (groups.empty()) {
            --running;
            return false;
        }
        group = std::move(groups.front());
        groups.pop_front();
        post_next = reserve_handler();
        return true;
    }

    // Posts a handler for groups queued while this one runs, unless one is posted.
    void hand_on() {
        bool post_now = false;
        {
            std::lock_guard lock(mu);
            post_now = reserve_handler();
        }
        if (post_now) post();
    }

    void run() {
        {
            std::lock_guard lock(mu);
            --posted;
            ++running;
        }
        std::vector<Parked> group;
        bool post_next = false;
        while (take(group, post_next)) {
            if (post_next) post();
            resume_group(group, [this] {
                if (unclaimed.load(std::memory_order_relaxed)) hand_on();
            });
            group.clear();
        }
    }

    std::mutex mu;
    std::deque<std::vector<Parked>> groups;  // guarded by mu
    std::size_t posted = 0;                  // handlers posted, not started (guarded by mu)
    std::size_t running = 0;                 // handlers started, not ended (guarded by mu)
    // Groups were queued while a handler ran and none was posted for them.
    std::atomic<bool> unclaimed{false};
};

}  // namespace detail

void WakeList::add(detail::Parked p) {
    parked_.push_back(std::move(p));
    if (parked_.size() >= detail::kWakesPerGroup) post_group();
}

void WakeList::run() {
    close_outboxes();
    if (parked_.empty()) return;
    if (parked_.size() == 1 && !posted_) {
        detail::Parked p = std::move(parked_.front());
        parked_.clear();
        return detail::wake_by_doorbell(std::move(p));
    }
    post_group();
}

// Ends the fan-out for the outboxes it marked: a consumer that waits there with items queued
// meanwhile is woken now, in groups like the others.
void WakeList::close_outboxes() {
    if (marked_.empty()) return;
    std::vector<std::shared_ptr<detail::OutboxCore>> marked;
    marked.swap(marked_);
    for (auto& core : marked) {
        std::optional<detail::Parked> wake;
        {
            std::lock_guard lock(core->mu);
            core->in_fan_out = false;
            if (!core->items.empty()) {
                wake = core->take_parked();
            } else {
                core->items.release_if_empty();
            }
        }
        if (wake) add(std::move(*wake));
    }
}

void WakeList::post_group() {
    std::vector<detail::Parked> group;
    group.swap(parked_);
    posted_ = true;
    // The group runs outside any strand, on the executor under the connection's strand: a
    // writer whose strand is idle resumes right there (up to its next write), one after
    // another, instead of waking a thread each. What a writer leaves for later on its strand
    // continues this work: it stays with that thread and runs behind what is queued already,
    // without waking another thread.
    auto runtime = logbuf::strand_base(group.front().ex);
    if (!relay_ || relay_->runtime != runtime) {
        relay_ = std::make_shared<detail::WakeRelay>(std::move(runtime));
    }
    relay_->add(std::move(group));
}

Outbox make_outbox(asio::any_io_executor ex, std::size_t capacity) {
    auto core = std::make_shared<detail::OutboxCore>(std::move(ex), capacity);
    core->producers = 1;
    Outbox out;
    out.sender = OutboxSender(core);
    out.receiver = OutboxReceiver(std::move(core));
    return out;
}

// The core arrives with its producer already counted.
OutboxSender::OutboxSender(std::shared_ptr<detail::OutboxCore> core) : core_(std::move(core)) {}

OutboxSender::OutboxSender(const OutboxSender& other) : core_(other.core_) {
    if (core_) {
        std::lock_guard lock(core_->mu);
        ++core_->producers;
    }
}

OutboxSender::OutboxSender(OutboxSender&& other) noexcept : core_(std::move(other.core_)) {}

OutboxSender& OutboxSender::operator=(const OutboxSender& other) {
    if (this != &other) {
        OutboxSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

OutboxSender& OutboxSender::operator=(OutboxSender&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
    }
    return *this;
}

OutboxSender::~OutboxSender() {
    release();
}

void OutboxSender::release() {
    if (!core_) return;
    std::optional<detail::Parked> wake;
    {
        std::lock_guard lock(core_->mu);
        if (--core_->producers == 0) wake = core_->take_parked();
    }
    core_.reset();
    if (wake) detail::wake_now(std::move(*wake));
}

// A put outside a fan-out (an answer, for instance) wakes a parked consumer at once, also one
// that waits for the end of a fan-out in progress.
PutResult OutboxSender::put(Outbound item) const {
    if (!core_) return PutResult::Closed;
    std::optional<detail::Parked> wake;
    {
        std::lock_guard lock(core_->mu);
        if (auto r = core_->push(item); r != PutResult::Queued) return r;
        wake = core_->take_parked();
    }
    if (wake) detail::wake_now(std::move(*wake));
    return PutResult::Queued;
}

bool OutboxSender::consumer_waiting() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mu);
    return core_->parked.has_value();
}

// The first item a fan-out queues marks the outbox as taking part in it and wakes its parked
// consumer (in a group); later ones leave the consumer to the fan-out's end.
template <class Push>
PutResult OutboxSender::put_in_fan_out(std::size_t count, Push push, WakeList& wakes) const {
    if (!core_) return PutResult::Closed;
    std::optional<detail::Parked> wake;
    bool marked = false;
    PutResult result = PutResult::Queued;
    {
        std::lock_guard lock(core_->mu);
        std::size_t queued = 0;
        for (; queued < count; ++queued) {
            result = push(*core_, queued);
            if (result != PutResult::Queued) break;
        }
        if (queued == 0) return result;
        if (!core_->in_fan_out) {
            core_->in_fan_out = true;
            marked = true;
        }
        if (marked || core_->items.size() >= kGatherLimit) wake = core_->take_parked();
    }
    if (marked) {
        wakes.marked_.push_back(core_);
        if (wake) wakes.add(std::move(*wake));
    } else if (wake) {
        // Enough waits here: this one goes at once, not when a group fills.
        detail::wake_now(std::move(*wake));
    }
    return result;
}

PutResult OutboxSender::put(Outbound item, WakeList& wakes) const {
    return put_in_fan_out(
        1, [&item](detail::OutboxCore& core, std::size_t) { return core.push(item); }, wakes);
}

PutResult OutboxSender::put_texts(std::span<const frames::Frame> frames, WakeList& wakes) const {
    auto push = [&frames](detail::OutboxCore& core, std::size_t i) {
        Outbound item = Text{frames[i]};
        return core.push(item);
    };
    return put_in_fan_out(frames.size(), push, wakes);
}

OutboxReceiver& OutboxReceiver::operator=(OutboxReceiver&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
    }
    return *this;
}

OutboxReceiver::~OutboxReceiver() {
    release();
}

void OutboxReceiver::release() {
    if (!core_) return;
    detail::ItemQueue dropped;
    {
        std::lock_guard lock(core_->mu);
        core_->consumer_gone = true;
        dropped.swap(core_->items);
    }
    core_.reset();
}

std::optional<Outbound> OutboxReceiver::try_receive() {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->mu);
    if (core_->items.empty()) return std::nullopt;
    Outbound item = std::move(core_->items.front());
    core_->items.pop_front();
    core_->release_if_idle();
    return item;
}

std::size_t OutboxReceiver::size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mu);
    return core_->items.size();
}

bool OutboxReceiver::wait(asio::any_io_executor ex, std::move_only_function<void(bool)> resume) {
    if (!core_) return false;
    std::lock_guard lock(core_->mu);
    if (!core_->items.empty() || core_->producers == 0) return false;
    core_->parked.emplace(detail::Parked{std::move(ex), std::move(resume)});
    return true;
}

bool OutboxReceiver::wait_gathering(asio::any_io_executor ex,
                                    std::move_only_function<void(bool)> resume) {
    if (!core_) return false;
    std::lock_guard lock(core_->mu);
    if (core_->producers == 0) return false;
    const bool gathering = core_->in_fan_out && core_->items.size() < kGatherLimit;
    if (!core_->items.empty() && !gathering) return false;
    core_->parked.emplace(detail::Parked{std::move(ex), std::move(resume)});
    return true;
}

namespace {

// Ends the consumer's parked wait with false; a wake-up already taken by a producer leaves
// nothing to cancel.
void cancel_parked(detail::OutboxCore& core) {
    std::optional<detail::Parked> p;
    {
        std::lock_guard lock(core.mu);
        p = core.take_parked();
    }
    if (p) asio::post(p->ex, [resume = std::move(p->resume)]() mutable { resume(false); });
}

}  // namespace

void OutboxReceiver::cancel_wait() {
    if (core_) cancel_parked(*core_);
}

namespace {

// Waits until a producer wakes the consumer (true) or the wait is cancelled (false); returns at
// once when something arrived or the last producer left in the meantime.
asio::awaitable<bool> park(const std::shared_ptr<detail::OutboxCore>& core) {
    auto init = [core](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(core->mu);
        if (!core->items.empty() || core->producers == 0) {
            lock.unlock();
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(true); });
            return;
        }
        core->parked.emplace(detail::Parked{
            ex, [h = std::move(handler)](bool woken) mutable { std::move(h)(woken); }});
        // The slot belongs to the consumer's executor, which also runs the cancellation.
        if (slot.is_connected()) {
            slot.assign([core](asio::cancellation_type) { cancel_parked(*core); });
        }
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        init, asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::optional<Outbound>> OutboxReceiver::receive() {
    if (!core_) co_return std::nullopt;
    while (true) {
        {
            std::lock_guard lock(core_->mu);
            if (!core_->items.empty()) {
                Outbound item = std::move(core_->items.front());
                core_->items.pop_front();
                core_->release_if_idle();
                co_return item;
            }
            if (core_->producers == 0) co_return std::nullopt;
        }
        if (!co_await park(core_)) co_return std::nullopt;
    }
}

void KickSignal::notify_one() {
    std::optional<Watcher> run;
    {
        std::lock_guard lock(mu_);
        if (watcher_) {
            run = std::exchange(watcher_, std::nullopt);
        } else if (channel_) {
            channel_->try_send(boost::system::error_code{});
        } else {
            permit_ = true;
        }
    }
    if (run) asio::post(run->ex, std::move(run->run));
}

KickSignal::KickSignal(asio::any_io_executor ex) : channel_(std::make_unique<Channel>(ex, 1)) {}

asio::awaitable<bool> KickSignal::wait() {
    auto ex = co_await asio::this_coro::executor;
    Channel* channel = nullptr;
    {
        std::lock_guard lock(mu_);
        if (std::exchange(permit_, false)) co_return true;
        if (!channel_) channel_ = std::make_unique<Channel>(std::move(ex), 1);
        channel = channel_.get();
    }
    auto [ec] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

bool KickSignal::try_take() {
    std::lock_guard lock(mu_);
    if (std::exchange(permit_, false)) return true;
    return channel_ && channel_->try_receive([](boost::system::error_code) {});
}

void KickSignal::watch(asio::any_io_executor ex, std::move_only_function<void()> on_notify) {
    {
        std::lock_guard lock(mu_);
        if (!std::exchange(permit_, false) &&
            !(channel_ && channel_->try_receive([](boost::system::error_code) {}))) {
            watcher_.emplace(Watcher{std::move(ex), std::move(on_notify)});
            return;
        }
    }
    asio::post(ex, std::move(on_notify));
}

void KickSignal::unwatch() {
    std::optional<Watcher> dropped;
    std::lock_guard lock(mu_);
    dropped = std::exchange(watcher_, std::nullopt);
}

Registered register_conn(Hub& hub, std::int64_t user_id, const asio::ip::address& ip,
                         const TokenHash& token_hash, OutboxSender outbox,
                         std::shared_ptr<KickSignal> kick, std::string stored_presence) {
    std::uint64_t id = hub.next_conn_id();
    ConnHandle handle{token_hash, std::move(outbox), std::move(kick), user_id, ip};
    auto maps = hub.write();
    maps->conns.emplace(id, std::move(handle));
    auto& list = maps->users[user_id];
    bool first = list.empty();
    list.push_back(id);
    ++maps->per_ip[ip];
    if (first) maps->presence[user_id] = std::move(stored_presence);
    return {id, first};
}

Unregistered unregister_conn(Hub& hub, std::uint64_t conn_id) {
    std::optional<ConnHandle> removed;  // dropped after the lock
    Unregistered out;
    {
        auto maps = hub.write();
        auto it = maps->conns.find(conn_id);
        if (it == maps->conns.end()) return out;
        removed = std::move(it->second);
        maps->conns.erase(it);
        out.found = true;
        out.user_id = removed->user_id;
        if (auto ip = maps->per_ip.find(removed->ip); ip != maps->per_ip.end()) {
            if (--ip->second == 0) maps->per_ip.erase(ip);
        }
        if (auto u = maps->users.find(removed->user_id); u != maps->users.end()) {
            std::erase(u->second, conn_id);
            if (u->second.empty()) {
                maps->users.erase(u);
                maps->presence.erase(removed->user_id);
                out.last = true;
            }
        }
    }
    return out;
}

void send_to_conn(const ConnHandle& conn, const frames::Frame& frame) {
    WakeList wakes;
    send_to_conn(conn, frame, wakes);
}

namespace {

// A full outbox logs and kicks the session: its client does not keep up.
void kick_when_full(const ConnHandle& conn, PutResult put) {
    if (put != PutResult::Full) return;
    log::warn(kLogTarget, "connection outbox full, disconnecting slow client",
              {{"user", conn.user_id}});
    if (conn.kick) conn.kick->notify_one();
}

}  // namespace

void send_to_conn(const ConnHandle& conn, const frames::Frame& frame, WakeList& wakes) {
    kick_when_full(conn, conn.outbox.put(Text{frame}, wakes));
}

namespace {

void send_to_list(const Hub::Maps& maps, const std::vector<std::uint64_t>& ids,
                  std::uint64_t except_conn, const frames::Frame& frame, WakeList& wakes) {
    for (std::uint64_t id : ids) {
        if (id == except_conn) continue;
        auto it = maps.conns.find(id);
        if (it != maps.conns.end()) send_to_conn(it->second, frame, wakes);
    }
}

constexpr std::uint64_t kNoConn = 0;  // connection ids start at 1

void channel_fan_out(const Hub& hub, const AccessCacheCell& access, std::int64_t channel_id,
                     std::optional<std::int64_t> except_user, const frames::Frame& frame,
                     WakeList& wakes) {
    std::int64_t now = db::now_ms();
    auto cache = access.read();  // lock order: access cache, then hub
    auto maps = hub.read();
    for (const auto& [user, ids] : maps->users) {
        if (except_user && user == *except_user) continue;
        if ((perms::channel_perms(*cache, user, channel_id, now) & perms::VIEW_CHANNEL) == 0) {
            continue;
        }
        send_to_list(*maps, ids, kNoConn, frame, wakes);
    }
}

// One run of a batch's events for one channel: every viewer's connections get all of them, in
// order, under one lock of each outbox; one that refuses an event gets none of the rest.
void channel_run_fan_out(const Hub& hub, const AccessCacheCell& access, std::int64_t channel_id,
                         std::span<const frames::Frame> run, WakeList& wakes) {
    std::int64_t now = db::now_ms();
    auto cache = access.read();  // lock order: access cache, then hub
    auto maps = hub.read();
    for (const auto& [user, ids] : maps->users) {
        if ((perms::channel_perms(*cache, user, channel_id, now) & perms::VIEW_CHANNEL) == 0) {
            continue;
        }
        for (std::uint64_t id : ids) {
            auto it = maps->conns.find(id);
            if (it == maps->conns.end()) continue;
            kick_when_full(it->second, it->second.outbox.put_texts(run, wakes));
        }
    }
}

}  // namespace

ChannelBatch::~ChannelBatch() {
    try {
        flush();
    } catch (const std::exception& e) {
        log::error(kLogTarget, "queueing a batch of events failed", {{"error", e.what()}});
    }
}

void ChannelBatch::to_channel(const Hub& hub, const AccessCacheCell& access,
                              std::int64_t channel_id, frames::Frame frame, WakeList& wakes) {
    hub_ = &hub;
    access_ = &access;
    if (!wakes_) wakes_ = &wakes;
    events_.push_back({channel_id, std::move(frame)});
}

void ChannelBatch::answer(OutboxSender to, frames::Frame frame, WakeList& wakes,
                          std::move_only_function<void(PutResult)> queued) {
    if (!wakes_) wakes_ = &wakes;
    answers_.push_back({std::move(to), std::move(frame), std::move(queued)});
}

void ChannelBatch::flush() {
    std::vector<Event> events;
    events.swap(events_);
    std::vector<Answer> answers;
    answers.swap(answers_);
    std::vector<frames::Frame> run;
    for (std::size_t i = 0; i < events.size();) {
        run.clear();
        std::size_t end = i;
        for (; end < events.size() && events[end].channel_id == events[i].channel_id; ++end) {
            run.push_back(std::move(events[end].frame));
        }
        channel_run_fan_out(*hub_, *access_, events[i].channel_id, run, *wakes_);
        i = end;
    }
    for (auto& a : answers) {
        const auto put = a.to.put(Text{std::move(a.frame)}, *wakes_);
        if (a.queued) a.queued(put);
    }
}

void broadcast_all(const Hub& hub, const frames::Frame& frame) {
    WakeList wakes;
    auto maps = hub.read();
    for (const auto& [user, ids] : maps->users) send_to_list(*maps, ids, kNoConn, frame, wakes);
}

void send_to_user(const Hub& hub, std::int64_t user_id, const frames::Frame& frame) {
    send_to_user_except(hub, user_id, kNoConn, frame);
}

void send_to_user_except(const Hub& hub, std::int64_t user_id, std::uint64_t except_conn,
                         const frames::Frame& frame) {
    WakeList wakes;
    auto maps = hub.read();
    auto it = maps->users.find(user_id);
    if (it != maps->users.end()) send_to_list(*maps, it->second, except_conn, frame, wakes);
}

void broadcast_to_channel(const Hub& hub, const AccessCacheCell& access, std::int64_t channel_id,
                          const frames::Frame& frame) {
    WakeList wakes;  // run after the locks are released
    channel_fan_out(hub, access, channel_id, std::nullopt, frame, wakes);
}

void broadcast_to_channel(const Hub& hub, const AccessCacheCell& access, std::int64_t channel_id,
                          const frames::Frame& frame, WakeList& wakes) {
    channel_fan_out(hub, access, channel_id, std::nullopt, frame, wakes);
}

void broadcast_to_channel_except_user(const Hub& hub, const AccessCacheCell& access,
                                      std::int64_t channel_id, std::int64_t except_user,
                                      const frames::Frame& frame) {
    WakeList wakes;
    channel_fan_out(hub, access, channel_id, except_user, frame, wakes);
}

void disconnect_user(const Hub& hub, std::int64_t user_id, std::string_view reason) {
    hub.note_revocation();  // before the lookup below, see Hub::revocations
    auto maps = hub.read();
    auto it = maps->users.find(user_id);
    if (it == maps->users.end()) return;
    for (std::uint64_t id : it->second) {
        auto c = maps->conns.find(id);
        if (c == maps->conns.end()) continue;
        c->second.outbox.put(Close{frames::closing::kDisconnectCode, std::string(reason)});
        if (c->second.kick) c->second.kick->notify_one();
    }
}

void close_token_connections(const Hub& hub, const TokenHash& token_hash,
                             frames::CloseReason reason) {
    hub.note_revocation();  // before the lookup below, see Hub::revocations
    auto maps = hub.read();
    for (const auto& [id, conn] : maps->conns) {
        if (conn.token_hash != token_hash) continue;
        conn.outbox.put(Close{reason.code, std::string(reason.reason)});
        if (conn.kick) conn.kick->notify_one();
    }
}

void close_user_connections_except(const Hub& hub, std::int64_t user_id, const TokenHash& keep,
                                   frames::CloseReason reason) {
    hub.note_revocation();  // before the lookup below, see Hub::revocations
    auto maps = hub.read();
    auto it = maps->users.find(user_id);
    if (it == maps->users.end()) return;
    for (std::uint64_t id : it->second) {
        auto c = maps->conns.find(id);
        if (c == maps->conns.end() || c->second.token_hash == keep) continue;
        c->second.outbox.put(Close{reason.code, std::string(reason.reason)});
        if (c->second.kick) c->second.kick->notify_one();
    }
}

void close_all(const Hub& hub, frames::CloseReason reason) {
    auto maps = hub.read();
    for (const auto& [id, conn] : maps->conns) {
        conn.outbox.put(Close{reason.code, std::string(reason.reason)});
    }
}

std::size_t connection_count(const Hub& hub) {
    return hub.read()->conns.size();
}

std::uint32_t ip_count(const Hub& hub, const asio::ip::address& ip) {
    auto maps = hub.read();
    auto it = maps->per_ip.find(ip);
    return it == maps->per_ip.end() ? 0 : it->second;
}

std::optional<std::string> presence_of(const Hub& hub, std::int64_t user_id) {
    auto maps = hub.read();
    auto it = maps->presence.find(user_id);
    if (it == maps->presence.end()) return std::nullopt;
    return it->second;
}

bool set_presence(Hub& hub, std::int64_t user_id, std::string presence) {
    auto maps = hub.write();
    if (!maps->users.contains(user_id)) return false;
    maps->presence[user_id] = std::move(presence);
    return true;
}

std::string_view shown_presence(std::string_view chosen) {
    if (chosen == "dnd") return "dnd";
    if (chosen == "idle") return "idle";
    if (chosen == "invisible") return "offline";
    return "online";
}

std::string effective_presence(const Hub& hub, std::int64_t user_id) {
    auto chosen = presence_of(hub, user_id);
    if (!chosen) return "offline";
    return std::string(shown_presence(*chosen));
}

void broadcast_presence(const Hub& hub, std::int64_t user_id) {
    auto payload =
        nlohmann::json{{"presence", effective_presence(hub, user_id)}, {"user_id", user_id}};
    broadcast_all(hub, event_frame(frames::ev::kPresenceUpdate, payload));
}

}  // namespace kestrum::hub
