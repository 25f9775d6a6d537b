// The command interface: every call of the web client goes through dispatch_command, whatever
// carries it (the web view bridge, the tests). A call names a command, brings a JSON argument
// object (or a raw body with request headers) and gets exactly one answer: success as compact
// JSON or raw bytes, failure as JSON (a German text, or an error object for the networking
// commands). Synchronous commands answer before dispatch_command returns; task commands run on
// the shell's runtime and answer when they end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "lib/shell.hpp"

namespace quendra::lib {

struct Answer {
    bool ok = false;
    std::string body;  // JSON text, or the raw bytes when `raw`
    bool raw = false;
};

// The answer path of one call. It answers at most once; one that is dropped unanswered (a task
// that never ran, a body that stopped early) answers a failure itself, so the caller is never
// left waiting. A caller that went away simply ignores what it is given.
class Reply {
  public:
    using Deliver = std::function<void(Answer)>;
    explicit Reply(Deliver deliver);
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&&) = delete;
    ~Reply();

    void ok_json(std::string json);
    void ok_raw(std::string bytes);
    void fail_text(std::string_view text);  // written as a JSON string
    void fail_json(std::string json);
    bool answered() const { return !deliver_; }

  private:
    void send(Answer a);
    Deliver deliver_;
};

inline constexpr std::string_view kDroppedCallText = "Der Befehl wurde abgebrochen";

// A raw body and its request headers (names in lower case).
struct RawRequest {
    std::string body;
    std::map<std::string, std::string> headers;
    // The header's value when every byte is visible ASCII or a tab.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Call {
    std::string name;
    // The argument object as JSON text, or a raw body.
    std::variant<std::string, RawRequest> args = std::string("{}");
    // The calling window, which the call's channels answer to. Which window may call which
    // command is decided before the call gets here (the window layer's grant check).
    std::string window = "main";
};

// A channel handle of the web view ("__CHANNEL__:<id>" in the arguments).
struct Channel {
    std::uint32_t id = 0;
};

struct CommandInfo {
    std::string_view name;
    bool task;
};
// The forty commands in table order.
std::span<const CommandInfo> commands();

// Answers the call: through a command, or with "Command {} not found".
void dispatch_command(Shell& shell, Call call, Reply reply);

}  // namespace quendra::lib
