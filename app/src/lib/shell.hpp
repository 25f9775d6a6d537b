// What the shell's commands reach: the managed state (one object per type, looked up by the
// state argument of a command), the process-wide stores, and the runtime that carries task
// commands. The window layer builds one Shell at start-up and hands every call to
// lib::dispatch_command (commands.hpp).
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "lib/file_save.hpp"
#include "lib/sealed.hpp"
#include "net/net_state.hpp"
#include "platform/opener.hpp"
#include "remotectl/remotectl.hpp"
#include "store/secrets.hpp"

namespace quendra::host {
class HostManager;
}

namespace quendra::lib {

inline constexpr std::string_view kVersion = "1.0.2";

// Started with "--background".
struct Flags {
    bool background = false;
};

// One entry of the menu-bar menu, as the window layer gives it.
class MenuItem {
  public:
    virtual ~MenuItem() = default;
    virtual bool set_text(const std::string& text) = 0;
};

// The "open" and "quit" items of the menu-bar menu, empty until the menu is built.
struct TrayItems {
    std::mutex mu;
    std::shared_ptr<MenuItem> open;  // both set or both empty
    std::shared_ptr<MenuItem> quit;
};

// The client networking state of the networking commands.
using NetState = net_cmd::NetState;
// The hosted servers (host/host.hpp).
using HostManager = host::HostManager;

// What commands reach of the window layer: messages to a channel of the calling web view,
// events to windows, and the program's end. The window layer installs its own; without one
// (headless, tests) messages and events go nowhere and sends report the view as gone.
class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // One message (JSON text) to channel `channel` of the web view of window `window`, in
    // order; false when that view is gone.
    virtual bool send_channel(const std::string& window, std::uint32_t channel,
                              std::string json) = 0;
    // An event with a JSON payload to every window, or to the window with this label (false
    // when there is none).
    virtual void emit_all(const std::string& event, std::string payload) = 0;
    virtual bool emit_to(const std::string& window, const std::string& event,
                         std::string payload) = 0;
    // Ends the program with this status once the current work returns.
    virtual void exit(int status) = 0;
    // The annotation window "ink", on the window layer's own thread: with a rectangle it is
    // created (or moved) over it and shown, without one it is destroyed. `done` gets whether
    // the window was placed, or the window layer's error text when it could not be created.
    virtual void ink_window(std::optional<remotectl::ScreenRect> place,
                            std::function<void(std::expected<bool, std::string>)> done) {
        if (place) {
            done(std::unexpected(std::string("no window layer")));
        } else {
            done(false);
        }
    }
};

// The handle without a window: drops everything; exit() is remembered for the headless loop.
class HeadlessApp : public AppHandle {
  public:
    bool send_channel(const std::string&, std::uint32_t, std::string) override { return false; }
    void emit_all(const std::string&, std::string) override {}
    bool emit_to(const std::string&, const std::string&, std::string) override { return false; }
    void exit(int status) override {
        exit_status.store(status);
        if (on_exit) on_exit(status);
    }
    std::atomic<int> exit_status{-1};  // -1 until exit() was called
    std::function<void(int)> on_exit;  // set before the first call; ends the headless loop
};

// The managed state, one object per type.
class StateTable {
  public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::unique_lock lock(mu_);
        table_[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(value));
    }
    template <class T>
    std::shared_ptr<T> get() const {
        std::shared_lock lock(mu_);
        auto it = table_.find(std::type_index(typeid(T)));
        if (it == table_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

  private:
    mutable std::shared_mutex mu_;
    std::map<std::type_index, std::shared_ptr<void>> table_;
};

// The capture-bar switch: while active, one keep-alive thread checks the flag every tick and
// ends once it is off. The thread does nothing else.
class CaptureBar {
  public:
    explicit CaptureBar(std::chrono::milliseconds tick = std::chrono::milliseconds(250));
    void set_active(bool active);
    bool thread_running() const { return flags_->started.load(); }
    // Keep-alive threads started so far.
    std::uint64_t threads_started() const { return flags_->count.load(); }

  private:
    struct Flags {
        std::atomic<bool> active{false};
        std::atomic<bool> started{false};
        std::atomic<std::uint64_t> count{0};
    };
    std::chrono::milliseconds tick_;
    std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
};

struct Shell {
    Shell(boost::asio::any_io_executor executor, TokenKey& key,
          std::function<std::filesystem::path()> data_dir,
          std::unique_ptr<platform::Opener> opener);

    StateTable state;
    boost::asio::any_io_executor executor;  // carries the task commands
    std::function<std::filesystem::path()> data_dir;
    TokenKey& key;
    store::Secrets secrets;
    FileSaves saves;
    remotectl::RemoteControl remote;
    CaptureBar capture_bar;
    std::unique_ptr<platform::Opener> opener;
    // Set once at start-up by the window layer, before the first call.
    std::shared_ptr<AppHandle> app = std::make_shared<HeadlessApp>();
};

// Whether `path` is the data folder or inside it, compared component by component, with no
// ".." anywhere.
bool inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace quendra::lib
