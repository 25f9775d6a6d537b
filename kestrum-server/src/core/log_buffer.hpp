// The process's newest log events in memory, for administrators who cannot read the log files.
//
// One buffer per process holds at most kCapacity entries of every instance in the process (the
// desktop shell and each hosted server); every entry keeps the tag of the instance that
// emitted it, and readers ask for one instance's entries only, so no server's administrators
// read another server's or the shell's events.
//
// An event's tag is the thread's instance tag (log::current_instance) at the moment it is
// logged. A server runs its tasks on `tagged(executor, server_tag(data_dir))`, which sets that
// tag around every piece of work it runs; the blocking pool's units take the caller's tag.
//
//   logbuf::install_capture();                          // at program start, before any server
//   logbuf::append(logbuf::kShellTag, {"INFO", "quendra::host", "started", ts});
//   auto mine = logbuf::init_buffer()->collect_entries(tag, logbuf::level_rank("warn"), 300);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace kestrum::logbuf {

inline constexpr std::size_t kCapacity = 1000;

// The tag of the process's own events (the desktop shell, the headless entry).
inline const std::string kShellTag;

// A hosted server's tag: its data folder made absolute. It stays the same across restarts, so
// the events of the previous run and of the start stay readable.
std::string server_tag(const std::filesystem::path& data_dir);

// One captured event.
struct LogEntry {
    std::string level;  // "TRACE", "DEBUG", "INFO", "WARN" or "ERROR"
    std::string target;
    std::string message;  // the message, then " name=value" per field
    std::int64_t ts = 0;  // ms since the Unix epoch

    friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// The rank of a level text: TRACE 0 ... ERROR 4 for the names in any case, and "1" (ERROR)
// to "5" (TRACE); nothing for any other text.
std::optional<int> level_rank(std::string_view text);

class LogBuffer {
  public:
    // Appends at the newest end; at kCapacity entries the oldest one (of any instance) leaves.
    void append(std::string tag, LogEntry entry);
    // The newest `limit` entries of the instance whose level ranks at least `min_rank` (every
    // entry without one; an entry whose level has no rank always passes), oldest first.
    std::vector<LogEntry> collect_entries(std::string_view tag, std::optional<int> min_rank,
                                          std::size_t limit) const;
    std::size_t size() const;

  private:
    struct Tagged {
        std::string tag;
        LogEntry entry;
    };
    mutable std::mutex mu_;
    std::deque<Tagged> entries_;  // oldest first; guarded by mu_
};

// The process's buffer, created on first use; lives until the process ends.
std::shared_ptr<LogBuffer> init_buffer();

// Appends to the process's buffer.
void append(std::string tag, LogEntry entry);

// An event's text: its message, then a blank, the name, "=" and the value for every field in
// the order logged.
std::string render_fields(const log::Event& e);

// Records one event in `buffer` under the event's instance tag.
void capture_event(LogBuffer& buffer, const log::Event& e);

// Adds the capture sink over the process's buffer to the logging pipeline, once per process
// (later calls do nothing). Install it before the file and console sinks.
void install_capture();

// ---------------------------------------------------------------------------------------
// Running work under an instance tag

// The one copy of a tag text that executors point to; kept until the process ends (a process
// knows a handful of instances), so copying an executor costs no allocation or reference count.
const std::string& intern_tag(std::string tag);

// An executor that runs every function of `Inner` with the thread's instance tag set to its
// tag, and restores the previous tag afterwards. Properties pass through to `Inner`. Over the
// io_context's own executor it is two words and fits a type-erased executor's inline storage.
template <class Inner>
class TaggedExecutor {
  public:
    // `tag` is an interned text (intern_tag).
    TaggedExecutor(Inner inner, const std::string* tag) noexcept
        : inner_(std::move(inner)), tag_(tag) {}

    template <class P>
    requires boost::asio::can_query<const Inner&, const P&>::value decltype(auto) query(
        const P& p) const {
        return boost::asio::query(inner_, p);
    }

    template <class P>
    requires boost::asio::can_require<const Inner&, const P&>::value auto require(
        const P& p) const {
        using R = std::decay_t<decltype(boost::asio::require(inner_, p))>;
        return TaggedExecutor<R>(boost::asio::require(inner_, p), tag_);
    }

    template <class P>
    requires boost::asio::can_prefer<const Inner&, const P&>::value auto prefer(const P& p) const {
        using R = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
        return TaggedExecutor<R>(boost::asio::prefer(inner_, p), tag_);
    }

    template <class F>
    void execute(F&& f) const {
        inner_.execute([tag = tag_, f = std::forward<F>(f)]() mutable {
            log::InstanceScope scope(*tag);
            std::move(f)();
        });
    }

    const std::string& tag() const noexcept { return *tag_; }

    friend bool operator==(const TaggedExecutor& a, const TaggedExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.tag_ == b.tag_;
    }
    friend bool operator!=(const TaggedExecutor& a, const TaggedExecutor& b) noexcept {
        return !(a == b);
    }

  private:
    Inner inner_;
    const std::string* tag_;
};

// An io_context's executor with an instance tag, in one word: a pointer to an interned
// (context, tag) record with the executor's runtime properties (blocking.never,
// relationship.continuation) in its low bits; `Tracked` counts outstanding work as the
// io_context's own tracked executor does. A strand over it is three words and so fits a
// type-erased executor's inline storage: copying a connection's executor, or the
// prefer/require every asynchronous operation makes on it, allocates nothing.
// What a TaggedIoExecutor points to; one per context and tag, kept until the process ends.
struct alignas(8) TaggedHome {
    boost::asio::io_context* context;
    const std::string* tag;
};
// The record of a context and an interned tag.
const TaggedHome* tagged_home(boost::asio::io_context& context, const std::string* tag);

template <bool Tracked>
class TaggedIoExecutor {
  public:
    using Home = TaggedHome;
    // `tag` is an interned text (intern_tag).
    TaggedIoExecutor(boost::asio::io_context& context, const std::string* tag)
        : TaggedIoExecutor(tagged_home(context, tag), 0) {}

    TaggedIoExecutor(const TaggedIoExecutor& o) noexcept : target_(o.target_) { started(); }
    TaggedIoExecutor(TaggedIoExecutor&& o) noexcept : target_(std::exchange(o.target_, 0)) {}
    TaggedIoExecutor& operator=(const TaggedIoExecutor& o) noexcept {
        if (this != &o) {
            finished();
            target_ = o.target_;
            started();
        }
        return *this;
    }
    TaggedIoExecutor& operator=(TaggedIoExecutor&& o) noexcept {
        if (this != &o) {
            finished();
            target_ = std::exchange(o.target_, 0);
        }
        return *this;
    }
    ~TaggedIoExecutor() { finished(); }

    boost::asio::io_context& query(boost::asio::execution::context_t) const noexcept {
        return *home()->context;
    }
    boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
        if (target_ & kNever) return boost::asio::execution::blocking.never;
        return boost::asio::execution::blocking.possibly;
    }
    boost::asio::execution::relationship_t query(
        boost::asio::execution::relationship_t) const noexcept {
        if (target_ & kContinuation) return boost::asio::execution::relationship.continuation;
        return boost::asio::execution::relationship.fork;
    }
    static constexpr boost::asio::execution::outstanding_work_t query(
        boost::asio::execution::outstanding_work_t) noexcept {
        if constexpr (Tracked) return boost::asio::execution::outstanding_work.tracked;
        return boost::asio::execution::outstanding_work.untracked;
    }
    template <class OtherAllocator>
    std::allocator<void> query(boost::asio::execution::allocator_t<OtherAllocator>) const noexcept {
        return {};
    }

    TaggedIoExecutor require(boost::asio::execution::blocking_t::never_t) const {
        return with(target_ | kNever);
    }
    TaggedIoExecutor require(boost::asio::execution::blocking_t::possibly_t) const {
        return with(target_ & ~kNever);
    }
    TaggedIoExecutor require(boost::asio::execution::relationship_t::continuation_t) const {
        return with(target_ | kContinuation);
    }
    TaggedIoExecutor require(boost::asio::execution::relationship_t::fork_t) const {
        return with(target_ & ~kContinuation);
    }
    TaggedIoExecutor<true> require(boost::asio::execution::outstanding_work_t::tracked_t) const {
        return TaggedIoExecutor<true>(home(), target_ & kBits);
    }
    TaggedIoExecutor<false> require(boost::asio::execution::outstanding_work_t::untracked_t) const {
        return TaggedIoExecutor<false>(home(), target_ & kBits);
    }

    // Runs `f` as the io_context's executor with the same properties would, with the thread's
    // instance tag set to this executor's.
    template <class F>
    void execute(F&& f) const {
        inner().execute([tag = home()->tag, f = std::forward<F>(f)]() mutable {
            log::InstanceScope scope(*tag);
            std::move(f)();
        });
    }

    const std::string& tag() const noexcept { return *home()->tag; }

    friend bool operator==(const TaggedIoExecutor& a, const TaggedIoExecutor& b) noexcept {
        return a.target_ == b.target_;
    }
    friend bool operator!=(const TaggedIoExecutor& a, const TaggedIoExecutor& b) noexcept {
        return a.target_ != b.target_;
    }

  private:
    template <bool>
    friend class TaggedIoExecutor;
    static constexpr std::uintptr_t kNever = 1;
    static constexpr std::uintptr_t kContinuation = 2;
    static constexpr std::uintptr_t kBits = kNever | kContinuation;

    TaggedIoExecutor(const Home* h, std::uintptr_t bits) noexcept
        : target_(reinterpret_cast<std::uintptr_t>(h) | bits) {
        started();
    }
    TaggedIoExecutor with(std::uintptr_t target) const {
        return TaggedIoExecutor(home(), target & kBits);
    }
    const Home* home() const noexcept { return reinterpret_cast<const Home*>(target_ & ~kBits); }
    boost::asio::io_context::executor_type inner() const {
        auto ex = home()->context->get_executor();
        if (target_ & kNever) ex = boost::asio::require(ex, boost::asio::execution::blocking.never);
        if (target_ & kContinuation) {
            ex = boost::asio::require(ex, boost::asio::execution::relationship.continuation);
        }
        return ex;
    }
    void started() const noexcept {
        if constexpr (Tracked) {
            if (target_) home()->context->get_executor().on_work_started();
        }
    }
    void finished() const noexcept {
        if constexpr (Tracked) {
            if (target_) home()->context->get_executor().on_work_finished();
        }
    }

    std::uintptr_t target_ = 0;
};

// `ex` with every piece of work it runs tagged `tag`.
boost::asio::any_io_executor tagged(boost::asio::any_io_executor ex, std::string tag);

// A new strand over `ex` for one connection's work. Over a tagged or plain io_context
// executor the strand is typed on it, so it is held inline by the executor returned.
boost::asio::any_io_executor make_strand(const boost::asio::any_io_executor& ex);

// The executor a strand made by make_strand runs on; `ex` itself when it is no such strand.
boost::asio::any_io_executor strand_base(const boost::asio::any_io_executor& ex);

}  // namespace kestrum::logbuf
