/*
 * Sets up logging once and carries events to the capture buffer and the daily files. init_logging
 * installs the filter, then the capture hook, then a DailyFileLog. Its write runs on the logging
 * thread, formats the line and queues it under mu_; the writer thread takes the whole queue as a
 * batch and writes it with the lock released. fd_ and current_ have no lock: open sets them before
 * the thread starts, and the destructor closes the file after joining it.
 */
#include "lib/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/log_buffer.hpp"
#include "core/utf8.hpp"
#include "lib/files.hpp"

namespace quendra::lib {
namespace fs = std::filesystem;
namespace log = kestrum::log;
using std::chrono::system_clock;

namespace {

std::tm utc(system_clock::time_point t) {
    std::time_t secs = system_clock::to_time_t(t);
    std::tm tm{};
    // gmtime_r fills the caller's own struct; events are formatted on several threads, and gmtime
    // would share one buffer.
    gmtime_r(&secs, &tm);
    return tm;
}

// Hands every passing event to the capture hook; installed ahead of the file sink.
class CaptureHookSink : public log::Sink {
  public:
    void write(const log::Event& e) override { capture_log_event(e); }
};

}  // namespace

log::Filter filter_from_variable(const char* value) {
    if (!value || !kestrum::utf8::valid(value)) return log::Filter::default_filter();
    // Set but empty: no directive at all, so nothing passes (the default is not applied).
    if (!*value) return *log::Filter::parse("");
    if (auto parsed = log::Filter::parse(value)) return *parsed;
    return log::Filter::default_filter();
}

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned matters: as signed char, the bytes of a UTF-8 character such as "ü" would be
    // negative, fall below 0x20 and be escaped.
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string format_log_line(system_clock::time_point t, const log::Event& e) {
    auto tm = utc(t);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    // Before 1970 the remainder is negative; -1 becomes 999, which keeps the field at three
    // digits.
    if (ms < 0) ms += 1000;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms));
    std::string level(log::level_name(e.level));
    if (level.size() < 5) level.insert(0, 5 - level.size(), ' ');
    std::string line = stamp;
    line += ' ';
    line += level;
    line += ' ';
    line += escape_control(e.target);
    line += ": ";
    line += escape_control(log::render_line(e));
    line += '\n';
    return line;
}

std::string log_file_name(system_clock::time_point t) {
    auto tm = utc(t);
    char name[64];
    // The zero-padded year, month and day make name order equal date order, which prune relies on
    // to find the oldest files.
    std::snprintf(name, sizeof name, "%.*s%04d-%02d-%02d%.*s",
                  static_cast<int>(kLogFilePrefix.size()), kLogFilePrefix.data(), tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, static_cast<int>(kLogFileSuffix.size()),
                  kLogFileSuffix.data());
    return name;
}

void capture_log_event(const log::Event& e) {
    // Past the filter, into the process's buffer under the emitting instance's tag (the shell's
    // own events carry none), where each server's administrators read only their own.
    kestrum::logbuf::capture_event(*kestrum::logbuf::init_buffer(), e);
}

// ---- DailyFileLog

DailyFileLog::DailyFileLog(fs::path dir, LogOptions options)
    : dir_(std::move(dir)), options_(std::move(options)) {}

std::shared_ptr<DailyFileLog> DailyFileLog::open(const fs::path& dir, LogOptions options) {
    if (!options.clock) options.clock = [] { return system_clock::now(); };
    // Keeps max_files - 1 in prune from wrapping around to a huge number.
    if (options.max_files == 0) options.max_files = 1;
    if (!create_dirs(dir)) return nullptr;
    std::shared_ptr<DailyFileLog> log(new DailyFileLog(dir, std::move(options)));
    if (!log->open_file(log_file_name(log->options_.clock()))) return nullptr;
    // The thread holds a raw pointer, since a shared_ptr would keep the object alive and its
    // destructor from running. The destructor joins the thread before the members go.
    log->writer_ = std::thread([raw = log.get()] { raw->run(); });
    return log;
}

DailyFileLog::~DailyFileLog() {
    stop();
    if (fd_ >= 0) ::close(fd_);
}

void DailyFileLog::prune(const std::string& keep) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name != keep && name.starts_with(kLogFilePrefix) && name.ends_with(kLogFileSuffix)) {
            names.push_back(std::move(name));
        }
    }
    // Date-stamped names sort oldest first; the new file takes one of the places.
    std::ranges::sort(names);
    const std::size_t allowed = options_.max_files - 1;
    // With max_files 7 and nine other files, six may stay, so the three oldest are removed.
    for (std::size_t i = 0; names.size() - i > allowed; ++i) {
        std::error_code ignored;
        fs::remove(dir_ / names[i], ignored);
    }
}

bool DailyFileLog::open_file(const std::string& name) {
    prune(name);
    // Only a regular file takes the lines: opening a pipe for writing would wait for a reader
    // (O_NONBLOCK keeps the open from waiting).
    int fd =
        ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // The old file is closed only once the new one is usable; after a failure fd_ and current_
    // still describe the old file.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    current_ = name;
    return true;
}

void DailyFileLog::write(const log::Event& e) {
    auto now = options_.clock();
    // One clock reading serves both, so a line stamped before midnight goes to that day's file
    // even if it is written later.
    Line line{log_file_name(now), format_log_line(now, e)};
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        // Lines the writer has already taken in a batch no longer count towards this limit.
        if (queue_.size() >= options_.queue_lines) {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(line));
    }
    cv_.notify_one();
}

void DailyFileLog::run() {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (;;) {
        std::deque<Line> batch;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || (!paused_ && !queue_.empty()); });
            // Set at the first wait that sees stopping_. write adds nothing from then on, so one
            // last batch empties the queue and the next pass returns.
            if (stopping_ && !deadline) {
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            }
            if (queue_.empty() && stopping_) return;
            batch.swap(queue_);
        }
        for (auto& line : batch) {
            if (deadline && std::chrono::steady_clock::now() > *deadline) return;
            // When the file cannot be opened, this line is lost and the next line tries again.
            if (line.file_name != current_ && !open_file(line.file_name)) continue;
            std::string_view rest = line.text;
            while (!rest.empty()) {
                auto n = ::write(fd_, rest.data(), rest.size());
                if (n <= 0) break;  // a failed line is lost; logging goes on
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
        }
    }
}

void DailyFileLog::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        paused_ = false;
    }
    cv_.notify_all();
    // joinable makes a repeated stop harmless: LogGuard calls it, and the destructor calls it
    // again.
    if (writer_.joinable()) writer_.join();
}

std::uint64_t DailyFileLog::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

std::size_t DailyFileLog::queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

void DailyFileLog::pause() {
    // Looked at only in run's wait, so a batch already taken is still written.
    std::lock_guard lock(mu_);
    paused_ = true;
}

void DailyFileLog::resume() {
    {
        std::lock_guard lock(mu_);
        paused_ = false;
    }
    cv_.notify_all();
}

// ---- LogGuard and the set-up

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
    if (this != &other) {
        // The old file must leave the pipeline and stop before it is replaced; a defaulted
        // assignment would leave its sink registered.
        release();
        file_ = std::move(other.file_);
    }
    return *this;
}

LogGuard::~LogGuard() {
    release();
}

void LogGuard::release() {
    if (!file_) return;
    log::remove_sink(file_);
    file_->stop();
    file_.reset();
}

LogGuard init_logging(const fs::path& logs_dir, LogOptions options) {
    static std::atomic<bool> done{false};
    // exchange lets a single caller through, even when several arrive together. The flag stays set
    // if the file cannot be opened, so a later call does not retry; the capture hook keeps
    // working.
    if (done.exchange(true)) return {};
    log::set_filter(filter_from_variable(std::getenv(std::string(kLogFilterVariable).c_str())));
    log::add_sink(std::make_shared<CaptureHookSink>());
    auto file = DailyFileLog::open(logs_dir, std::move(options));
    if (!file) return {};
    log::add_sink(file);
    return LogGuard(std::move(file));
}

}  // namespace quendra::lib
