// The local side of remote control: the target rectangle of the shared screen (always empty:
// no label is resolved to a screen), and the reader of the input commands a controlling peer
// sends. Read commands are validated and then dropped; no input is posted to the system.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

namespace quendra::remotectl {

struct ScreenRect {
    std::int32_t left = 0, top = 0, width = 0, height = 0;
};

struct Move {
    double x = 0, y = 0;
};
struct Rel {
    double dx = 0, dy = 0;
};
struct Button {
    std::uint8_t b = 0;
    bool d = false;
};
struct Wheel {
    double dy = 0, dx = 0;
};
struct Key {
    std::uint16_t s = 0;
    bool e = false;
    std::uint16_t c = 0;
    bool d = false;
};
using Cmd = std::variant<Move, Rel, Button, Wheel, Key>;

// One command from {"t":"m","x":..,"y":..} or ["m", x, y]; the error is the reader's text.
std::expected<Cmd, std::string> read_cmd(const nlohmann::json& v);

class RemoteControl {
  public:
    // The target under its lock; the annotation overlay reads it the same way.
    std::unique_lock<std::mutex> lock_state() { return std::unique_lock(mu_); }
    std::optional<ScreenRect>& target() { return target_; }  // with lock_state() held

    // The label of the shared video track; no label yields a target.
    void set_target(const std::optional<std::string>& label);

  private:
    std::mutex mu_;
    std::optional<ScreenRect> target_;
};

}  // namespace quendra::remotectl
