// Reading a whole file that the server is configured with or keeps for itself.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestrum::file_read {

// The content of the regular file at `path`, or the system's error number; 0 when the path is a
// named pipe, a device or a socket (a folder is EISDIR). Such a path would make the open wait for
// a writer or the read never end, so it is refused without waiting.
std::expected<std::string, int> read_regular(const std::filesystem::path& path);

}  // namespace kestrum::file_read
