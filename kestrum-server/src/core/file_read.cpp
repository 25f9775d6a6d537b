/*
 * Opens the path once, then checks the type and reads to the end through that one descriptor, so
 * the file checked is the file read. Failures come back as errno values.
 */
#include "core/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace kestrum::file_read {

std::expected<std::string, int> read_regular(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open of a pipe from waiting for a writer; regular files ignore it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved before the close, which may itself overwrite errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : 0);
    }
    std::string out;
    std::array<char, 64 * 1024> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // A signal interrupted the read before any data arrived; the same read is tried again.
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace kestrum::file_read
