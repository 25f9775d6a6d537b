// The local side of remote control: the target rectangle of the shared screen (always empty:
// no label is resolved to a screen), and the reader of the input commands a controlling peer
// sends. Read commands are validated and then dropped; no input is posted to the system.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

    // Control granted to a peer or taken back. A change is logged; switching off empties the
    // held inputs.
    void set_allowed(bool allowed);
    bool allowed() const { return allowed_.load(); }
    // Inputs held down so far (nothing adds any: no input is posted).
    std::size_t held_count();

  private:
    // Inputs held down while control is on; only ever emptied.
    struct Held {
        std::vector<std::uint32_t> keys;
        std::uint16_t modifiers = 0;
        std::uint8_t buttons = 0;
    };

    std::mutex mu_;  // guards target_; never held together with held_mu_
    std::optional<ScreenRect> target_;
    std::atomic<bool> allowed_{false};
    std::mutex held_mu_;
    Held held_;
};

}  // namespace quendra::remotectl
