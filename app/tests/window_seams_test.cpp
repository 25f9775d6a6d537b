// The window layer's pieces that need no display: the pages and grants it takes from the
// embedded configuration, and the start-at-login entry.
#include <gtest/gtest.h>

#include <cstdlib>

#include "assets.hpp"
#include "autostart.hpp"
#include "desktop.hpp"
#include "grants.hpp"
#include "lib/files.hpp"
#include "shell_test_util.hpp"

namespace quendra::test {
namespace {
namespace fs = std::filesystem;

// The program's options, made as at start-up.
class WindowContext : public ::testing::Test {
  protected:
    // Each test gets freshly made options. The fatal assertion keeps the test body from running
    // when they could not be made.
    void SetUp() override {
        auto made = window::embedded_options();
        ASSERT_TRUE(made) << made.error();
        options = std::move(*made);
    }
    window::Options options;
};

TEST_F(WindowContext, PagesComeFromTheEmbeddedTableWithTheirPolicy) {
    const lib::AssetTable table;
    if (!table.client_present()) GTEST_SKIP() << "built without the web client";
    // Goes through the whole table, so a newly embedded file is covered without a change here.
    // Having a policy must match exactly with ending in ".html"; the bytes are compared with the
    // table only for the other files.
    for (const auto& [path, compressed] : table.entries()) {
        auto a = options.assets->get(path);
        ASSERT_TRUE(a) << path;
        EXPECT_EQ(a->mime, lib::mime_type(path)) << path;
        EXPECT_EQ(a->policy.has_value(), path.ends_with(".html")) << path;
        if (!path.ends_with(".html")) {
            EXPECT_EQ(a->bytes, *table.lookup(path)) << path;
        }
    }
    auto root = options.assets->get("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->bytes, options.assets->get("/index.html")->bytes);
    // Paths match exactly: a missing leading slash, other case, a doubled slash or a ".." segment
    // finds nothing, even where normalising the path would lead to /index.html.
    for (std::string path : {"index.html", "/Index.html", "/../index.html", "/assets/../index.html",
                             "//index.html", "/missing.js", ""}) {
        EXPECT_FALSE(options.assets->get(path)) << path;
    }
}

// The pages reach the bridge only if their policy's connect-src names the bridge's scheme.
TEST_F(WindowContext, PagePolicyLetsPagesConnectToTheBridge) {
    const lib::AssetTable table;
    if (!table.client_present()) GTEST_SKIP() << "built without the web client";
    ASSERT_TRUE(window::kIpcBase.starts_with(std::string(window::kIpcScheme) + "://"));
    for (std::string_view page : {"/index.html", "/ink.html"}) {
        auto a = options.assets->get(page);
        ASSERT_TRUE(a && a->policy) << page;
        const std::string& policy = *a->policy;
        const auto at = policy.find("connect-src ");
        // Must hold before the substr below, which throws when it is given npos as its start.
        ASSERT_NE(at, std::string::npos) << policy;
        // Cuts out one directive, up to its semicolon or the end of the policy if it is the last.
        // The added space lets the search match a whole source even at the end: "connect-src
        // 'self' ipc:" becomes "connect-src 'self' ipc: ", which contains " ipc: ".
        const std::string directive = policy.substr(at, policy.find(';', at) - at) + " ";
        EXPECT_NE(directive.find(" " + std::string(window::kIpcScheme) + ": "), std::string::npos)
            << directive;
    }
}

// Every command the window layer serves is one the grant tables give the main window's own
// page; none of them reaches the annotation window or a remote page.
TEST_F(WindowContext, WindowCommandsAreGrantedByTheirKeys) {
    const lib::Caller main{"main", "main", true, "quendra-app://localhost/index.html"};
    const lib::Caller ink{"ink", "ink", true, "quendra-app://localhost/ink.html"};
    // Carries the main window's labels but is not its own page, so a grant that looked at the
    // label alone would fail this test.
    const lib::Caller remote{"main", "main", false, "https://example.org/"};
    for (std::string_view command : window::window_commands()) {
        EXPECT_TRUE(options.grants->admit(main, command)) << command;
        EXPECT_FALSE(options.grants->admit(remote, command)) << command;
        // The ink window is admitted for exactly those commands that begin with "plugin:event|"
        // and refused the rest.
        EXPECT_EQ(options.grants->admit(ink, command).has_value(),
                  command.starts_with("plugin:event|"))
            << command;
    }
}

TEST_F(WindowContext, ShellCommandsOnlyFromTheMainWindowsOwnPage) {
    struct Case {
        std::string window;
        bool own;
        std::string url;
        std::string command;
        bool allowed;
    };
    // The grants do not check that a command exists, so no_such_command is admitted for the main
    // page. The fourth case has an address on the shell's own scheme but is still refused, because
    // own is false; unknown and empty window names are refused too.
    for (const auto& c : std::vector<Case>{
             {"main", true, "quendra-app://localhost/index.html", "app_info", true},
             {"main", true, "quendra-app://localhost/index.html", "no_such_command", true},
             {"main", false, "http://127.0.0.1:8080/", "app_info", false},
             {"main", false, "quendra-app://localhost", "config_save", false},
             {"ink", true, "quendra-app://localhost/ink.html", "app_info", false},
             {"other", true, "quendra-app://localhost/index.html", "app_info", false},
             {"", true, "quendra-app://localhost/index.html", "app_info", false},
         }) {
        auto a = options.grants->admit({c.window, c.window, c.own, c.url}, c.command);
        // Fatal, because the branches below read either the value or the error and each is valid
        // only for the expected outcome.
        ASSERT_EQ(a.has_value(), c.allowed) << c.window << " " << c.own << " " << c.command;
        if (a) {
            // Shell commands are admitted without any scope entries, unlike the opener command in
            // the next test.
            EXPECT_TRUE(a->empty());
        } else {
            EXPECT_EQ(a.error(), "Der Befehl „" + c.command + "“ ist hier nicht erlaubt.");
        }
    }
}

TEST_F(WindowContext, OpenerTakesItsScopeFromTheAdmittingEntries) {
    // Opening an address takes two steps: admit returns the entries that allowed the command, and
    // opener_admits then checks the address against just those entries.
    auto entries = options.grants->admit({"main", "main", true, ""}, "plugin:opener|open_url");
    ASSERT_TRUE(entries);
    EXPECT_TRUE(options.grants->opener_admits(*entries, "https://example.org/", std::nullopt));
    EXPECT_TRUE(options.grants->opener_admits(*entries, "mailto:a@example.org", std::nullopt));
    EXPECT_EQ(options.grants->opener_admits(*entries, "tel:+4930123", std::nullopt).error(),
              "Die Adresse „tel:+4930123“ darf nicht geöffnet werden.");
    // The same address passed above without a program; naming one to open it with is refused.
    EXPECT_FALSE(options.grants->opener_admits(*entries, "https://example.org/", "firefox"));
    // Without the entries of an admitted call nothing is in scope.
    EXPECT_FALSE(options.grants->opener_admits({}, "https://example.org/", std::nullopt));
}

TEST(WindowAutostart, EntryStartsTheProgramInTheBackgroundQuoted) {
    EXPECT_EQ(window::autostart_entry("/usr/bin/quendra"),
              "[Desktop Entry]\nType=Application\nName=Quendra\n"
              "Exec=\"/usr/bin/quendra\" --background\nTerminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    // Inside quotes ", `, $ and \ are escaped, and the value escapes the backslashes again; a
    // literal % is doubled so it is no field code.
    struct Case {
        std::string program;
        std::string exec;
    };
    // Both C++ and the entry escape backslashes, so the literals look longer than the file's text.
    // In the file a quote, backtick or dollar sign has two backslashes before it, one backslash
    // becomes four, and "%f %%u" becomes "%%f %%%%u". Single quotes, semicolons and the other
    // shell characters stay as they are inside the double quotes.
    for (const auto& c : std::vector<Case>{
             {"/opt/a \"b\" $c\\d/quendra",
              "Exec=\"/opt/a \\\\\"b\\\\\" \\\\$c\\\\\\\\d/quendra\" --background\n"},
             {"/opt/100%/quendra", "Exec=\"/opt/100%%/quendra\" --background\n"},
             {"/opt/%f %%u/quendra", "Exec=\"/opt/%%f %%%%u/quendra\" --background\n"},
             {"/opt/`x` 'y' ;&|<>~*?#()/q",
              "Exec=\"/opt/\\\\`x\\\\` 'y' ;&|<>~*?#()/q\" --background\n"},
         }) {
        auto entry = window::autostart_entry(c.program);
        ASSERT_TRUE(entry) << c.program;
        // Each expected text runs from "Exec=" to the line break, so the whole line is compared,
        // including the --background argument.
        EXPECT_NE(entry->find(c.exec), std::string::npos) << *entry;
    }
}

TEST(WindowAutostart, ProgramPathWithALineBreakIsRefused) {
    TempHome home;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copies the value, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", (home.root() / "config").c_str(), 1);
    // Written out unchanged, the first path would end its line early and add a second Exec key to
    // the entry.
    for (std::string program : {"/opt/a\nExec=/bin/evil/quendra", "/opt/a\r/quendra"}) {
        EXPECT_FALSE(window::autostart_entry(program)) << program;
        auto done = window::enable_autostart(program);
        ASSERT_FALSE(done) << program;
        EXPECT_EQ(done.error(),
                  "Autostart konnte nicht eingerichtet werden: der Programmpfad enthält einen "
                  "Zeilenumbruch");
        // The refusal must come before anything is written, so no entry may exist afterwards.
        EXPECT_FALSE(window::autostart_enabled());
    }
    // Unset and empty are kept apart: a variable that was absent is removed again, not left as an
    // empty string.
    if (saved) {
        ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

TEST(WindowAutostart, SwitchWritesAndRemovesTheEntry) {
    TempHome home;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", (home.root() / "config").c_str(), 1);
    // The variable points into the temporary home, so the test never touches the user's real
    // autostart entry.
    const auto file = home.root() / "config" / "autostart" / "quendra.desktop";
    EXPECT_EQ(window::autostart_file(), file);
    EXPECT_FALSE(window::autostart_enabled());
    // Nothing in this test creates the autostart directory first, so enabling must work without
    // that preparation.
    ASSERT_TRUE(window::enable_autostart("/usr/bin/quendra"));
    EXPECT_TRUE(window::autostart_enabled());
    EXPECT_EQ(*lib::read_file(file), *window::autostart_entry("/usr/bin/quendra"));
    ASSERT_TRUE(window::disable_autostart());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(window::disable_autostart());  // already off
    if (saved) {
        ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
}  // namespace quendra::test
