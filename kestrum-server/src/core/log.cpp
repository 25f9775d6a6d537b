/*
 * Log calls from the whole process meet in emit, which tests the event against one filter and then
 * hands it to each installed sink. Filter and sink list share a reader/writer lock: emit and
 * enabled take it shared, while the functions that change either take it exclusively. The instance
 * tag travels separately, in a thread-local pointer that InstanceScope swaps and emit copies into
 * the event. Sinks run after the pipeline lock is released, so the sinks here guard their own
 * output or storage with a mutex.
 */
#include "core/log.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <shared_mutex>

namespace kestrum::log {
namespace {

// Indexed by the numeric value of Level, as is kLevelWords, so both tables must keep the enum's
// order and length.
constexpr std::array<std::string_view, 5> kLevelNames{"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
constexpr std::array<std::string_view, 5> kLevelWords{"error", "warn", "info", "debug", "trace"};

// The pipeline: read on every event, changed only when sinks or the filter change.
struct Pipeline {
    std::shared_mutex mu;
    Filter filter = Filter::default_filter();
    std::vector<std::shared_ptr<Sink>> sinks;
};

// Never destroyed: a thread still running at exit (a keyring lookup that never answered, left
// to finish on its own) may log after static destructors have run.
Pipeline& pipeline() {
    static Pipeline* p = new Pipeline;
    return *p;
}

const std::string kNoInstance;
// Never null: it starts at the empty kNoInstance. It holds only an address, so switching tags
// copies no text.
thread_local const std::string* t_instance = &kNoInstance;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Matches whole "::" segments: "http" covers "http" and "http::client" but not "httpd", since what
// follows the prefix must begin with "::".
bool covers(std::string_view directive_target, std::string_view target) {
    if (directive_target.empty()) return true;
    if (!target.starts_with(directive_target)) return false;
    return target.size() == directive_target.size() ||
           target.substr(directive_target.size()).starts_with("::");
}

}  // namespace

const std::string& current_instance() {
    return *t_instance;
}

// Scopes on one thread nest like a stack, each remembering the pointer it replaced. They must end
// in reverse order on the thread that made them, or a stale tag is restored.
InstanceScope::InstanceScope(const std::string& tag) : previous_(t_instance) {
    t_instance = &tag;
}

InstanceScope::~InstanceScope() {
    t_instance = previous_;
}

std::string_view level_name(Level level) {
    return kLevelNames[static_cast<std::size_t>(level)];
}

std::optional<Level> parse_level(std::string_view text) {
    for (std::size_t i = 0; i < kLevelWords.size(); ++i) {
        // Only the input is folded to lower case, and only for ASCII letters; the table is lower
        // case already. "Warn" matches index 1, which casts to Level::Warn.
        if (std::ranges::equal(text, kLevelWords[i], [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
            })) {
            return static_cast<Level>(i);
        }
    }
    return std::nullopt;
}

Field::Field(std::string_view n, double v) : name(n) {
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // independent of locale. That always fits in 64 characters. No terminator is written, so r.ptr
    // marks the end.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    value.assign(buf, r.ptr);
}

std::string render_line(const Event& e) {
    std::string s = e.message;
    for (const auto& f : e.fields) {
        s += ' ';
        s += f.name;
        s += '=';
        s += f.value;
    }
    return s;
}

// Splits on commas and fails as a whole if one part is malformed. Blank parts are skipped, so
// "info,,http=warn" gives two directives. Empty text gives a valid filter without directives,
// which lets nothing through.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto part = trim(text.substr(0, comma));
        // The last part has no comma, and npos + 1 would wrap to 0 and parse the same text
        // forever, so the rest is emptied explicitly.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        Directive d;
        if (eq == std::string_view::npos) {
            auto level = parse_level(part);
            if (!level) return std::nullopt;
            d.level = *level;
        } else {
            auto target = trim(part.substr(0, eq));
            auto level = parse_level(trim(part.substr(eq + 1)));
            // "=warn" is refused here because an empty target would otherwise turn it into a
            // directive for everything.
            if (target.empty() || !level) return std::nullopt;
            d.target = std::string(target);
            d.level = *level;
        }
        f.directives_.push_back(std::move(d));
    }
    return f;
}

Filter Filter::default_filter() {
    // Dereferenced unchecked, so kDefaultFilter must stay parseable.
    return *parse(kDefaultFilter);
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        // On equal length the later directive wins, so "info,debug" means debug. Under the default
        // filter, "http::client" first matches "info" with length 0, then "http" with length 4; an
        // Info event (2) is above Warn (1) and is dropped.
        if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) {
            best = &d;
        }
    }
    return best && level <= best->level;
}

std::optional<Level> Filter::max_level() const {
    std::optional<Level> m;
    for (const auto& d : directives_) {
        if (!m || d.level > *m) m = d.level;
    }
    return m;
}

void set_filter(Filter filter) {
    std::unique_lock lock(pipeline().mu);
    pipeline().filter = std::move(filter);
}

void add_sink(std::shared_ptr<Sink> sink) {
    std::unique_lock lock(pipeline().mu);
    pipeline().sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
    std::unique_lock lock(pipeline().mu);
    // Compares pointers, not contents. An emit that has already copied the list may still write to
    // this sink after the call returns.
    std::erase(pipeline().sinks, sink);
}

// Looks at the filter only, so it can be true while no sink is installed.
bool enabled(Level level, std::string_view target) {
    std::shared_lock lock(pipeline().mu);
    return pipeline().filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
    auto& p = pipeline();
    std::vector<std::shared_ptr<Sink>> sinks;
    {
        std::shared_lock lock(p.mu);
        if (!p.filter.enabled(level, target) || p.sinks.empty()) return;
        // The copied pointers keep the sinks alive after the lock goes. Writing outside it lets a
        // sink call add_sink or set_filter without deadlock, and a slow sink doesn't hold up
        // changes to the pipeline.
        sinks = p.sinks;
    }
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // The tag is copied by value, so a sink may keep the event after the InstanceScope and its
    // text are gone.
    Event e{level, std::string(target), std::string(message), std::move(fields), now, *t_instance};
    for (const auto& s : sinks) s->write(e);
}

void ConsoleSink::write(const Event& e) {
    auto line = std::string(level_name(e.level)) + " " + e.target + ": " + render_line(e) + "\n";
    // The finished line goes out in one write under the lock, so threads sharing this sink can't
    // mix their lines.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void CaptureSink::write(const Event& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
}

std::vector<Event> CaptureSink::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<Event> CaptureSink::find(std::string_view message, std::string_view target) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
        // The target must be equal here; unlike in a filter, "http" doesn't find "http::client".
        if (e.message == message && (target.empty() || e.target == target)) out.push_back(e);
    }
    return out;
}

void CaptureSink::clear() {
    std::lock_guard lock(mu_);
    events_.clear();
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) {
    add_sink(sink_);
}
ScopedCapture::~ScopedCapture() {
    remove_sink(sink_);
}

std::optional<std::string_view> field(const Event& e, std::string_view name) {
    for (const auto& f : e.fields) {
        // With duplicate names the first field wins. The view points into the event and must not
        // outlive it.
        if (f.name == name) return std::string_view(f.value);
    }
    return std::nullopt;
}

}  // namespace kestrum::log
