/*
 * Turns start at login on and off through one desktop entry in the user's configuration directory.
 * The file itself is the only state: enabling writes it, disabling removes it, and the query looks
 * for it, each asking for its path anew.
 */
#include "autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "lib/files.hpp"

namespace quendra::window {
namespace fs = std::filesystem;

fs::path autostart_file() {
    fs::path base;
    // An empty XDG_CONFIG_HOME counts as unset; without HOME either, the path is relative to the
    // working directory.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME")) {
        base = fs::path(home) / ".config";
    } else {
        base = ".config";
    }
    return base / "autostart" / "quendra.desktop";
}

std::optional<std::string> autostart_entry(const fs::path& program) {
    // Inside double quotes the desktop entry format escapes ", `, $ and \ with a backslash;
    // the key's value then escapes every backslash once more. A literal % is written %% so it
    // is not taken for a field code. A value cannot hold a line break.
    std::string quoted = "\"";
    for (char c : program.string()) {
        if (c == '\n' || c == '\r') return std::nullopt;
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
        } else if (c == '\\') {
            // Adds three backslashes, and the shared line below adds the character itself, making
            // four.
            quoted += "\\\\\\";
        } else if (c == '%') {
            quoted += '%';
        }
        quoted += c;
    }
    quoted += '"';
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quendra\n"
           "Exec=" +
           quoted +
           " --background\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> enable_autostart(const fs::path& program) {
    // Built before any file is touched, so a refused path leaves an existing entry as it was.
    const auto entry = autostart_entry(program);
    if (!entry) {
        return std::unexpected(std::string(
            "Autostart konnte nicht eingerichtet werden: der Programmpfad enthält einen "
            "Zeilenumbruch"));
    }
    const auto file = autostart_file();
    auto written = lib::write_file_atomic(file, lib::with_suffix(file, ".tmp"), *entry, 0644);
    if (!written) {
        return std::unexpected("Autostart konnte nicht eingerichtet werden: " +
                               lib::os_error_text(written.error().err));
    }
    return {};
}

std::expected<void, std::string> disable_autostart() {
    std::error_code ec;
    // Removing a file that does not exist sets no error, so disabling twice succeeds.
    fs::remove(autostart_file(), ec);
    if (ec) {
        return std::unexpected("Autostart konnte nicht entfernt werden: " +
                               lib::os_error_text(ec.value()));
    }
    return {};
}

bool autostart_enabled() {
    std::error_code ec;
    // Checks only that the file exists, not what it says; an error while looking counts as off.
    return fs::is_regular_file(autostart_file(), ec);
}

}  // namespace quendra::window
