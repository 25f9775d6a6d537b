// The data folder and the one way the shell writes its files: a temporary sibling created
// exclusively, written in full, fsynced, renamed onto the file, and the folder fsynced, so a
// reader sees the old file or the new one and a crash never leaves half a file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quendra::lib {

// $XDG_DATA_HOME/Quendra, else $HOME/.local/share/Quendra; without HOME, APPDATA/Ombrisa,
// else ./Ombrisa. An empty value counts as set. Read from the environment on every call; the
// folder is not created here.
std::filesystem::path data_dir();

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Creates the folder and its missing parents (0777 before the file mode mask).
std::expected<void, int> create_dirs(const std::filesystem::path& dir);

// Which step of a safe write failed, with its errno.
struct WriteFailure {
    enum class Step { Folder, Temp, Rename } step;
    int err;
};

// Writes `bytes` as the whole file `path` through `temp` (a sibling in the same folder),
// creating the folder first. The file gets `mode` (before the file mode mask).
std::expected<void, WriteFailure> write_file_atomic(const std::filesystem::path& path,
                                                    const std::filesystem::path& temp,
                                                    std::string_view bytes, unsigned mode);

// Reads the whole regular file; nullopt with errno in `err` when it cannot be read (0 for a
// pipe, a device or the like, which is neither waited for nor read).
std::optional<std::string> read_file(const std::filesystem::path& path, int* err = nullptr);

// The sibling "name.json" -> "name.json.tmp" / "name.json.broken".
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

}  // namespace quendra::lib
