// Start at login: an XDG autostart entry that starts the program with "--background".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quendra::window {

// $XDG_CONFIG_HOME/autostart/quendra.desktop, else $HOME/.config/autostart/quendra.desktop.
std::filesystem::path autostart_file();

// The entry's text for the program at `program`, quoted as desktop entries require; none for a
// path with a line break, which no entry can hold.
std::optional<std::string> autostart_entry(const std::filesystem::path& program);

// Write or remove the entry; the error is a German text.
std::expected<void, std::string> enable_autostart(const std::filesystem::path& program);
std::expected<void, std::string> disable_autostart();
bool autostart_enabled();

}  // namespace quendra::window
