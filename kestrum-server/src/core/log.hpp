// The process-wide logging facade: structured events (level, target, message, named fields)
// pass one filter and then go to every installed sink. Sinks are added by the program
// (console, daily file, the administrators' log buffer) and by tests (CaptureSink).
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::log {

// Ordered from least to most verbose.
enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);                 // "ERROR" ... "TRACE"
std::optional<Level> parse_level(std::string_view text);  // "error" ... "trace"

struct Field {
    std::string name;
    std::string value;

    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(v) {}
    Field(std::string_view n, const std::string& v) : name(n), value(v) {}
    Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) Field(std::string_view n, T v)
        : name(n), value(std::to_string(v)) {}
    Field(std::string_view n, double v);
};
using Fields = std::vector<Field>;

struct Event {
    Level level;
    std::string target;
    std::string message;
    Fields fields;
    std::int64_t ts_ms;  // wall clock, milliseconds since the Unix epoch
    // Who emitted it: the tag of the server whose work was running on this thread, or empty
    // for the process itself (the desktop shell, the headless entry).
    std::string instance;
};

// The instance tag the current thread's events carry; empty outside any server's work.
const std::string& current_instance();

// Tags the current thread's events with `tag` for the lifetime of the object, restoring the
// previous tag afterwards. Only for synchronous sections: never keep one across a co_await.
// The text must outlive the object.
class InstanceScope {
  public:
    explicit InstanceScope(const std::string& tag);
    ~InstanceScope();
    InstanceScope(const InstanceScope&) = delete;
    InstanceScope& operator=(const InstanceScope&) = delete;

  private:
    const std::string* previous_;
};

// "message name=value name=value".
std::string render_line(const Event& e);

// A list of directives "LEVEL" or "target=LEVEL", comma separated. A directive for a target
// also covers the targets below it ("a::b" covers "a::b::c"); the longest match wins.
class Filter {
  public:
    static std::optional<Filter> parse(std::string_view text);
    // info for everything, warn for the noisy library components.
    static Filter default_filter();
    bool enabled(Level level, std::string_view target) const;
    // The most verbose level any directive lets through.
    std::optional<Level> max_level() const;

  private:
    struct Directive {
        std::string target;  // empty: every target
        Level level;
    };
    std::vector<Directive> directives_;
};
inline constexpr std::string_view kDefaultFilter =
    "info,turn=warn,webrtc_util=warn,http=warn,middleware=warn";

class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const Event& e) = 0;
};

void set_filter(Filter filter);
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view t, std::string_view m, Fields f = {}) {
    emit(Level::Error, t, m, std::move(f));
}
inline void warn(std::string_view t, std::string_view m, Fields f = {}) {
    emit(Level::Warn, t, m, std::move(f));
}
inline void info(std::string_view t, std::string_view m, Fields f = {}) {
    emit(Level::Info, t, m, std::move(f));
}
inline void debug(std::string_view t, std::string_view m, Fields f = {}) {
    emit(Level::Debug, t, m, std::move(f));
}
inline void trace(std::string_view t, std::string_view m, Fields f = {}) {
    emit(Level::Trace, t, m, std::move(f));
}

// Writes "LEVEL target: message name=value" lines to standard error.
class ConsoleSink : public Sink {
  public:
    void write(const Event& e) override;

  private:
    std::mutex mu_;
};

// Keeps every event it receives; tests assert on them.
class CaptureSink : public Sink {
  public:
    void write(const Event& e) override;
    std::vector<Event> events() const;
    // Events with this message (and target, when given).
    std::vector<Event> find(std::string_view message, std::string_view target = {}) const;
    void clear();

  private:
    mutable std::mutex mu_;
    std::vector<Event> events_;
};

// Installs a CaptureSink for the lifetime of the object.
class ScopedCapture {
  public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    CaptureSink& sink() { return *sink_; }
    std::vector<Event> find(std::string_view message, std::string_view target = {}) const {
        return sink_->find(message, target);
    }

  private:
    std::shared_ptr<CaptureSink> sink_;
};

// Field value helper for optional fields.
std::optional<std::string_view> field(const Event& e, std::string_view name);

}  // namespace kestrum::log
