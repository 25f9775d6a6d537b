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

// `ex` with every piece of work it runs tagged `tag`.
boost::asio::any_io_executor tagged(boost::asio::any_io_executor ex, std::string tag);

}  // namespace kestrum::logbuf
