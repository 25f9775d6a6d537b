/*
 * Runs the program's GTK shell: web views that show the built-in pages, the bridge those pages
 * call, the tray menu and the commands the window layer answers itself. `run` registers the
 * single-instance application, builds the core and then a Desktop; the first command line creates
 * the main window and the tray. A page's call arrives as a request on the ipc scheme, is checked
 * against the grants and goes to the builtin table or to the dispatcher in lib, and its Reply
 * finishes the request on the main thread. Other threads reach the windows by posting closures to
 * MainQueue, which Desktop closes before it destroys them. GtkAppHandle keeps a locked record of
 * live windows and page loads beside that, so a sender on another thread learns at once when its
 * page is gone.
 */
#include "desktop.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "autostart.hpp"
#include "bridge_script.hpp"
#include "config/context.hpp"
#include "core/json_in.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "host/host.hpp"
#include "lib/commands.hpp"
#include "lib/run.hpp"
#include "store/config_store.hpp"

namespace quendra::window {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kTarget = "ombrisa_lib";
// GApplication claims this id on the session bus, so it decides which starts count as the same
// program. With a different id, a second start would open its own windows instead of raising the
// running ones.
constexpr const char* kAppId = "org.ombrisa.desktop";

// WebKit's helper processes inherit every descriptor not marked close-on-exec, and the
// runtime's sockets are not: a connection held open by a web process would never end. Marks
// them all before the window layer makes WebKit start a web process.
void keep_descriptors_from_children() {
    // Errors end the walk quietly: where /proc cannot be read, the descriptors simply keep the
    // flags they have.
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        // Entries are named by descriptor number, so "17" gives 17. Numbers 0 to 2 are passed
        // over, which leaves the standard streams to the children.
        const int fd = std::atoi(it->path().filename().c_str());
        if (fd <= 2) continue;
        // Another thread may have closed the descriptor since the listing; F_GETFD then gives -1
        // and the entry is skipped. The old flags are kept and only the one bit is added.
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// A variable counts as set unless it is missing, empty or exactly "0"; "1" and "false" both switch
// the option on.
bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::string_view(v) != "0";
}

// Serves as the file's stem in write_tray_icon and as the icon name in build_tray. The two have to
// agree, because the indicator looks the file up by name.
constexpr const char* kTrayIconName = "quendra-tray";

// The program's built-in icon as an image (the caller owns it).
GdkPixbuf* icon_pixbuf() {
    // The bytes are wrapped, not copied, so the pixbuf goes on reading the array behind this
    // reference; that array has to outlive the pixbuf.
    const auto& rgba = lib::default_window_icon();
    GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
    // RGBA with 8 bits a channel and no padding between rows, hence a stride of four bytes times
    // the width.
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, lib::kIconSize,
                                                lib::kIconSize, lib::kIconSize * 4);
    // The pixbuf holds a reference of its own to the bytes; this drops the local one.
    g_bytes_unref(bytes);
    return icon;
}

// Writes the built-in icon as "quendra-tray.png" into the user's runtime folder for the tray
// (replaced whole, so a tray host never reads half a file); the folder, or none on failure.
std::optional<fs::path> write_tray_icon() {
    // GLib falls back to the user's cache folder when the session names no runtime folder, so
    // there is a path to try in either case.
    const fs::path folder = fs::path(g_get_user_runtime_dir()) / "quendra";
    std::error_code ec;
    // A folder that exists already is no error and leaves `ec` clear.
    fs::create_directories(folder, ec);
    GdkPixbuf* icon = ec ? nullptr : icon_pixbuf();
    if (!icon) return std::nullopt;
    const fs::path file = folder / (std::string(kTrayIconName) + ".png");
    // The part file lies in the same folder as the final one, so the rename stays within one file
    // system and swaps the icon in a single step.
    const fs::path part = folder / (std::string(kTrayIconName) + ".png.part");
    GError* error = nullptr;
    bool ok = gdk_pixbuf_save(icon, part.c_str(), "png", &error, nullptr);
    g_object_unref(icon);
    if (ok) {
        fs::rename(part, file, ec);
        ok = !ec;
    }
    if (!ok) {
        // Two failures share this message: `error` is set when writing the PNG failed, otherwise
        // `ec` holds the reason the rename failed.
        kestrum::log::warn(kTarget, "Symbol der Statusleiste nicht geschrieben",
                           {{"error", error ? std::string(error->message) : ec.message()}});
        if (error) g_error_free(error);
        // Reuses `ec`, which is why the removal has to come after its text was logged.
        fs::remove(part, ec);
        return std::nullopt;
    }
    return folder;
}

// Work for the main thread, run in the order it was posted from any thread. Once closed
// (the loop has ended) nothing more is accepted.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
  public:
    // Appends the work and adds one idle source to the default main context unless a drain is
    // pending already: ten posts before the loop turns cost one source. False means the queue is
    // closed and the work will not run. The object must be owned by a shared_ptr, since
    // shared_from_this is used.
    bool post(std::function<void()> work) {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        queue_.push_back(std::move(work));
        if (!scheduled_) {
            scheduled_ = true;
            // Runs at default priority, so posted work takes its turn among ordinary events
            // instead of waiting for an idle loop. The shared_ptr on the heap keeps the queue
            // alive until GLib drops the source and calls the deleter, even if Desktop has gone by
            // then.
            g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain,
                            new std::shared_ptr<MainQueue>(shared_from_this()),
                            [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
        }
        return true;
    }
    // Work still waiting is dropped, not run. The closures are destroyed with the lock held, so
    // the destructor of something they capture must not post to this queue.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        queue_.clear();
    }

  private:
    // Takes the whole queue in one swap and runs it without the lock, so work may itself post.
    // Clearing scheduled_ under the same lock makes such a post add a new source, and its work
    // runs in a later turn instead of extending this batch.
    static gboolean drain(gpointer data) {
        auto& self = **static_cast<std::shared_ptr<MainQueue>*>(data);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(self.mu_);
            batch.swap(self.queue_);
            self.scheduled_ = false;
        }
        for (auto& work : batch) work();
        // One source serves one drain. GLib deletes the shared_ptr behind `data` after this
        // return, so `self` stays valid to the end of the batch.
        return G_SOURCE_REMOVE;
    }

    // Guards the three fields below.
    std::mutex mu_;
    std::deque<std::function<void()>> queue_;
    // True from the post that adds the idle source until drain takes the batch.
    bool scheduled_ = false;
    bool closed_ = false;
};

class Desktop;

// The tray menu's "open" and "quit" entries as set_tray_labels sees them.
class TrayEntry : public lib::MenuItem {
  public:
    // Takes a reference of its own on the widget, so the pointer stays usable even if the menu
    // lets go of the item first.
    TrayEntry(GtkWidget* item, std::shared_ptr<MainQueue> queue)
        : item_(GTK_MENU_ITEM(g_object_ref(item))), queue_(std::move(queue)) {}
    ~TrayEntry() override {
        // The last reference may go on another thread; the widget is released on the main one.
        auto* item = item_;
        if (!queue_->post([item] { g_object_unref(item); })) return;
    }
    // On the main thread the label changes at once. Elsewhere the change is posted, and the result
    // says only that the queue took it, not that the label has changed yet.
    bool set_text(const std::string& text) override {
        auto* item = item_;
        if (g_main_context_is_owner(g_main_context_default())) {
            gtk_menu_item_set_label(item, text.c_str());
            return true;
        }
        // The posted work carries its own reference, because this entry may be destroyed before
        // the work runs.
        g_object_ref(item);
        return queue_->post([item, text] {
            gtk_menu_item_set_label(item, text.c_str());
            g_object_unref(item);
        });
    }

  private:
    GtkMenuItem* item_;
    std::shared_ptr<MainQueue> queue_;
};

// One web-view window.
struct View {
    // Also the key in Desktop::views_ and the name by which grants and handle know the window.
    std::string label;
    // Not owned: GTK keeps a top-level window until it is destroyed, and the destroy handler from
    // create_view then removes this View.
    GtkWidget* window = nullptr;
    // A child of `window`, and valid no longer than it.
    WebKitWebView* view = nullptr;
};

// The handle the commands use; it reaches the windows only through the main queue, and knows
// which windows are alive from any thread.
class GtkAppHandle : public lib::AppHandle {
  public:
    // Called from Desktop's initializer list, before that object is complete, so the pointer may
    // be stored here but not followed.
    GtkAppHandle(std::shared_ptr<MainQueue> queue, Desktop* desktop)
        : queue_(std::move(queue)), desktop_(desktop) {}

    bool send_channel(const std::string& window, std::uint32_t channel,
                      std::string message) override;
    void emit_all(const std::string& event, std::string payload) override;
    bool emit_to(const std::string& window, const std::string& event, std::string payload) override;
    void exit(int status) override;
    void ink_window(std::optional<remotectl::ScreenRect> place,
                    std::function<void(std::expected<bool, std::string>)> done) override;

    // create_view marks a window live and its destroy handler marks it gone. Going live starts an
    // empty page record with load 0, so no channel from an earlier window of the same label
    // carries over.
    void set_live(const std::string& label, bool live) {
        std::lock_guard lock(mu_);
        if (live) {
            live_.insert(label);
            pages_[label] = Page{};
        } else {
            live_.erase(label);
            pages_.erase(label);
        }
    }
    // The answer may be out of date by the time posted work runs; emit_to therefore looks the
    // window up again on the main thread.
    bool is_live(const std::string& label) {
        std::lock_guard lock(mu_);
        return live_.contains(label);
    }

    // A new document in the window's view (or its web process ended): the channels of the
    // page before are gone for good.
    void new_load(const std::string& label) {
        // A label without a record is ignored: its window has been destroyed.
        std::lock_guard lock(mu_);
        auto it = pages_.find(label);
        if (it == pages_.end()) return;
        // The counter is shared by the views. A message bound to load 7 therefore cannot match a
        // later page with load 8, not even in a new window of the same label.
        it->second.load = ++loads_;
        it->second.channels.clear();
    }

    // The page numbers its channels from 1 on every load; the commands get ids of the shell's
    // own instead, tied to the load the call came from, in place of each "__CHANNEL__:<n>".
    std::string bind_channels(const std::string& label, std::string args);

  private:
    // What a shell channel id resolves to on the sending thread; the load is compared once more on
    // the main thread before delivery.
    struct Bound {
        std::uint64_t load = 0;
        std::uint32_t page_channel = 0;
    };
    struct Page {
        std::uint64_t load = 0;                           // 0 until the first document commits
        std::map<std::uint32_t, std::uint32_t> channels;  // the shell's id -> the page's
    };
    // The load and page channel behind a shell channel id, if its load is still current.
    std::optional<Bound> bound(const std::string& label, std::uint32_t channel) {
        // Load and page channel are read under one lock, so they belong to the same document. An
        // unknown window and an id from a replaced page both give none.
        std::lock_guard lock(mu_);
        auto page = pages_.find(label);
        if (page == pages_.end()) return std::nullopt;
        auto it = page->second.channels.find(channel);
        if (it == page->second.channels.end()) return std::nullopt;
        return Bound{page->second.load, it->second};
    }
    // The second half of the check in send_channel: the page may have changed between the post and
    // the run.
    bool is_current(const std::string& label, std::uint64_t load) {
        std::lock_guard lock(mu_);
        auto page = pages_.find(label);
        return page != pages_.end() && page->second.load == load;
    }

    std::shared_ptr<MainQueue> queue_;
    Desktop* desktop_;  // touched on the main thread only
    // Guards the window and page records and both counters below.
    std::mutex mu_;
    std::set<std::string> live_;
    std::map<std::string, Page> pages_;
    std::uint64_t loads_ = 0;         // every load of every view has its own number
    std::uint32_t next_channel_ = 0;  // the last shell channel id handed out
};

// Owns the windows, the web context and the tray indicator. Apart from the queue and the handle,
// which other threads share, its state belongs to the main thread and needs no lock.
class Desktop {
  public:
    Desktop(GtkApplication* app, lib::Core& core, Options options, bool background)
        : app_(app),
          core_(core),
          shell_(core.shell()),
          options_(std::move(options)),
          background_(background),
          automation_(env_set("QUENDRA_TEST_AUTOMATION")),
          queue_(std::make_shared<MainQueue>()),
          handle_(std::make_shared<GtkAppHandle>(queue_, this)) {
        // Gives the commands their way to the windows. The handle follows its Desktop pointer
        // solely inside queued work, which a closed queue no longer runs, so a late call cannot
        // reach a destroyed Desktop. The handle's initializer needs queue_ ready, so queue_ must
        // stay declared before handle_.
        shell_.app = handle_;
    }

    ~Desktop() {
        // Calls still running on the runtime find the windows gone: the handle's queue takes
        // nothing more.
        queue_->close();
        // The windows' destroy handlers still find this object.
        std::vector<GtkWidget*> windows;
        // The window pointers are copied out first: a window's destroy handler erases its entry
        // from views_, which would invalidate the iterator of a loop that destroys as it goes.
        for (auto& [label, view] : views_) windows.push_back(view.window);
        for (GtkWidget* w : windows) gtk_widget_destroy(w);
        if (indicator_) g_object_unref(indicator_);
        // Released after the windows, whose views were created in this context.
        if (context_) g_object_unref(context_);
    }

    int exit_status() const { return exit_status_; }
    MainQueue& queue() { return *queue_; }

    // The single-instance entry: the first call sets everything up, later ones (another start
    // of the program) show the main window.
    void on_command_line() {
        // A later start raises the window even if it was hidden to the tray or the first start ran
        // in the background.
        if (set_up_) {
            show_main_window();
            return;
        }
        set_up_ = true;
        setup();
    }

    // Does nothing before setup has created the window.
    void show_main_window() {
        auto it = views_.find("main");
        if (it == views_.end()) return;
        GtkWindow* w = GTK_WINDOW(it->second.window);
        // Three states need three steps: show for a window hidden to the tray, deiconify for a
        // minimized one, present for one that lies behind others.
        gtk_widget_show(GTK_WIDGET(w));
        gtk_window_deiconify(w);
        gtk_window_present(w);
    }

    // A close request for a window: the main window follows its close rule, any other one
    // is destroyed.
    void close_window(const std::string& label) {
        if (label == "main") {
            on_close_request();
        } else if (View* v = find(label)) {
            // The destroy handler erases the View during this call, so `v` must not be used
            // afterwards.
            gtk_widget_destroy(v->window);
        }
    }

    // Starts the quit path on the runtime.
    void quit() {
        // The task may outlive this object; it takes what it needs along.
        boost::asio::post(shell_.executor,
                          [quit = options_.hosting.quit, &shell = shell_] { quit(shell); });
    }

    // Main thread only. The status is stored before the loop is told to stop, because `run` reads
    // it through exit_status() once g_application_run has returned.
    void exit_now(int status) {
        exit_status_ = status;
        g_application_quit(G_APPLICATION(app_));
    }

    // The pointer leads into a std::map, so it stays valid while other windows come and go, and
    // ends with its own window.
    View* find(const std::string& label) {
        auto it = views_.find(label);
        return it == views_.end() ? nullptr : &it->second;
    }

    // Maps a request's web view back to its window by comparing pointers; null when the view
    // belongs to no window in views_.
    const View* view_of(WebKitWebView* v) const {
        for (const auto& [label, view] : views_) {
            if (view.view == v) return &view;
        }
        return nullptr;
    }

    std::vector<View*> all_views() {
        std::vector<View*> out;
        for (auto& [label, view] : views_) out.push_back(&view);
        return out;
    }

    void ink_window(std::optional<remotectl::ScreenRect> place,
                    const std::function<void(std::expected<bool, std::string>)>& done);

  private:
    void setup();
    void setup_context();
    View& create_view(const std::string& label, const std::string& page, bool transparent);
    void connect_load_events(WebKitWebView* web, const std::string& label);
    gboolean decide_policy(const std::string& label, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type);
    void build_tray();
    gboolean on_close_request();

    // A window that the user cannot resize takes its content's requested size, so the view
    // asks for the target's size.
    static void place(const View& v, const remotectl::ScreenRect& r) {
        // The target is taken as device pixels while GTK counts in scaled units. At scale 2, left
        // 200, top 100, width 1921 and height 1 become a move to 100,50 and a size of 960 by 1.
        const int scale = std::max(1, gtk_widget_get_scale_factor(v.window));
        gtk_window_move(GTK_WINDOW(v.window), r.left / scale, r.top / scale);
        // The inner max catches a zero or negative size, the outer one a small size that the
        // division rounded down to 0.
        const int w = std::max(std::max(r.width, 1) / scale, 1);
        const int h = std::max(std::max(r.height, 1) / scale, 1);
        gtk_widget_set_size_request(GTK_WIDGET(v.view), w, h);
        gtk_window_resize(GTK_WINDOW(v.window), w, h);
    }

    // The ipc scheme: one call of a page.
    static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self) {
        // `self` is the Desktop that setup_context passed when it registered the scheme.
        static_cast<Desktop*>(self)->handle_ipc(request);
    }
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
        static_cast<Desktop*>(self)->serve_asset(request);
    }
    void handle_ipc(WebKitURISchemeRequest* request);
    void serve_asset(WebKitURISchemeRequest* request);
    void builtin(const std::string& label, const std::string& command, const json& args,
                 const std::vector<const lib::GrantEntry*>& entries, lib::Reply reply);

    GtkApplication* app_;
    lib::Core& core_;
    lib::Shell& shell_;
    Options options_;
    // True leaves the main window hidden after setup; its page loads all the same.
    bool background_;
    // Read once at construction, since the context and the views must agree on it.
    bool automation_;
    std::shared_ptr<MainQueue> queue_;
    std::shared_ptr<GtkAppHandle> handle_;
    // Owned, and null until setup_context has run.
    WebKitWebContext* context_ = nullptr;
    // Touched on the main thread alone. create_view adds entries and the windows' destroy handlers
    // remove them; no other code should erase one.
    std::map<std::string, View> views_;
    // Owned, and null until build_tray has run.
    AppIndicator* indicator_ = nullptr;
    bool set_up_ = false;
    int exit_status_ = 0;
};

// ---- The handle

// Messages and events go only to a view that shows the shell's own page.
void deliver(const View& v, const std::string& script) {
    // The address is read at the moment of delivery, so a view that has navigated since the post
    // is left out. The slash after the origin keeps a longer origin that merely begins the same
    // from matching.
    const char* uri = webkit_web_view_get_uri(v.view);
    if (!uri || !std::string_view(uri).starts_with(std::string(kAssetOrigin) + "/")) return;
    // The length of -1 stands for a null-terminated script. With no callback given, an exception
    // inside the page is not reported back.
    webkit_web_view_evaluate_javascript(v.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

// A message for a channel of a page that has since been replaced (or whose web process
// ended) fails, so its sender stops.
bool GtkAppHandle::send_channel(const std::string& window, std::uint32_t channel,
                                std::string message) {
    // Resolved on the sender's thread, so a stale channel fails at once. True means the message
    // was queued, not that the page has it.
    const auto to = bound(window, channel);
    if (!to) return false;
    auto* d = desktop_;
    auto self = this;
    // Both raw pointers stay good for as long as this can run: Desktop closes the queue before it,
    // or the handle it owns, goes away.
    return queue_->post([d, self, window, to = *to, message = std::move(message)] {
        View* v = d->find(window);
        if (!v || !self->is_current(window, to.load)) return;
        // `message` is spliced in as JavaScript source and therefore has to be JSON text. The
        // guard in front makes the script a no-op in a document that has no bridge object yet.
        const std::string script = "window.__QUENDRA__&&window.__QUENDRA__.__channel(" +
                                   std::to_string(to.page_channel) + "," + message + ")";
        deliver(*v, script);
    });
}

std::string GtkAppHandle::bind_channels(const std::string& label, std::string args) {
    constexpr std::string_view kPrefix = "__CHANNEL__:";
    // Arguments that name no channel skip both the lock and the walk.
    if (args.find(kPrefix) == std::string::npos) return args;
    std::lock_guard lock(mu_);
    auto page = pages_.find(label);
    // Without a record of the page there is nothing to bind to, so the text stays as it is.
    if (page == pages_.end()) return args;
    // Walks the JSON text's string literals; only a literal that is exactly a channel handle
    // is rewritten, everything else stays byte for byte.
    std::string out;
    out.reserve(args.size());
    // Example: with next_channel_ at 6, the arguments {"onData":"__CHANNEL__:1"} become
    // {"onData":"__CHANNEL__:7"}, and the page's record maps 7 to 1. send_channel later turns 7
    // back into 1 for the script.
    std::size_t i = 0;
    while (i < args.size()) {
        if (args[i] != '"') {
            out += args[i++];
            continue;
        }
        // `end` runs to the closing quote. A backslash takes the following byte along, so an
        // escaped quote does not end the literal.
        std::size_t end = i + 1;
        while (end < args.size() && args[end] != '"') end += args[end] == '\\' ? 2 : 1;
        // No closing quote was found, perhaps because a last backslash stepped past the end. The
        // rest is copied unchanged and the walk stops.
        if (end >= args.size()) {
            out.append(args, i);
            break;
        }
        // A view into `args` without the quotes, still escaped; it holds because `args` is not
        // changed during the walk.
        const std::string_view text(args.data() + i + 1, end - i - 1);
        std::uint32_t page_channel = 0;
        // Ten digits are the length of 4294967295, the largest 32-bit number. The limit also keeps
        // std::stoull below from overflowing.
        bool handle = text.starts_with(kPrefix) && text.size() > kPrefix.size() &&
                      text.size() - kPrefix.size() <= 10;
        // The min keeps substr from throwing for a literal shorter than the prefix; the remainder
        // is then empty and `handle` is false already.
        for (char c : text.substr(std::min(text.size(), kPrefix.size()))) {
            handle = handle && c >= '0' && c <= '9';
        }
        if (handle) {
            const std::uint64_t n = std::stoull(std::string(text.substr(kPrefix.size())));
            // Ten digits can still be too many: 4294967296 fails here. So does 0, as the page
            // counts from 1. Such a literal is copied like other text.
            handle = n > 0 && n <= UINT32_MAX;
            page_channel = static_cast<std::uint32_t>(n);
        }
        if (!handle) {
            // The length takes in both quotes.
            out.append(args, i, end + 1 - i);
        } else {
            // Ids are counted across the windows, so two pages that both use channel 1 get
            // different ones. When the counter wraps, 0 is skipped.
            if (++next_channel_ == 0) ++next_channel_;
            // A page channel named twice in one call gets two ids that lead to the same channel.
            page->second.channels[next_channel_] = page_channel;
            out += "\"" + std::string(kPrefix) + std::to_string(next_channel_) + "\"";
        }
        i = end + 1;
    }
    return out;
}

namespace {
// The event name is dumped as JSON and so arrives quoted and escaped, while the payload must be
// JSON text already. Event "tick" with an empty payload ends in __event("tick",null).
std::string event_script(const std::string& event, const std::string& payload) {
    return "window.__QUENDRA__&&window.__QUENDRA__.__event(" + json(event).dump() + "," +
           (payload.empty() ? std::string("null") : payload) + ")";
}
}  // namespace

void GtkAppHandle::emit_all(const std::string& event, std::string payload) {
    auto* d = desktop_;
    // The script is built once, on the caller's thread. Which windows get it is decided when the
    // work runs, so one opened in between is included.
    queue_->post([d, script = event_script(event, payload)] {
        for (View* v : d->all_views()) {
            deliver(*v, script);
        }
    });
}

bool GtkAppHandle::emit_to(const std::string& window, const std::string& event,
                           std::string payload) {
    // An unknown label fails right away. After that, true says only that the event was queued; a
    // window closed in the meantime is passed over.
    if (!is_live(window)) return false;
    auto* d = desktop_;
    return queue_->post([d, window, script = event_script(event, payload)] {
        if (View* v = d->find(window)) {
            deliver(*v, script);
        }
    });
}

void GtkAppHandle::exit(int status) {
    auto* d = desktop_;
    // A closed queue means the loop has ended and exit_now would not run, so the process ends
    // here, without destructors or atexit handlers.
    if (!queue_->post([d, status] { d->exit_now(status); })) std::_Exit(status);
}

void GtkAppHandle::ink_window(std::optional<remotectl::ScreenRect> place,
                              std::function<void(std::expected<bool, std::string>)> done) {
    auto* d = desktop_;
    // `done` is called from the queued work, hence on the main thread and after this function may
    // have returned.
    queue_->post([d, place, done = std::move(done)] { d->ink_window(place, done); });
}

// ---- Windows

void Desktop::setup_context() {
    context_ = webkit_web_context_new();
    auto* security = webkit_web_context_get_security_manager(context_);
    // The asset pages call the ipc scheme with fetch, which crosses origins: without the CORS
    // registration WebKit would refuse it. Registered as secure, the schemes do not count as
    // insecure content. The copy into a string supplies the terminating null a string_view does
    // not promise.
    for (std::string_view scheme : {kAssetScheme, kIpcScheme}) {
        const std::string s(scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
    }
    // The handlers keep `this` with no destroy notify, so Desktop must outlive the views that can
    // send requests; its destructor destroys the windows first.
    webkit_web_context_register_uri_scheme(context_, std::string(kAssetScheme).c_str(),
                                           &Desktop::on_asset_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context_, std::string(kIpcScheme).c_str(),
                                           &Desktop::on_ipc_request, this, nullptr);
    if (automation_) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(
            context_, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                auto* info = webkit_application_info_new();
                webkit_application_info_set_name(info, "Quendra");
                webkit_application_info_set_version(info, 1, 0, 2);
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                // Connected here because the session object does not exist until automation
                // starts.
                g_signal_connect(
                    session, "create-web-view",
                    G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                        // The session is given the existing main window instead of a new one.
                        // WebKit asks for a view that was created as controlled by automation,
                        // which create_view sees to.
                        View* v = static_cast<Desktop*>(self)->find("main");
                        return v ? v->view : nullptr;
                    }),
                    self);
            }),
            this);
    }
}

// Builds window and view, records them and starts loading; showing the window is left to the
// caller. The label must not be in use, or the entry of a live window would be overwritten. The
// reference returned leads into views_ and ends with the window.
View& Desktop::create_view(const std::string& label, const std::string& page, bool transparent) {
    auto* content = webkit_user_content_manager_new();
    // Limits the bridge to pages of the asset origin: a document from elsewhere does not get the
    // script.
    const std::string allow = std::string(kAssetOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    // Dumped as JSON, the label becomes a quoted and escaped JavaScript string literal.
    const std::string script = bridge_script(json(label).dump());
    auto* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    // These properties can be set at construction only, hence g_object_new with the three
    // together.
    auto* web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                             "user-content-manager", content,
                                             "is-controlled-by-automation", automation_, nullptr));
    // The view holds its own reference to the manager.
    g_object_unref(content);
    if (transparent) {
        // Alpha 0 lets whatever lies behind the view show through. The window has to allow that as
        // well, which ink_window arranges with the RGBA visual.
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(web, &clear);
    }

    GtkWidget* window = gtk_application_window_new(app_);
    // The container takes over the new view's floating reference, so destroying the window
    // releases the view too.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web));
    gtk_widget_show(GTK_WIDGET(web));

    // Recorded and marked live before the load begins, so that the first commit and the page's
    // first call find their window.
    View& v = views_[label];
    v = View{label, window, web};
    handle_->set_live(label, true);
    // Holds its own copy of the label, because the handler erases the View and the label inside
    // it. The closure's notify frees it.
    struct Gone {
        Desktop* d;
        std::string label;
    };
    g_signal_connect_data(
        window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto* g = static_cast<Gone*>(data);
            g->d->handle_->set_live(g->label, false);
            g->d->views_.erase(g->label);
        }),
        new Gone{this, label}, [](gpointer data, GClosure*) { delete static_cast<Gone*>(data); },
        GConnectFlags(0));
    connect_load_events(web, label);

    const std::string uri = std::string(kAssetOrigin) + "/" + page;
    // Starting a load may start a web process. Marking directly before it covers the sockets
    // opened since the last time.
    keep_descriptors_from_children();
    webkit_web_view_load_uri(web, uri.c_str());
    return v;
}

// Each committed document and each end of the web process starts a new load of the view;
// a web process that crashed is replaced by loading the page again.
void Desktop::connect_load_events(WebKitWebView* web, const std::string& label) {
    // Each handler below gets its own Ctx, since each closure deletes the one it was given.
    struct Ctx {
        Desktop* d;
        std::string label;
    };
    auto free_ctx = [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); };
    g_signal_connect_data(web, "load-changed",
                          G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                              auto* c = static_cast<Ctx*>(data);
                              // The commit is the point at which the new document replaces the old
                              // one. In the earlier stages of a load the old page is still there
                              // and its channels go on working.
                              if (event == WEBKIT_LOAD_COMMITTED) c->d->handle_->new_load(c->label);
                          }),
                          new Ctx{this, label}, free_ctx, GConnectFlags(0));
    g_signal_connect_data(
        web, "web-process-terminated",
        G_CALLBACK(
            +[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
                auto* c = static_cast<Ctx*>(data);
                // Comes before the reload, so that senders bound to the ended page are refused
                // from this point on.
                c->d->handle_->new_load(c->label);
                kestrum::log::warn(kTarget, "Die Seite des Fensters wurde beendet",
                                   {{"window", c->label}, {"reason", static_cast<int>(reason)}});
                // An end requested through the API is deliberate and is not undone by a reload.
                if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
                    // The reload brings up a new web process, so descriptors opened since the last
                    // marking are covered first.
                    keep_descriptors_from_children();
                    webkit_web_view_reload(view);
                }
            }),
        new Ctx{this, label}, free_ctx, GConnectFlags(0));
    g_signal_connect_data(web, "decide-policy",
                          G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                              auto* c = static_cast<Ctx*>(data);
                              return c->d->decide_policy(c->label, decision, type);
                          }),
                          new Ctx{this, label}, free_ctx, GConnectFlags(0));
}

// The views show only the shell's own pages. A web or mail link the user follows (in place
// or in a new window) goes to the system's opener instead; every other navigation is refused.
gboolean Desktop::decide_policy(const std::string& label, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type) {
    // FALSE leaves the decision on a response to WebKit's default. It must come first, because a
    // response decision is not of the type the cast below requires.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw ? raw : "";
    // Staying in the view is possible for an in-place navigation alone; a request for a new window
    // is turned down below even when it names an own page.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (uri.starts_with(std::string(kAssetOrigin) + "/") || uri == "about:blank" ||
         uri == "about:srcdoc")) {
        // TRUE tells WebKit that the decision has been made here.
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Refused before the link is looked at further: whatever the opener does, the view stays on
    // its page.
    webkit_policy_decision_ignore(decision);
    // A navigation that a script starts without a click or another user gesture is not opened
    // outside either, just logged.
    const bool followed = webkit_navigation_action_get_navigation_type(action) ==
                              WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                          webkit_navigation_action_is_user_gesture(action);
    if (followed &&
        (uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:"))) {
        // The link comes from the view's own page (it never shows another), so it is let
        // through as the page's own call to the opener would be.
        const std::string page = std::string(kAssetOrigin) + "/";
        const lib::Caller caller{label, label, true, page};
        // The grants may be absent, in which case nothing is admitted. builtin dereferences them,
        // so it must not be reached without an admission.
        lib::Admission admitted = options_.grants
                                      ? options_.grants->admit(caller, "plugin:opener|open_url")
                                      : lib::Admission(std::unexpected("Keine Befehle erlaubt"));
        if (!admitted) {
            kestrum::log::warn(kTarget, "Adresse nicht geöffnet",
                               {{"url", uri}, {"error", admitted.error()}});
            return TRUE;
        }
        // No page waits for this answer, so the reply merely logs a failure. Going through builtin
        // applies the same check of the address as a page's own call.
        builtin(label, "plugin:opener|open_url", json{{"url", uri}}, *admitted,
                lib::Reply([uri](lib::Answer a) {
                    if (!a.ok) {
                        kestrum::log::warn(kTarget, "Adresse nicht geöffnet",
                                           {{"url", uri}, {"error", a.body}});
                    }
                }));
    } else {
        kestrum::log::info(kTarget, "Navigation abgelehnt", {{"url", uri}});
    }
    return TRUE;
}

void Desktop::setup() {
    // The context has to exist before create_view, which builds its views in it.
    setup_context();
    // Every window that sets no icon of its own shows the program's.
    if (GdkPixbuf* icon = icon_pixbuf()) {
        // Set ahead of the first window; GTK keeps its own reference to the icon.
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }

    View& main = create_view("main", "index.html", false);
    GtkWindow* w = GTK_WINDOW(main.window);
    gtk_window_set_title(w, "Quendra");
    gtk_window_set_default_size(w, 1180, 760);
    // Only the two minimum fields are filled in, and the hint flag tells GTK to read no others.
    GdkGeometry min{};
    min.min_width = 760;
    min.min_height = 480;
    gtk_window_set_geometry_hints(w, nullptr, &min, GDK_HINT_MIN_SIZE);
    // The handler returns TRUE, which stops GTK from destroying the window when the user closes
    // it.
    g_signal_connect(main.window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         return static_cast<Desktop*>(self)->on_close_request();
                     }),
                     this);
    // The page has begun to load by now, so a background start has it ready when the tray entry
    // shows the window.
    if (!background_) gtk_widget_show(main.window);

    build_tray();

    // The hosts marked for autostart were started with the core already.
    if (!core_.hosts_autostart()) {
        kestrum::log::info(kTarget, "Server-Autostart ist in den Einstellungen abgeschaltet");
    }

    // A target for the annotation window, for tests only: nothing else ever sets one.
    if (const char* t = std::getenv("QUENDRA_TEST_INK_TARGET")) {
        remotectl::ScreenRect r;
        // All four numbers are needed: "10,20,300,200" sets left 10, top 20, width 300 and height
        // 200, while "10,20" changes nothing.
        if (std::sscanf(t, "%d,%d,%d,%d", &r.left, &r.top, &r.width, &r.height) == 4) {
            // Held to the end of the block, so that the target is assigned as a whole under its
            // lock.
            auto lock = shell_.remote.lock_state();
            shell_.remote.target() = r;
        }
    }
}

void Desktop::build_tray() {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label("Quendra öffnen");
    GtkWidget* separator = gtk_separator_menu_item_new();
    GtkWidget* quit = gtk_menu_item_new_with_label("Beenden");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), separator);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                         static_cast<Desktop*>(self)->show_main_window();
                     }),
                     this);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                         static_cast<Desktop*>(self)->quit();
                     }),
                     this);
    // GTK 3 creates menu items hidden; without this the tray menu would come up empty.
    gtk_widget_show_all(menu);

    // The labels can be changed from other threads, so both entries are put in place under the
    // lock that TrayItems carries.
    if (auto items = shell_.state.get<lib::TrayItems>()) {
        std::lock_guard lock(items->mu);
        items->open = std::make_shared<TrayEntry>(open, queue_);
        items->quit = std::make_shared<TrayEntry>(quit, queue_);
    }

    // Without a tray host the indicator falls back to nothing visible; the program runs on.
    indicator_ = app_indicator_new("main", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // The indicator takes its icon by name from a folder: the built-in icon is written there.
    if (auto folder = write_tray_icon()) {
        // The folder is set before the name, so that the name is looked up where the file was
        // written.
        app_indicator_set_icon_theme_path(indicator_, folder->c_str());
        app_indicator_set_icon_full(indicator_, kTrayIconName, "Quendra");
    }
    app_indicator_set_title(indicator_, "Quendra");
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // An indicator starts out passive, which means hidden, and appears once it is active.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

// Decides between hiding and quitting. A running server keeps the program in the tray whatever the
// setting says. With none running and minimize_to_tray false, the quit path starts. Without a
// config store the window is hidden.
gboolean Desktop::on_close_request() {
    bool running = options_.hosting.any_running(shell_);
    bool to_tray = true;
    if (auto store = shell_.state.get<store::ConfigStore>()) {
        // Asked for at each close request, so a changed setting counts without a restart.
        to_tray = store->load().config.minimize_to_tray;
    }
    if (running || to_tray) {
        if (View* v = find("main")) gtk_widget_hide(v->window);
    } else {
        quit();
    }
    return TRUE;  // the main window is never closed
}

// Brings the annotation window in line with the target: no target destroys it, an existing window
// is moved, otherwise one is created. `done` gets whether the window is open afterwards.
void Desktop::ink_window(std::optional<remotectl::ScreenRect> target,
                         const std::function<void(std::expected<bool, std::string>)>& done) {
    View* existing = find("ink");
    if (!target) {
        // Already closed is no error: `done` is called with false either way.
        if (existing) gtk_widget_destroy(existing->window);
        done(false);
        return;
    }
    if (existing) {
        place(*existing, *target);
        done(true);
        return;
    }
    View& ink = create_view("ink", "ink.html", true);
    // The properties from here on are set before the window is shown: the visual can be chosen
    // only until the window is realized, and the window manager reads the hints when it appears.
    GtkWindow* w = GTK_WINDOW(ink.window);
    gtk_window_set_title(w, "Quendra – Markierungen");
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_keep_below(w, FALSE);
    gtk_window_set_resizable(w, FALSE);
    // Together with the next call this leaves the keyboard with the window the user is working in.
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_widget_set_app_paintable(ink.window, TRUE);
    // Null on a screen without such a visual; the window then keeps its default one, which has no
    // alpha.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(ink.window))) {
        gtk_widget_set_visual(ink.window, rgba);
    }
    // Clicks and pointer movement pass through to the windows below.
    cairo_region_t* none = cairo_region_create();
    // An empty region differs from a null one: null would remove the shape and let the whole
    // window take input again.
    gtk_widget_input_shape_combine_region(ink.window, none);
    cairo_region_destroy(none);
    // Placed before it is shown, so it does not first appear at a default position.
    place(ink, *target);
    gtk_widget_show(ink.window);
    done(true);
}

// ---- The bridge

std::string header_value(SoupMessageHeaders* headers, const char* name) {
    // Missing headers, a missing entry and an empty value look the same to the caller, which
    // treats them as nothing stated.
    if (!headers) return {};
    const char* v = soup_message_headers_get_one(headers, name);
    return v ? std::string(v) : std::string();
}

// Main thread only, and once for a request. The body is copied into GBytes, so the string may go
// when this returns although WebKit reads the stream later.
void finish(WebKitURISchemeRequest* request, int status, std::string_view type, std::string body) {
    auto* bytes = g_bytes_new(body.data(), body.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string origin(kAssetOrigin);
    // The pages and the ipc scheme have different origins, so the page could not read the answer
    // without these headers.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
    // An answer belongs to one call and must not be served again from a cache.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes over the headers, which is why they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// The whole body of a call, or the read error's text: a call is never run on part of its body.
std::expected<std::string, std::string> read_body(WebKitURISchemeRequest* request) {
    std::string out;
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    // A request without a body stream is a valid call with an empty body.
    if (!in) return out;
    char buf[65536];
    GError* error = nullptr;
    for (;;) {
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, &error);
        // 0 is the end of the stream and a negative count a failure; `error` tells them apart
        // after the loop.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    // The stream was handed over with its reference, so it is released here, on success and on
    // failure alike.
    g_object_unref(in);
    if (error) {
        std::string text = error->message ? error->message : "";
        g_error_free(error);
        return std::unexpected(std::move(text));
    }
    return out;
}

void Desktop::serve_asset(WebKitURISchemeRequest* request) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    // The bare origin stands for the main page. Other paths keep their leading slash for the
    // lookup.
    if (path.empty() || path == "/") path = "/index.html";
    // Without an asset source each path counts as not found.
    auto asset = options_.assets ? options_.assets->get(path) : std::nullopt;
    if (!asset) {
        GError* error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
        // The page sees a failed load, not an answer with status 404.
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    auto* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    // Only an asset that carries a policy gets the header. The response takes over the header
    // table.
    if (asset->policy) {
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", asset->policy->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void Desktop::handle_ipc(WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A JSON content type sent across origins makes WebKit ask in advance what is permitted. That
    // question runs no command, so it is answered before caller and grants are looked at.
    if (method && std::string_view(method) == "OPTIONS") {
        finish(request, 204, "text/plain", "");
        return;
    }
    const View* from = view_of(webkit_uri_scheme_request_get_web_view(request));
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const std::string origin = header_value(headers, "Origin");
    // Checked on every request: the call is the shell's own content only when the frame that
    // sent it has our origin and the view shows our page. Any other caller is known by its
    // page's address, or by its frame's origin when that differs from the page's.
    bool own = false;
    // Starts as the frame's origin and gives way to the page's address only where the two belong
    // together. A foreign frame inside an own page is thus judged by its own origin.
    std::string url = origin;
    if (from) {
        const char* uri = webkit_web_view_get_uri(from->view);
        const std::string_view page = uri ? uri : "";
        // Both halves are needed: the origin speaks for the frame that sent the call, the address
        // for the page the view shows. The slash rules out an origin that merely begins the same.
        own = origin == kAssetOrigin && page.starts_with(std::string(kAssetOrigin) + "/");
        if (own || (!origin.empty() && page.starts_with(origin + "/"))) url = page;
    }
    // The bridge encodes the command for the address: "/plugin%3Aevent%7Cemit" becomes
    // "plugin:event|emit" once decoded and freed of its slash. A broken escape gives null and so
    // an empty name.
    char* unescaped = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
    std::string command = unescaped ? unescaped : "";
    g_free(unescaped);
    if (command.starts_with('/')) command.erase(0, 1);
    // A copy, because a call that closes its own window erases the View behind `from`. With no
    // known window the label is empty.
    const std::string label = from ? from->label : std::string();

    // The answer may come long after this handler has returned, so the request gets a reference
    // that `done` gives back.
    auto* req = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    auto queue = queue_;
    lib::Reply reply([req, queue](lib::Answer a) {
        auto done = [req, a = std::move(a)] {
            // The status picks the page's outcome: 200 resolves the promise and 400 rejects it
            // with the JSON value. A raw answer reaches the page as an ArrayBuffer because of its
            // content type.
            finish(req, a.ok ? 200 : 400, a.raw ? "application/octet-stream" : "application/json",
                   std::move(a.body));
            g_object_unref(req);
        };
        // A command may answer on a runtime thread, but WebKit's objects belong to the main one.
        // An answer given there goes out directly, without a turn through the queue.
        if (g_main_context_is_owner(g_main_context_default())) {
            done();
        } else {
            queue->post(std::move(done));  // a closed queue: the program is ending
        }
    });

    const lib::Caller caller{label, label, own, url};
    // Checked ahead of reading the body, so a refused call costs no more than its headers.
    lib::Admission admitted = options_.grants
                                  ? options_.grants->admit(caller, command)
                                  : lib::Admission(std::unexpected("Keine Befehle erlaubt"));
    if (!admitted) {
        reply.fail_text(admitted.error());
        return;
    }

    auto read = read_body(request);
    if (!read) {
        reply.fail_text("Die Anfrage konnte nicht gelesen werden: " + read.error());
        return;
    }
    std::string body = std::move(*read);
    const std::string type = header_value(headers, "Content-Type");
    lib::Call call;
    call.name = command;
    call.window = label;
    // JSON covers a call with neither type nor body as well; an empty body then stands for "{}". A
    // call with another type, or with a body of no stated type, is raw.
    if (type.starts_with("application/json") || (type.empty() && body.empty())) {
        // The channel ids are exchanged here, before a command sees the arguments, so the page's
        // own numbers do not leave this layer.
        call.args =
            body.empty() ? std::string("{}") : handle_->bind_channels(label, std::move(body));
    } else {
        lib::RawRequest raw;
        raw.body = std::move(body);
        if (headers) {
            SoupMessageHeadersIter it;
            soup_message_headers_iter_init(&it, headers);
            const char *name = nullptr, *value = nullptr;
            while (soup_message_headers_iter_next(&it, &name, &value)) {
                std::string key(name);
                // Header names ignore case; folded to lower case they can be looked up in one
                // spelling. The unsigned char matters, as tolower is undefined for negative
                // values.
                std::transform(key.begin(), key.end(), key.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                // If a name occurs more than once, the last value stays.
                raw.headers[key] = value;
            }
        }
        call.args = std::move(raw);
    }

    // Names with this marker are settled here: one that kBuiltins lacks is answered as not found
    // and does not reach the dispatcher.
    if (command.starts_with(lib::kFamilyMarker)) {
        // A raw call leaves this empty object in place, so the built-in commands see no arguments.
        json args = json::object();
        if (const auto* text = std::get_if<std::string>(&call.args)) {
            // The strict reader, as for the program's own commands: nesting deep enough to
            // exhaust the stack when the value is copied or written out is refused here.
            auto parsed = kestrum::json_in::parse(*text);
            if (!parsed) {
                reply.fail_text("invalid args for command `" + command + "`: " + parsed.error());
                return;
            }
            // The command bodies look up keys, and json's value() throws on anything but an
            // object.
            if (!parsed->is_object()) {
                reply.fail_text("invalid args for command `" + command + "`");
                return;
            }
            args = std::move(*parsed);
        }
        builtin(label, command, args, *admitted, std::move(reply));
        return;
    }
    lib::dispatch_command(shell_, std::move(call), std::move(reply));
}

// ---- Built-in commands of the window layer: events, the own window, dialogs, the opener,
// notifications, start at login and global shortcuts.

std::string text_or(const json& args, const char* key, std::string fallback = {}) {
    // A missing key and a value of another type both give the fallback: {"title":5} counts as
    // having no title.
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

constexpr std::string_view kNoShortcuts =
    "Globale Tastenkürzel werden in dieser Sitzung nicht unterstützt";

// Returns as soon as the dialog is up; the answer follows from the response handler: the chosen
// path, null when cancelled, or a failure.
void save_dialog(lib::Shell& shell, GtkWindow* parent, const json& args, lib::Reply reply) {
    const std::string title = text_or(args, "title", "Speichern");
    // A native chooser is an object, not a widget, and no window owns it. The reference made here
    // is dropped on each way out of the response handler.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Speichern", "_Abbrechen");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const fs::path suggested(text_or(args, "defaultPath"));
    if (!suggested.empty()) {
        // "/tmp/a.pdf" opens the folder /tmp with a.pdf filled in; a bare "a.pdf" sets the name
        // and leaves the folder to GTK.
        if (suggested.has_parent_path() && suggested.is_absolute()) {
            gtk_file_chooser_set_current_folder(chooser, suggested.parent_path().c_str());
        }
        gtk_file_chooser_set_current_name(chooser, suggested.filename().c_str());
    }
    // Moved to the heap because the dialog outlives this call; the signal's notify deletes it
    // along with the dialog.
    struct Pending {
        lib::Shell& shell;
        lib::Reply reply;
    };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dlg, gint response, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            if (response == GTK_RESPONSE_ACCEPT) {
                char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
                std::string path = file ? file : "";
                g_free(file);
                // A file name that is no UTF-8 (a legacy file name encoding) cannot travel in
                // the JSON answer, nor come back for the grant.
                if (!kestrum::utf8::valid(path)) {
                    p->reply.fail_text("Der gewählte Dateiname kann nicht verwendet werden");
                    g_object_unref(dlg);
                    return;
                }
                // The returned path may be written once by the file-save commands.
                p->shell.saves.grant(path);
                p->reply.ok_json(json(path).dump());
            } else {
                // Cancelling is not a failure: the page's promise resolves with null.
                p->reply.ok_json("null");
            }
            g_object_unref(dlg);
        }),
        new Pending{shell, std::move(reply)},
        [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// One command serves the three message dialogs, told apart by "buttons": "Ok" (or none) is
// the plain message, which answers null once closed; "YesNo" asks and "OkCancel" confirms,
// each answering whether the user agreed.
void message_dialog(GtkWindow* parent, const json& args, lib::Reply reply) {
    const std::string buttons = text_or(args, "buttons", "Ok");
    // A value other than the two named here is treated as a plain message with one button.
    const std::string kind = buttons == "YesNo"      ? "ask"
                             : buttons == "OkCancel" ? "confirm"
                                                     : "message";
    const std::string level = text_or(args, "kind", "info");
    // The level is tested before the kind, so a YesNo dialog with kind "error" shows the error
    // icon. With level "info" the kind decides: a message informs, the other two ask.
    const GtkMessageType type = level == "error"     ? GTK_MESSAGE_ERROR
                                : level == "warning" ? GTK_MESSAGE_WARNING
                                : kind == "message"  ? GTK_MESSAGE_INFO
                                                     : GTK_MESSAGE_QUESTION;
    // The text is passed through "%s", so a percent sign in it is not read as a format. No stock
    // buttons, because the labels come from the arguments.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                               "%s", text_or(args, "message").c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), text_or(args, "title", "Quendra").c_str());
    if (kind == "message") {
        gtk_dialog_add_button(GTK_DIALOG(dialog), text_or(args, "okLabel", "OK").c_str(),
                              GTK_RESPONSE_OK);
    } else {
        const bool ask = kind == "ask";
        gtk_dialog_add_button(GTK_DIALOG(dialog),
                              text_or(args, "cancelLabel", ask ? "Nein" : "Abbrechen").c_str(),
                              GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog),
                              text_or(args, "okLabel", ask ? "Ja" : "OK").c_str(), GTK_RESPONSE_OK);
    }
    // Enter agrees, whichever labels the buttons have.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    struct Pending {
        bool answers_flag;
        lib::Reply reply;
    };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            if (p->answers_flag) {
                // Only the agreeing button gives true; closing the dialog by its frame arrives as
                // a different response and counts as no.
                p->reply.ok_json(response == GTK_RESPONSE_OK ? "true" : "false");
            } else {
                p->reply.ok_json("null");
            }
            // Comes last: destroying the dialog ends the handler's closure, whose notify deletes
            // the Pending behind `p`.
            gtk_widget_destroy(GTK_WIDGET(dlg));
        }),
        new Pending{kind != "message", std::move(reply)},
        [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    gtk_widget_show(dialog);
}

// A notification on its way: the server's capabilities are asked first, since a server that
// reads the body as markup must get the message text escaped to show it as typed.
struct PendingNotify {
    // An owned reference, given back by the destructor. Copying the struct would release it twice,
    // so it travels in a unique_ptr.
    GDBusConnection* bus;
    std::string title;
    std::string body;
    lib::Reply reply;
    ~PendingNotify() { g_object_unref(bus); }
};

// Second step of a notification. `p` ends with this function, so what the callback needs is taken
// out of it; GIO holds the connection itself while the call is pending.
void send_notify(std::unique_ptr<PendingNotify> p, bool body_markup) {
    std::string body = p->body;
    // Where the server reads markup, an ampersand or an angle bracket in the text is sent as an
    // entity and appears as typed. Elsewhere the entity itself would show, hence the flag.
    if (body_markup) {
        char* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
        body = escaped;
        g_free(escaped);
    }
    GDBusConnection* bus = p->bus;
    const std::string title = p->title;
    // The callback gets one plain pointer, so the reply moves to the heap; the unique_ptr in the
    // callback frees it on both ways out.
    auto* pending = new lib::Reply(std::move(p->reply));
    // The arguments are the program's name, 0 for a new notification instead of a replacement, no
    // icon, title, body, no actions, no hints, and -1 to let the server choose how long it stays.
    // The timeout of 5000 ms makes sure the page gets an answer from a server that hangs.
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Quendra", 0u, "", title.c_str(), body.c_str(), nullptr,
                      nullptr, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<lib::Reply> r(static_cast<lib::Reply*>(data));
            GError* err = nullptr;
            GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
            if (!v) {
                // `err` is set whenever no result came back, so it can be read without a test.
                r->fail_text(std::string("Benachrichtigung nicht möglich: ") + err->message);
                g_error_free(err);
                return;
            }
            g_variant_unref(v);
            r->ok_json("null");
        },
        pending);
}

void notify(const json& args, lib::Reply reply) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        reply.fail_text(std::string("Benachrichtigung nicht möglich: ") + error->message);
        g_error_free(error);
        return;
    }
    // Takes over the bus reference and the reply. The callback below wraps the pointer in a
    // unique_ptr again.
    auto* pending = new PendingNotify{bus, text_or(args, "title", "Quendra"), text_or(args, "body"),
                                      std::move(reply)};
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<PendingNotify> p(static_cast<PendingNotify*>(data));
            // Capabilities that cannot be read leave the body as it is.
            bool body_markup = false;
            GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (v) {
                GVariantIter* caps = nullptr;
                const char* cap = nullptr;
                g_variant_get(v, "(as)", &caps);
                // "&s" lends the string without copying it, so `cap` is good only while `v` lives;
                // the iterator and then `v` are released after the loop.
                while (g_variant_iter_next(caps, "&s", &cap)) {
                    if (std::string_view(cap) == "body-markup") body_markup = true;
                }
                g_variant_iter_free(caps);
                g_variant_unref(v);
            }
            send_notify(std::move(p), body_markup);
        },
        pending);
}

// One call of a window-layer command, with what its body may touch.
struct BuiltinCall {
    // Lives for the length of one builtin call and consists mostly of references. A body that
    // answers later has to move `reply` out and copy what it needs from `args`, as the dialogs and
    // notify do.
    Desktop& desktop;
    lib::Shell& shell;
    const GrantCheck& grants;
    const std::string& label;  // the calling window's
    View* view;                // the calling window, when it still exists
    const json& args;
    const std::vector<const lib::GrantEntry*>& entries;  // the grant entries that admitted it
    lib::Reply& reply;

    // Null when the caller's window is gone; for a dialog that just means no parent.
    GtkWindow* window() const { return view ? GTK_WINDOW(view->window) : nullptr; }
    void ok(json v = nullptr) { reply.ok_json(v.dump()); }
};

struct Builtin {
    std::string_view key;  // the command key the grant tables know it by
    bool own_window;       // it acts on the calling window, which must exist
    // A plain function pointer, so the table below can be constexpr and its lambdas capture
    // nothing.
    void (*body)(BuiltinCall&);
};

void toggle_maximize(BuiltinCall& c) {
    if (gtk_window_is_maximized(c.window())) {
        gtk_window_unmaximize(c.window());
    } else {
        gtk_window_maximize(c.window());
    }
    c.ok();
}

void not_supported(BuiltinCall& c) {
    c.reply.fail_text(kNoShortcuts);
}

// Every command the window layer serves itself, by its key in the grant tables.
constexpr Builtin kBuiltins[] = {
    {"plugin:event|emit", false,
     [](BuiltinCall& c) {
         // The payload is written out as JSON text again, because event_script splices it into
         // source; a missing one becomes null.
         c.shell.app->emit_all(text_or(c.args, "event"), c.args.value("payload", json()).dump());
         c.ok();
     }},
    {"plugin:event|emit_to", false,
     [](BuiltinCall& c) {
         // The result is not passed on: the page gets null whether or not the target window
         // exists.
         c.shell.app->emit_to(text_or(c.args, "target"), text_or(c.args, "event"),
                              c.args.value("payload", json()).dump());
         c.ok();
     }},
    {"plugin:window|show", true,
     [](BuiltinCall& c) {
         gtk_widget_show(GTK_WIDGET(c.window()));
         c.ok();
     }},
    {"plugin:window|set_focus", true,
     [](BuiltinCall& c) {
         gtk_window_present(c.window());
         c.ok();
     }},
    {"plugin:window|minimize", true,
     [](BuiltinCall& c) {
         gtk_window_iconify(c.window());
         c.ok();
     }},
    {"plugin:window|toggle_maximize", true, toggle_maximize},
    {"plugin:window|internal_toggle_maximize", true, toggle_maximize},
    {"plugin:window|is_maximized", true,
     [](BuiltinCall& c) { c.ok(static_cast<bool>(gtk_window_is_maximized(c.window()))); }},
    {"plugin:window|is_visible", true,
     [](BuiltinCall& c) {
         c.ok(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(c.window()))));
     }},
    {"plugin:window|title", true,
     [](BuiltinCall& c) {
         const char* t = gtk_window_get_title(c.window());
         c.ok(std::string(t ? t : ""));
     }},
    {"plugin:window|set_title", true,
     [](BuiltinCall& c) {
         gtk_window_set_title(c.window(), text_or(c.args, "value").c_str());
         c.ok();
     }},
    {"plugin:window|request_user_attention", true,
     [](BuiltinCall& c) {
         gtk_window_set_urgency_hint(c.window(), TRUE);
         c.ok();
     }},
    {"plugin:window|start_dragging", true,
     [](BuiltinCall& c) {
         // A page's call brings no mouse event along, so the pointer's place on the screen is
         // asked for here and button 1 is given as the one held down.
         GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(c.view->window));
         gint x = 0, y = 0;
         gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
         gtk_window_begin_move_drag(c.window(), 1, x, y, GDK_CURRENT_TIME);
         c.ok();
     }},
    {"plugin:window|close", true,
     [](BuiltinCall& c) {
         // The same as the window's close button.
         c.desktop.close_window(c.label);
         // For a window other than the main one, c.view dangles by now. The label is handle_ipc's
         // copy and the request holds its own reference, so the answer can still go out.
         c.ok();
     }},
    {"plugin:dialog|save", false,
     [](BuiltinCall& c) { save_dialog(c.shell, c.window(), c.args, std::move(c.reply)); }},
    {"plugin:dialog|message", false,
     [](BuiltinCall& c) { message_dialog(c.window(), c.args, std::move(c.reply)); }},
    {"plugin:opener|open_url", false,
     [](BuiltinCall& c) {
         const std::string url = text_or(c.args, "url");
         // Only addresses in the opener's scope go to the system, and never to a named program.
         std::optional<std::string> with;
         // Null and absent both mean the default program. A value that is no string is passed on
         // as its JSON text, so 5 becomes "5" and is put to the grants instead of being dropped.
         if (auto it = c.args.find("with"); it != c.args.end() && !it->is_null()) {
             with = it->is_string() ? it->get<std::string>() : it->dump();
         }
         // Being admitted to the command is not enough: the address itself is tested against the
         // entries that admitted the call, before anything is launched.
         if (auto admitted = c.grants.opener_admits(c.entries, url, with); !admitted) {
             return c.reply.fail_text(admitted.error());
         }
         GError* error = nullptr;
         if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
             std::string text = std::string("Adresse konnte nicht geöffnet werden: ") +
                                (error ? error->message : "");
             if (error) g_error_free(error);
             return c.reply.fail_text(text);
         }
         c.ok();
     }},
    {"plugin:autostart|enable", false,
     [](BuiltinCall& c) {
         std::error_code ec;
         // Gives the path of the running binary, whatever name or working directory it was started
         // with.
         auto program = fs::read_symlink("/proc/self/exe", ec);
         if (ec) return c.reply.fail_text("Autostart konnte nicht eingerichtet werden");
         auto done = enable_autostart(program);
         done ? c.ok() : c.reply.fail_text(done.error());
     }},
    {"plugin:autostart|disable", false,
     [](BuiltinCall& c) {
         auto done = disable_autostart();
         done ? c.ok() : c.reply.fail_text(done.error());
     }},
    {"plugin:autostart|is_enabled", false, [](BuiltinCall& c) { c.ok(autostart_enabled()); }},
    {"plugin:notification|is_permission_granted", false, [](BuiltinCall& c) { c.ok(true); }},
    {"plugin:notification|request_permission", false, [](BuiltinCall& c) { c.ok("granted"); }},
    {"plugin:notification|notify", false,
     [](BuiltinCall& c) { notify(c.args, std::move(c.reply)); }},
    {"plugin:global-shortcut|is_registered", false, not_supported},
    {"plugin:global-shortcut|register", false, not_supported},
    {"plugin:global-shortcut|unregister", false, not_supported},
};

// Runs a window-layer command that the caller has had admitted; an unknown name is answered as a
// failure, not ignored.
void Desktop::builtin(const std::string& label, const std::string& command, const json& args,
                      const std::vector<const lib::GrantEntry*>& entries, lib::Reply reply) {
    const auto* entry = std::find_if(std::begin(kBuiltins), std::end(kBuiltins),
                                     [&](const Builtin& b) { return b.key == command; });
    if (entry == std::end(kBuiltins)) return reply.fail_text("Command " + command + " not found");
    // The grants can be dereferenced because both callers get here only with an admission, and
    // without grants there is none.
    BuiltinCall call{*this, shell_, *options_.grants, label, find(label), args, entries, reply};
    // Entries marked own_window use the window without testing it, so this check has to come
    // before the body.
    if (entry->own_window && !call.view) return reply.fail_text("window not found");
    entry->body(call);
}

}  // namespace

// The views point at string literals in the constant table and stay valid for the life of the
// program.
std::vector<std::string_view> window_commands() {
    std::vector<std::string_view> out;
    for (const Builtin& b : kBuiltins) out.push_back(b.key);
    return out;
}

namespace {

// Runs `work` on a thread with an 8 MiB stack and waits for it. Without such a thread the
// program cannot start.
void on_big_stack(std::function<void()> work) {
    // 8 shifted by 20 is 8 times 1048576, that is 8388608 bytes.
    constexpr std::size_t kStack = std::size_t{8} << 20;
    pthread_attr_t attr;
    pthread_t thread;
    bool started = ::pthread_attr_init(&attr) == 0;
    // The steps stop at the first failure. Passing the address of `work` is sound because the join
    // below keeps this function, and with it the parameter, alive until the thread is done.
    started = started && ::pthread_attr_setstacksize(&attr, kStack) == 0 &&
              ::pthread_create(
                  &thread, &attr,
                  +[](void* p) -> void* {
                      (*static_cast<std::function<void()>*>(p))();
                      return nullptr;
                  },
                  &work) == 0;
    ::pthread_attr_destroy(&attr);
    if (!started) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    ::pthread_join(thread, nullptr);
}

}  // namespace

Hosting managed_hosting() {
    Hosting h;
    h.any_running = [](lib::Shell& shell) {
        // With no host manager registered, nothing counts as running.
        auto manager = shell.state.get<lib::HostManager>();
        if (!manager) return false;
        // Lock order: the live host list, then each host's status.
        std::lock_guard list(manager->hosts_mu);
        // Stops at the first running host. on_close_request calls this on the main thread, so code
        // holding either lock for long would hold up the windows.
        for (const auto& host : manager->hosts) {
            std::lock_guard status(host->status_mu);
            if (host->status.running) return true;
        }
        return false;
    };
    // The quit path of the quit_app command: every hosted server stopped in turn, then exit 0.
    h.quit = [](lib::Shell& shell) {
        // Goes straight to the dispatcher with no window and no grant check, as the program itself
        // asks. The answer is dropped: no page waits for it.
        lib::Call call;
        call.name = "quit_app";
        lib::dispatch_command(shell, std::move(call), lib::Reply([](lib::Answer) {}));
    };
    return h;
}

std::expected<Options, std::string> embedded_options() {
    // Holds an empty error until the thread assigns the result; on_big_stack has joined by the
    // time it is read.
    std::expected<lib::BuiltinContext, std::string> built = std::unexpected(std::string());
    on_big_stack([&] { built = lib::generate_context(); });
    if (!built) return std::unexpected(built.error());
    // Assets and grants share this one context, so pages and permissions come from the same data.
    auto context = std::make_shared<const lib::BuiltinContext>(std::move(*built));
    Options o;
    o.assets = embedded_assets(context);
    o.grants = context_grants(context);
    o.hosting = managed_hosting();
    return o;
}

int run(int argc, char** argv, Options options) {
    const bool background =
        lib::background_requested(std::span(argv, static_cast<std::size_t>(argc)));
    // Unlike gtk_init, this reports a missing display instead of ending the process.
    if (!gtk_init_check(nullptr, nullptr)) {
        // No display: the shell runs without a window until SIGINT or SIGTERM.
        std::fprintf(stderr, "Quendra: keine Anzeige gefunden, das Programm läuft ohne Fenster\n");
        return lib::run(argc, argv);
    }
    GtkApplication* app = gtk_application_new(kAppId, G_APPLICATION_HANDLES_COMMAND_LINE);
    GError* error = nullptr;
    // Registering settles whether this process is the first instance, so it has to come before the
    // question below.
    if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
        std::fprintf(stderr, "Quendra konnte nicht gestartet werden: %s\n", error->message);
        g_error_free(error);
        g_object_unref(app);
        return 1;
    }
    if (g_application_get_is_remote(G_APPLICATION(app))) {
        // Another instance runs: it gets this start's arguments and shows its window.
        int status = g_application_run(G_APPLICATION(app), argc, argv);
        g_object_unref(app);
        return status;
    }

    int status = 0;
    {
        // Declared before Desktop and so destroyed after it, since Desktop holds references into
        // the core. hardware_concurrency may return 0 when the number is unknown; the max turns 0
        // and 1 into 2 and leaves 8 at 8.
        lib::Core core(background, std::max(2u, std::thread::hardware_concurrency()));
        Desktop desktop(app, core, std::move(options), background);
        // The id is kept so that the handler, which points at `desktop`, can be disconnected
        // before that object goes.
        const gulong command_line = g_signal_connect(
            app, "command-line",
            G_CALLBACK(+[](GApplication*, GApplicationCommandLine*, gpointer self) {
                static_cast<Desktop*>(self)->on_command_line();
                return 0;
            }),
            &desktop);
        // SIGINT and SIGTERM take the quit path: hosted servers stop, then the program ends.
        std::vector<guint> signal_sources;
        for (int sig : {SIGINT, SIGTERM}) {
            // GLib calls this from the main loop, not inside the signal handler, so it may use
            // ordinary functions.
            signal_sources.push_back(g_unix_signal_add(
                sig,
                +[](gpointer self) -> gboolean {
                    static_cast<Desktop*>(self)->quit();
                    // Stays installed: a further signal starts the quit path again instead of
                    // ending the process on the spot.
                    return G_SOURCE_CONTINUE;
                },
                &desktop));
        }
        // Keeps the loop running even with no window open; it ends through exit_now.
        g_application_hold(G_APPLICATION(app));
        status = g_application_run(G_APPLICATION(app), argc, argv);
        // Nothing that holds the desktop may run once it ends.
        for (guint source : signal_sources) g_source_remove(source);
        // Like the removal of the signal sources, this has to happen while `desktop` still exists.
        g_signal_handler_disconnect(app, command_line);
        // The loop's own failure takes precedence; otherwise the status that exit_now stored is
        // the program's.
        if (status == 0) status = desktop.exit_status();
        kestrum::log::info(kTarget, "Quendra stopping");
    }
    // Comes after the block, because Desktop destroys windows that belong to the application.
    g_object_unref(app);
    return status;
}

}  // namespace quendra::window
