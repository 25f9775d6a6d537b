// The desktop program: one instance per user session (a second start shows the first one's
// window and ends with 0), the main window with the web client, the tray item, the annotation
// window, and the bridge through which the pages call the shell's commands. Everything GTK and
// WebKit does runs on the main thread; calls from the runtime are queued onto it in order.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assets.hpp"
#include "grants.hpp"
#include "lib/shell.hpp"

namespace quendra::window {

// What the window layer needs of the hosted servers. The hosts marked for autostart are
// started by the shell's core itself (lib::Core), with or without a window.
struct Hosting {
    // Whether some hosted server runs (the close of the main window then only hides it).
    std::function<bool(lib::Shell&)> any_running = [](lib::Shell&) { return false; };
    // Runs on the runtime: stops every hosted server one after another, then asks the program
    // to exit with 0 (shell.app->exit(0)).
    std::function<void(lib::Shell&)> quit = [](lib::Shell& s) { s.app->exit(0); };
};

// The hosted servers of the shell's HostManager.
Hosting managed_hosting();

struct Options {
    std::unique_ptr<AssetSource> assets;
    std::unique_ptr<GrantCheck> grants;
    Hosting hosting;
};

// The embedded configuration's web client and command-access tables, and managed_hosting. The
// configuration is built once, on a thread of its own with an 8 MiB stack; the error names
// what failed.
std::expected<Options, std::string> embedded_options();

// The keys of the commands the window layer serves itself ("plugin:window|show", ...); each
// is checked against the grant tables like every other call.
std::vector<std::string_view> window_commands();

// The program; returns its exit status. Without a display it runs the shell headless.
int run(int argc, char** argv, Options options);

}  // namespace quendra::window
