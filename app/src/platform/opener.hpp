// Showing a folder in the desktop's file browser: "xdg-open <path>", started without a shell;
// the child is reaped by a small thread so that no zombie stays behind.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quendra::platform {

class Opener {
  public:
    virtual ~Opener() = default;
    // Starts the viewer and does not wait for it; the error is the errno of the start.
    virtual std::expected<void, int> open_folder(const std::filesystem::path& path) = 0;
};

// Starts argv[0] (looked up in PATH) with the arguments, no shell; `on_exit` (may be empty)
// gets the exit status once the reaper thread has collected the child.
std::expected<void, int> spawn_detached(const std::vector<std::string>& argv,
                                        std::function<void(int status)> on_exit = {});

std::unique_ptr<Opener> xdg_opener();

}  // namespace quendra::platform
