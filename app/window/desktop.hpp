// The desktop program: one instance per user session (a second start shows the first one's
// window and ends with 0), the main window with the web client, the tray item, the annotation
// window, and the bridge through which the pages call the shell's commands. Everything GTK and
// WebKit does runs on the main thread; calls from the runtime are queued onto it in order.
#pragma once

#include <functional>
#include <memory>

#include "assets.hpp"
#include "grants.hpp"
#include "lib/shell.hpp"

namespace quendra::window {

// What the window layer needs of the hosted servers.
struct Hosting {
    // Whether some hosted server runs (the close of the main window then only hides it).
    std::function<bool(lib::Shell&)> any_running = [](lib::Shell&) { return false; };
    // Runs on the runtime: stops every hosted server one after another, then asks the program
    // to exit with 0 (shell.app->exit(0)).
    std::function<void(lib::Shell&)> quit = [](lib::Shell& s) { s.app->exit(0); };
    // Runs on the runtime when "hosts_autostart" was on at start-up.
    std::function<void(lib::Shell&)> autostart = [](lib::Shell&) {};
};

struct Options {
    std::unique_ptr<AssetSource> assets;
    std::unique_ptr<GrantCheck> grants;
    Hosting hosting;
};

// The built web client from the source tree's web/dist, the default grants, no hosting.
Options development_options();

// The program; returns its exit status. Without a display it runs the shell headless.
int run(int argc, char** argv, Options options);

}  // namespace quendra::window
