// The process's logging set-up: the filter from QUENDRA_LOG, the hook that hands every passing
// event to the administrators' log buffer, and the daily log files "ombrisa.YYYY-MM-DD.log"
// (UTC date, seven kept) written by one background thread behind a bounded queue that drops
// new lines when full, so logging never waits for the disk. No console output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/log.hpp"

namespace quendra::lib {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view kLogFilterVariable = "QUENDRA_LOG";
inline constexpr std::string_view kLogFilePrefix = "ombrisa.";
inline constexpr std::string_view kLogFileSuffix = ".log";

struct LogOptions {
    WallClock clock;  // empty: the system clock
    std::size_t queue_lines = 128000;
    std::size_t max_files = 7;  // the current file included
};

// The filter for a value of QUENDRA_LOG (nullptr: unset). Unset, not UTF-8 or any directive
// that does not parse: the default filter. Set but empty: a filter without any directive.
kestrum::log::Filter filter_from_variable(const char* value);

// Control characters (CR, LF, tab, the rest of C0, DEL) as \r, \n, \t or \xNN, so one event
// stays one line.
std::string escape_control(std::string_view text);

// "2026-03-01T12:34:56.789Z  INFO target: message name=value\n".
std::string format_log_line(std::chrono::system_clock::time_point t, const kestrum::log::Event& e);

// "ombrisa.2026-03-01.log" for the UTC date of `t`.
std::string log_file_name(std::chrono::system_clock::time_point t);

// Where every event that passed the filter goes before the file: the administrators' log
// buffer. It is not built yet; this is the one place that will feed it.
void capture_log_event(const kestrum::log::Event& e);

// The daily files as a sink of the logging facade. write() formats on the caller's thread and
// only queues; the writer thread opens, rotates, prunes and writes.
class DailyFileLog : public kestrum::log::Sink {
  public:
    // nullptr when the folder or the day's file cannot be created.
    static std::shared_ptr<DailyFileLog> open(const std::filesystem::path& dir,
                                              LogOptions options = {});
    ~DailyFileLog() override;

    void write(const kestrum::log::Event& e) override;
    // Writes out what is queued (for at most two seconds) and ends the writer thread.
    void stop();
    // Lines dropped because the queue was full.
    std::uint64_t dropped() const;
    std::size_t queued() const;
    // Holds the writer before its next line until resume() (tests fill the queue with it).
    void pause();
    void resume();

  private:
    struct Line {
        std::string file_name;
        std::string text;
    };
    DailyFileLog(std::filesystem::path dir, LogOptions options);
    bool open_file(const std::string& name);  // writer thread (and open())
    void prune(const std::string& keep);
    void run();

    const std::filesystem::path dir_;
    const LogOptions options_;
    int fd_ = -1;
    std::string current_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Line> queue_;
    bool stopping_ = false;
    bool paused_ = false;
    std::uint64_t dropped_ = 0;
    std::thread writer_;
};

// Keeps the writer running; releasing it stops the writer and detaches the files from the
// pipeline (the capture hook still gets events). Empty when there is no file output or when
// logging was set up before.
class LogGuard {
  public:
    LogGuard() = default;
    explicit LogGuard(std::shared_ptr<DailyFileLog> file) : file_(std::move(file)) {}
    LogGuard(LogGuard&&) noexcept = default;
    LogGuard& operator=(LogGuard&& other) noexcept;
    ~LogGuard();
    bool empty() const { return !file_; }
    DailyFileLog* file() const { return file_.get(); }

  private:
    void release();
    std::shared_ptr<DailyFileLog> file_;
};

// Once per process: filter, capture hook, then the daily files in `logs_dir`; a second call
// returns an empty guard and changes nothing.
LogGuard init_logging(const std::filesystem::path& logs_dir, LogOptions options = {});

}  // namespace quendra::lib
