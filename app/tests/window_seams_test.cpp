// The window layer's pieces that need no display: the development asset source, the default
// grants and the start-at-login entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "assets.hpp"
#include "autostart.hpp"
#include "grants.hpp"
#include "lib/files.hpp"
#include "shell_test_util.hpp"

namespace quendra::test {
namespace {
namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(WindowAssets, FolderServesFilesWithTypeAndPagesWithPolicy) {
    TempHome home;
    const auto root = home.root() / "dist";
    write(root / "index.html", "<p>x</p>");
    write(root / "assets" / "main-1.js", "export {}");
    write(root / "assets" / "style.css", "p{}");
    write(root / "sounds" / "bell.mp3", std::string("ID3\0\1", 5));
    write(home.root() / "secret.txt", "no");
    write(root / ".hidden", "no");
    auto assets = window::folder_assets(root);

    struct Case {
        std::string path;
        std::string mime;
        bool page;
    };
    for (const auto& c :
         std::vector<Case>{{"/index.html", "text/html; charset=utf-8", true},
                           {"/assets/main-1.js", "text/javascript; charset=utf-8", false},
                           {"/assets/style.css", "text/css; charset=utf-8", false},
                           {"/sounds/bell.mp3", "audio/mpeg", false}}) {
        auto a = assets->get(c.path);
        ASSERT_TRUE(a) << c.path;
        EXPECT_EQ(a->mime, c.mime) << c.path;
        EXPECT_EQ(a->policy.has_value(), c.page) << c.path;
        EXPECT_EQ(a->bytes, *lib::read_file(root / c.path.substr(1))) << c.path;
    }
    for (std::string path :
         {"index.html", "/Index.html", "/../secret.txt", "/assets/../../secret.txt", "/.hidden",
          "/missing.js", "/", "//etc/passwd"}) {
        EXPECT_FALSE(assets->get(path)) << path;
    }
}

TEST(WindowAssets, PagePolicyAllowsOnlyOwnOriginAndTheBridge) {
    const auto policy = window::page_policy();
    for (std::string_view d :
         {"default-src 'self'", "script-src 'self';", "style-src 'self' 'unsafe-inline'",
          "img-src 'self' blob: data:", "media-src 'self' blob: mediastream: https: http:",
          "connect-src 'self' blob: ipc: ipc://localhost;", "object-src 'none'",
          "base-uri 'none'"}) {
        EXPECT_NE(policy.find(d), std::string::npos) << d;
    }
}

TEST(WindowGrants, ShellCommandsOnlyFromTheMainWindowsOwnPage) {
    auto grants = window::default_grants();
    struct Case {
        std::string window;
        bool own;
        std::string command;
        bool allowed;
    };
    for (const auto& c : std::vector<Case>{
             {"main", true, "app_info", true},
             {"main", true, "plugin:window|close", true},
             {"main", false, "app_info", false},
             {"main", false, "plugin:event|emit", false},
             {"ink", true, "plugin:event|emit_to", true},
             {"ink", true, "plugin:window|show", false},
             {"ink", true, "app_info", false},
             {"ink", false, "plugin:event|emit", false},
             {"", true, "app_info", false},
             {"other", true, "plugin:event|emit", false},
         }) {
        EXPECT_EQ(grants->allowed(c.window, c.own, c.command), c.allowed)
            << c.window << " " << c.own << " " << c.command;
    }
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
        EXPECT_NE(entry->find(c.exec), std::string::npos) << *entry;
    }
}

TEST(WindowAutostart, ProgramPathWithALineBreakIsRefused) {
    TempHome home;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", (home.root() / "config").c_str(), 1);
    for (std::string program : {"/opt/a\nExec=/bin/evil/quendra", "/opt/a\r/quendra"}) {
        EXPECT_FALSE(window::autostart_entry(program)) << program;
        auto done = window::enable_autostart(program);
        ASSERT_FALSE(done) << program;
        EXPECT_EQ(done.error(),
                  "Autostart konnte nicht eingerichtet werden: der Programmpfad enthält einen "
                  "Zeilenumbruch");
        EXPECT_FALSE(window::autostart_enabled());
    }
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
    const auto file = home.root() / "config" / "autostart" / "quendra.desktop";
    EXPECT_EQ(window::autostart_file(), file);
    EXPECT_FALSE(window::autostart_enabled());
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
