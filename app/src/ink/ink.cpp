/*
 * Reads the target rectangle under the remote state's lock, hands it to the window layer and turns
 * the outcome into the call's answer.
 */
#include "ink/ink.hpp"

#include <memory>
#include <nlohmann/json.hpp>

namespace quendra::ink {

void overlay(lib::Shell& shell, bool show, lib::Reply reply) {
    std::optional<remotectl::ScreenRect> target;
    if (show) {
        auto lock = shell.remote.lock_state();
        target = shell.remote.target();
    }
    if (show && !target) {
        reply.ok_json("false");
        return;
    }
    // A shared pointer makes the callback copyable, though Reply is move-only.
    auto answer = std::make_shared<lib::Reply>(std::move(reply));
    shell.app->ink_window(target, [answer](std::expected<bool, std::string> placed) {
        if (placed) {
            answer->ok_json(*placed ? "true" : "false");
        } else {
            answer->fail_text(placed.error());
        }
    });
}

}  // namespace quendra::ink
