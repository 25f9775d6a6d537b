// The small commands: app_info, open_folder, capture_bar_hide, set_tray_labels and the
// remote-control intake.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "lib/files.hpp"
#include "shell_test_util.hpp"

namespace quendra::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class Utility : public ::testing::Test {
  protected:
    TempHome home;
    Harness h{home.data()};
};

// Sets or clears an environment variable for the test's lifetime.
class Env {
  public:
    // A null value clears the variable. Only the pointer to the name is kept, so the name must
    // outlive the object, as a literal does.
    Env(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~Env() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

  private:
    const char* name_;
    // Empty when the variable was not set, so that the destructor can tell this from one set to
    // "".
    std::optional<std::string> old_;
};

TEST_F(Utility, AppInfo) {
    struct Case {
        const char* username;
        const char* user;
        std::string expected;
    };
    // USERNAME goes before USER. The byte \xff is not valid UTF-8, so the third case falls back to
    // USER, and with neither set the name is empty.
    for (const auto& c : std::vector<Case>{{"anna", "root", "anna"},
                                           {nullptr, "bert", "bert"},
                                           {"\xff", "carl", "carl"},
                                           {nullptr, nullptr, ""}}) {
        // Both live for one round only, so each case starts from the original environment.
        Env a("USERNAME", c.username), b("USER", c.user);
        auto answer = h.call("app_info");
        ASSERT_TRUE(answer.ok);
        // Compared as text, so the order of the fields counts as well; dump() supplies the quoting
        // for paths and names.
        EXPECT_EQ(answer.body,
                  "{\"version\":\"1.0.2\",\"data_dir\":" + json(home.data().string()).dump() +
                      ",\"log_dir\":" + json((home.data() / "logs").string()).dump() +
                      ",\"background\":false,\"user_name\":" + json(c.expected).dump() + "}");
    }
}

TEST(DataDir, FromTheEnvironment) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* appdata;
        std::string expected;
    };
    // An empty XDG_DATA_HOME is treated like an unset one, but an empty HOME still counts and
    // gives a relative path. APPDATA matters only when HOME is unset too: the first two cases set
    // it and it is ignored.
    for (const auto& c : std::vector<Case>{
             {"/x", "/h", "/a", "/x/Quendra"},
             {nullptr, "/h", "/a", "/h/.local/share/Quendra"},
             {"", "/h", nullptr, "/h/.local/share/Quendra"},
             {nullptr, "", nullptr, ".local/share/Quendra"},
             {nullptr, nullptr, "/a", "/a/Ombrisa"},
             {nullptr, nullptr, nullptr, "./Ombrisa"},
         }) {
        Env x("XDG_DATA_HOME", c.xdg), hm("HOME", c.home), ad("APPDATA", c.appdata);
        EXPECT_EQ(lib::data_dir().string(), c.expected);
    }
}

TEST_F(Utility, OpenFolderOnlyInsideTheDataFolder) {
    const auto d = home.data();
    struct Case {
        std::string path;
        bool allowed;
    };
    // Dot-dot parts have to be resolved before the comparison: servers/../../elsewhere starts
    // inside the data folder and ends beside it. The folder name with an X appended shares the
    // whole prefix as text but is a sibling. The strings with a NUL carry explicit lengths, since
    // a plain literal would be cut off at the NUL.
    for (const auto& c : std::vector<Case>{
             {d.string(), true},
             {(d / "servers" / "s1").string(), true},
             {d.string() + "/", true},
             {(d / "servers" / ".." / ".." / "elsewhere").string(), false},
             {(d / "..").string(), false},
             {d.string() + "X", false},
             {"relative/Quendra", false},
             {(home.root() / "elsewhere").string(), false},
             {"/", false},
             // The system reads a path only up to a NUL byte: "..\0" would be the parent.
             {d.string() + std::string("/..\0", 4), false},
             {d.string() + std::string("/..\0/servers", 12), false},
         }) {
        // The opener is the same in every round, so what earlier cases recorded is removed first.
        h.opener().opened.clear();
        auto a = h.call("open_folder", json{{"path", c.path}}.dump());
        if (c.allowed) {
            EXPECT_EQ(a.body, "null") << c.path;
            ASSERT_EQ(h.opener().opened.size(), 1u);
            EXPECT_EQ(h.opener().opened[0], fs::path(c.path));
            // Nothing in the test makes servers/s1, so the command has to create an allowed folder
            // before opening it.
            EXPECT_TRUE(fs::is_directory(c.path));
        } else {
            EXPECT_EQ(text_of(a), "Pfad nicht erlaubt") << c.path;
            EXPECT_TRUE(h.opener().opened.empty());
        }
    }
    // A refused path must not be created on the way to the refusal.
    EXPECT_FALSE(fs::exists(home.root() / "elsewhere"));
    EXPECT_FALSE(fs::exists(d.string() + "X"));
}

TEST_F(Utility, OpenFolderReportsAViewerThatCannotStart) {
    Env path("PATH", home.root().c_str());  // no xdg-open there
    // This destroys the recording opener, so h.opener() must not be used after this line.
    h.shell().opener = platform::xdg_opener();
    auto a = h.call("open_folder", json{{"path", home.data().string()}}.dump());
    EXPECT_EQ(text_of(a), lib::os_error_text(ENOENT));
}

TEST(Opener, ChildGetsThePathAsItsOneArgumentAndIsReaped) {
    TempHome home;
    const auto out = home.root() / "args";
    // The callback reports the exit through the promise, and the test waits for it before the
    // captured promise goes out of scope.
    std::promise<int> exited;
    auto status = exited.get_future();
    // printf through sh -c would be a shell; here the program itself is started directly and
    // its arguments arrive unsplit.
    auto started = platform::spawn_detached(
        {"/usr/bin/touch", (home.root() / "a b; rm -rf x").string(), out.string()},
        [&](int s) { exited.set_value(s); });
    ASSERT_TRUE(started);
    ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    int s = status.get();
    EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0);
    // Touch creates one file per argument. Had the name been split at its spaces or run by a
    // shell, no file with exactly this name would exist.
    EXPECT_TRUE(fs::exists(home.root() / "a b; rm -rf x"));
    EXPECT_TRUE(fs::exists(out));
    // A program that cannot be started is reported by the call itself, with the error number, not
    // through the exit callback.
    EXPECT_EQ(platform::spawn_detached({"/no/such/program"}).error(), ENOENT);
}

TEST(Opener, ChildInheritsNoDescriptorBeyondTheStandardThree) {
    TempHome home;
    const auto out = home.root() / "fds";
    // A descriptor without close-on-exec, as a listening socket of a hosted server may be.
    int inherited = ::dup2(::open("/dev/null", O_RDONLY), 77);
    // dup2 leaves close-on-exec off on the new descriptor, and 77 is high enough not to be
    // confused with one the child opens itself.
    ASSERT_EQ(inherited, 77);
    std::promise<int> exited;
    auto status = exited.get_future();
    // The shell receives the output path as $0, an argument after the script, so characters in the
    // path are never parsed as shell code.
    auto started =
        platform::spawn_detached({"/bin/sh", "-c", "ls /proc/self/fd > \"$0\"", out.string()},
                                 [&](int s) { exited.set_value(s); });
    ::close(inherited);
    ASSERT_TRUE(started);
    ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Read only after the child has exited, when the listing is complete.
    std::ifstream in(out);
    std::set<std::string> fds;
    for (std::string fd; in >> fd;) fds.insert(fd);
    EXPECT_TRUE(fds.contains("1")) << "the listing itself is on stdout";
    EXPECT_FALSE(fds.contains("77"));
    // Descriptor 3 is allowed because ls itself opens the directory it lists, and that takes the
    // lowest free number after the standard three.
    for (const auto& fd : fds) EXPECT_LE(std::stoi(fd), 3) << fd;
}

TEST(Opener, ChildDoesNotInheritTheIgnoredSigpipe) {
    TempHome home;
    const auto out = home.root() / "status";
    // The program ignores SIGPIPE for its own sockets; a viewer that inherited this would write
    // on into a closed pipe instead of ending.
    auto old = std::signal(SIGPIPE, SIG_IGN);
    std::promise<int> exited;
    auto status = exited.get_future();
    // An ignored signal stays ignored across exec, unlike one with a handler, so the child has to
    // set it back to the default before the program starts.
    auto started = platform::spawn_detached(
        {"/bin/sh", "-c", "grep '^SigIgn:' /proc/self/status > \"$0\"", out.string()},
        [&](int s) { exited.set_value(s); });
    // Restored before the first assertion, because a failing ASSERT returns from the test at once.
    std::signal(SIGPIPE, old);
    ASSERT_TRUE(started);
    ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::ifstream in(out);
    std::string label, mask;
    ASSERT_TRUE(in >> label >> mask);
    // The mask is hexadecimal with signal n at bit n - 1. On Linux SIGPIPE is 13, so the bit is 1
    // << 12, or 0x1000, and it must be clear.
    EXPECT_EQ(std::stoull(mask, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << mask;
}

// The condition is asked before the clock, so one that already holds succeeds without any waiting.
bool eventually(const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(CaptureBar, OneKeepAliveThreadWhileActive) {
    lib::CaptureBar bar(std::chrono::milliseconds(1));
    bar.set_active(true);
    bar.set_active(true);
    // The second set_active(true) found a thread running and must not have started another.
    EXPECT_EQ(bar.threads_started(), 1u);
    EXPECT_TRUE(bar.thread_running());
    bar.set_active(false);
    // The thread may end some time after set_active(false) returns, so its end is polled for. Only
    // then is the bar activated again, which makes the count of 2 below mean a newly started
    // thread.
    ASSERT_TRUE(eventually([&] { return !bar.thread_running(); }));
    bar.set_active(true);
    EXPECT_EQ(bar.threads_started(), 2u);
    bar.set_active(false);
    ASSERT_TRUE(eventually([&] { return !bar.thread_running(); }));
}

TEST_F(Utility, CaptureBarHideAnswersNull) {
    EXPECT_EQ(h.call("capture_bar_hide", R"({"active":false})").body, "null");
    EXPECT_FALSE(h.shell().capture_bar.thread_running());
}

// The text starts as "default" so that an item nobody touched can be told from one given a new
// label.
class FakeItem : public lib::MenuItem {
  public:
    bool set_text(const std::string& t) override {
        text = t;
        return true;
    }
    std::string text = "default";
};

TEST_F(Utility, TrayLabelsChangeOnlyExistingItems) {
    auto items = h.shell().state.get<lib::TrayItems>();
    // With no menu items yet the command still answers null and does not fail.
    EXPECT_EQ(h.call("set_tray_labels", R"({"open":"Öffnen","quit":"Beenden"})").body, "null");
    auto open = std::make_shared<FakeItem>(), quit = std::make_shared<FakeItem>();
    {
        // The item pointers are shared with the commands, so they are set under the mutex. The
        // block ends the lock before the next call, which would otherwise hang if the command
        // takes it.
        std::lock_guard lock(items->mu);
        items->open = open;
        items->quit = quit;
    }
    // Texts given before the menu existed were not kept.
    EXPECT_EQ(open->text, "default");
    EXPECT_EQ(h.call("set_tray_labels", R"({"open":"Open","quit":"Quit"})").body, "null");
    EXPECT_EQ(open->text, "Open");
    EXPECT_EQ(quit->text, "Quit");
}

TEST_F(Utility, RemoteTargetStaysEmpty) {
    for (std::string args :
         {R"({})", R"({"label":null})", R"({"label":""})", R"({"label":"screen:"})",
          R"({"label":"screen:1:2"})", R"({"label":"SCREEN:1:2"})", R"({"label":"window:3"})"}) {
        {
            // A target is put in first, so finding none afterwards proves that the command cleared
            // it. The inner block releases the lock before the call, and the second lock ends with
            // the round.
            auto lock = h.shell().remote.lock_state();
            h.shell().remote.target() = remotectl::ScreenRect{1, 2, 3, 4};
        }
        EXPECT_EQ(h.call("remote_set_target", args).body, "null") << args;
        auto lock = h.shell().remote.lock_state();
        EXPECT_FALSE(h.shell().remote.target()) << args;
    }
}

TEST_F(Utility, RemoteInjectReadsEveryCommand) {
    struct Case {
        std::string cmds;
        std::string refusal;  // "" when accepted
    };
    // The accepted cases show what is optional: "k" needs only "d", and an unknown field such as
    // "z" is ignored. Commands may also be arrays with the tag first, so ["m",0.5,0.25] gives x
    // and y by position and ["m",0.5] lacks y. Numbers are tested just past their type, 256 for u8
    // and 65536 for u16. In the list of two, the valid first command does not save the call from
    // the faulty second.
    const std::vector<Case> cases = {
        {"[]", ""},
        {R"([{"t":"w"}])", ""},
        {R"([{"t":"k","d":true}])", ""},
        {R"([{"t":"k","s":30}])", "missing field `d`"},
        {R"([{"t":"b","b":256,"d":true}])", "invalid value: integer `256`, expected u8"},
        {R"([{"t":"b","b":1.5,"d":true}])", "invalid type: floating point `1.5`, expected u8"},
        {R"([{"t":"b","b":-1,"d":true}])", "invalid value: integer `-1`, expected u8"},
        {R"([{"t":"m","x":1}])", "missing field `y`"},
        {R"([{"t":"m","x":1,"y":0,"z":5}])", ""},
        {R"([{"t":"r","dx":0.5,"dy":-2}])", ""},
        {R"([{"t":"k","s":65536,"d":false}])", "invalid value: integer `65536`, expected u16"},
        {R"([{"t":"k","e":1,"d":false}])", "invalid type: integer `1`, expected a boolean"},
        {R"([{"t":"q"}])", "unknown variant `q`, expected one of `m`, `r`, `b`, `w`, `k`"},
        {R"([{"t":"M","x":1,"y":1}])",
         "unknown variant `M`, expected one of `m`, `r`, `b`, `w`, `k`"},
        {R"([{"x":1}])", "missing field `t`"},
        {R"([{"t":5}])", "invalid type: integer `5`, expected a variant tag"},
        {R"([["m",0.5,0.25]])", ""},
        {R"([["m",0.5]])", "missing field `y`"},
        {R"([["w"]])", ""},
        {R"([{"t":"m","x":"1","y":0}])", "invalid type: string \"1\", expected f64"},
        {R"([{"t":"m","x":1,"y":0},{"t":"b"}])", "missing field `b`"},
        {R"([5])", "invalid type: integer `5`, expected internally tagged enum Cmd"},
        {"null", "invalid type: null, expected a sequence"},
        {"{}", "invalid type: object, expected a sequence"},
    };
    for (const auto& c : cases) {
        // The text of cmds is inserted unparsed, so null and {} reach the command as they are, in
        // place of a list.
        auto a = h.call("remote_inject", "{\"cmds\":" + c.cmds + "}");
        if (c.refusal.empty()) {
            EXPECT_EQ(a.body, "null") << c.cmds;
        } else {
            EXPECT_EQ(text_of(a), "invalid args `cmds` for command `remote_inject`: " + c.refusal)
                << c.cmds;
        }
    }
}

}  // namespace
}  // namespace quendra::test
