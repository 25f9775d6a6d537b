/*
 * Receives a file in pieces under a temporary name and moves it to its destination only once it is
 * complete. begin spends a grant, creates the temporary file and hands out an id; chunk gathers
 * bytes in that transfer's buffer and writes when they no longer fit; end takes the transfer out
 * of open_ and publishes or deletes the file. mu_ is held during chunk's writes, but not while
 * begin creates a file or end syncs one.
 */
#include "lib/file_save.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>

#include "lib/files.hpp"
#include "lib/sealed.hpp"

namespace quendra::lib {
namespace fs = std::filesystem;

namespace {

// write may take fewer bytes than offered: if it takes 60 of 100, the next round offers the last
// 40. Returns 0 or the errno; an interrupted call is repeated.
int write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        auto n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

std::string write_failed(int err) {
    return "Schreiben fehlgeschlagen: " + os_error_text(err);
}

// "report.pdf" -> ".report.pdf.<random>.part" beside it. A name too long to take the additions
// is cut (at a character's start), so every name the folder can hold can be saved under.
fs::path temp_beside(const fs::path& dest) {
    std::uint8_t r[6];
    std::string tag;
    if (random_bytes(r)) {
        static constexpr char kHex[] = "0123456789abcdef";
        for (auto b : r) {
            tag.push_back(kHex[b >> 4]);
            tag.push_back(kHex[b & 15]);
        }
    }
    const std::string suffix = "." + tag + ".part";
    std::string name = dest.filename().string();
    // With a 12-digit tag the suffix has 18 bytes, so where NAME_MAX is 255 the room is 255 - 1 -
    // 18 = 236. The 1 is the leading dot.
    const std::size_t room = NAME_MAX - 1 - suffix.size();
    if (name.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return dest.parent_path() / ("." + name + suffix);
}

}  // namespace

std::optional<std::uint32_t> parse_transfer_id(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
    // "12a" stops before the end and 4294967296 overflows, so both give nullopt. So does "++7":
    // one plus is stripped and from_chars accepts none.
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return id;
}

// Takes no lock, so no other thread may still use the object. Transfer does not close its own
// descriptor, hence discard.
FileSaves::~FileSaves() {
    for (auto& [id, t] : open_) discard(*t);
}

void FileSaves::grant(const std::string& path) {
    std::lock_guard lock(mu_);
    granted_.insert(path);
}

bool FileSaves::take_grant(const std::string& path) {
    std::lock_guard lock(mu_);
    // Check and removal share one lock, so two callers cannot both spend a grant.
    return granted_.erase(path) > 0;
}

std::size_t FileSaves::open_count() const {
    std::lock_guard lock(mu_);
    return open_.size();
}

int FileSaves::flush(Transfer& t) {
    if (t.buffer.empty()) return 0;
    int err =
        write_all(t.fd, reinterpret_cast<const std::uint8_t*>(t.buffer.data()), t.buffer.size());
    if (err == 0) t.buffer.clear();
    return err;
}

void FileSaves::discard(Transfer& t) {
    if (t.fd >= 0) ::close(t.fd);
    t.fd = -1;
    ::unlink(t.temp.c_str());
}

std::expected<std::uint32_t, std::string> FileSaves::begin(const std::string& path) {
    if (path.empty() || path.front() != '/') return std::unexpected(std::string("Ungültiger Pfad"));
    {
        std::lock_guard lock(mu_);
        // The grant is used up by this attempt, whatever its outcome.
        if (granted_.erase(path) == 0) return std::unexpected(std::string("Pfad nicht erlaubt"));
        if (open_.size() >= kMaxOpenSaves) {
            return std::unexpected(std::string("Zu viele offene Übertragungen"));
        }
    }
    auto t = std::make_unique<Transfer>();
    t->dest = path;
    t->temp = temp_beside(t->dest);
    t->fd = ::open(t->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (t->fd < 0) {
        return std::unexpected("Datei konnte nicht angelegt werden: " + os_error_text(errno));
    }
    t->buffer.reserve(kSaveBufferSize);
    std::unique_ptr<Transfer> replaced;
    std::uint32_t id;
    {
        std::lock_guard lock(mu_);
        // Checked again because the lock was free while the file was created and other begins may
        // have taken the places. The id is drawn only afterwards.
        if (open_.size() >= kMaxOpenSaves) {
            discard(*t);
            return std::unexpected(std::string("Zu viele offene Übertragungen"));
        }
        id = next_id_.fetch_add(1);
        auto& slot = open_[id];
        replaced = std::move(slot);
        slot = std::move(t);
    }
    // After the counter wrapped: the old transfer with this id is dropped.
    if (replaced) discard(*replaced);
    return id;
}

std::expected<std::uint64_t, std::string> FileSaves::chunk(std::uint32_t id,
                                                           std::span<const std::uint8_t> body) {
    std::lock_guard lock(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) return std::unexpected(std::string("Übertragung nicht gefunden"));
    Transfer& t = *it->second;
    // With 1,000,000 bytes buffered, a body of 100,000 would pass 1,048,576, so the buffer is
    // written out first, which keeps the bytes in order. A body at least as large as the buffer
    // skips it.
    if (t.buffer.size() + body.size() <= kSaveBufferSize) {
        t.buffer.append(reinterpret_cast<const char*>(body.data()), body.size());
    } else {
        if (int err = flush(t); err != 0) return std::unexpected(write_failed(err));
        if (body.size() >= kSaveBufferSize) {
            if (int err = write_all(t.fd, body.data(), body.size()); err != 0) {
                return std::unexpected(write_failed(err));
            }
        } else {
            t.buffer.append(reinterpret_cast<const char*>(body.data()), body.size());
        }
    }
    t.count += body.size();
    return t.count;
}

std::expected<std::uint64_t, std::string> FileSaves::end(std::uint32_t id, bool keep) {
    std::unique_ptr<Transfer> t;
    {
        std::lock_guard lock(mu_);
        auto it = open_.find(id);
        if (it == open_.end()) return std::unexpected(std::string("Übertragung nicht gefunden"));
        // Once out of the map the transfer belongs to this call alone, so the slow sync below
        // blocks no other transfer.
        t = std::move(it->second);
        open_.erase(it);
    }
    if (!keep) {
        discard(*t);
        return 0;
    }
    int err = flush(*t);
    // Synced before the rename, so a crash cannot leave the destination name on incomplete data.
    // The first error is kept, and close runs regardless.
    if (err == 0 && ::fsync(t->fd) != 0) err = errno;
    if (::close(t->fd) != 0 && err == 0) err = errno;
    t->fd = -1;
    if (err == 0 && ::rename(t->temp.c_str(), t->dest.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(t->temp.c_str());
        return std::unexpected(write_failed(err));
    }
    if (auto dir = t->dest.parent_path(); !dir.empty()) {
        // Makes the rename itself durable. The file is already in place, so a failure here is not
        // reported.
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    return t->count;
}

}  // namespace quendra::lib
