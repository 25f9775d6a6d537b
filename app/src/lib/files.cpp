/*
 * Finds the data folder and holds the file helpers used by the rest of the library.
 * write_file_atomic ties them together: it creates the folder, fills and syncs a temporary file,
 * renames it over the target and syncs the folder, and reports the step that failed with its
 * errno.
 */
#include "lib/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/file_read.hpp"

namespace quendra::lib {
namespace fs = std::filesystem;

namespace {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// An empty path means the current folder, as for a bare file name. Errors are ignored, because the
// rename has already happened by then.
void fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

fs::path data_dir() {
    // An empty XDG_DATA_HOME falls through to HOME. An empty HOME is still used and gives the
    // relative path .local/share/Quendra.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        return fs::path(xdg) / "Quendra";
    }
    if (const char* home = std::getenv("HOME")) return fs::path(home) / ".local/share/Quendra";
    if (const char* appdata = std::getenv("APPDATA")) return fs::path(appdata) / "Ombrisa";
    return fs::path(".") / "Ombrisa";
}

std::string os_error_text(int err) {
    return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::expected<void, int> create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.value());
    return {};
}

std::expected<void, WriteFailure> write_file_atomic(const fs::path& path, const fs::path& temp,
                                                    std::string_view bytes, unsigned mode) {
    using Step = WriteFailure::Step;
    const auto dir = path.parent_path();
    if (!dir.empty()) {
        if (auto made = create_dirs(dir); !made) {
            return std::unexpected(WriteFailure{Step::Folder, made.error()});
        }
    }
    // A temporary left by a crash is stale: it is replaced, never written into.
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(WriteFailure{Step::Temp, errno});
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
        // Saved first, because close and unlink may overwrite errno. If write_all fails, fsync is
        // not run, so the value belongs to the call that failed.
        int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(WriteFailure{Step::Temp, err});
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(WriteFailure{Step::Temp, err});
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        return std::unexpected(WriteFailure{Step::Rename, errno});
    }
    fsync_dir(dir);
    return {};
}

std::optional<std::string> read_file(const fs::path& path, int* err) {
    auto read = kestrum::file_read::read_regular(path);
    if (!read) {
        // Set only on failure; after a successful read the caller's value is unchanged.
        if (err) *err = read.error();
        return std::nullopt;
    }
    return std::move(*read);
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    auto p = path;
    // += appends without a separator, where / would name an entry inside a folder "name.json".
    p += std::string(suffix);
    return p;
}

}  // namespace quendra::lib
