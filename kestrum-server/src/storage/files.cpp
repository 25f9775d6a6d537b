/*
 * Stores uploaded files on disk under an "uploads" folder: it streams them in, copies, renames,
 * deletes and reads them back, and finds leftovers. The awaitable functions pack their system
 * calls into a lambda and hand it to the blocking pool, so the caller's executor does not wait on
 * the disk; functions that return plain values do their work on the calling thread. File names
 * come from checked ids, so a rejected id yields no path at all. New data is synced before it
 * counts as written, and a new name becomes durable once its folder is synced too.
 */
#include "storage/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "core/log.hpp"
#include "core/pool.hpp"
#include "storage/db.hpp"

namespace kestrum::files {

namespace {

// Must run straight after the failed call, on the same thread, because any later call may
// overwrite errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// Runs `work` on the blocking pool and resumes the caller on its own executor. An exception
// of the work is logged and becomes `on_throw`.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> on_pool(asio::thread_pool::executor_type pool, F work, R on_throw) {
    co_return co_await pool::run(pool, std::move(work), std::move(on_throw), kTarget,
                                 "file task failed");
}

fs::path uploads_dir(const Uploads& uploads) {
    return uploads.data_dir / "uploads";
}

// Owns one descriptor and closes it exactly once, which is why copying is forbidden. A negative
// value means there is nothing to close.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the close's own failure.
    std::error_code close() {
        // The descriptor is given up before the close is attempted, so a second close() or the
        // destructor finds -1 and does nothing. Closing the same number twice could hit a
        // descriptor another thread has opened since.
        int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0) return last_error();
        return {};
    }

  private:
    int fd_;
};

// Loops because write may take only part of the data: if 4 of 10 bytes are accepted, the next
// round offers the remaining 6. A call interrupted by a signal is repeated with the same bytes.
std::error_code write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Syncing a file covers its contents, not its entry in the folder. Without this step a newly
// created or renamed file could be missing under its name after a power loss.
std::error_code sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    Fd guard(fd);
    if (::fsync(fd) != 0) return last_error();
    return guard.close();
}

// Guards g_copy_hook, which a test may replace while a copy runs on another thread.
std::mutex g_hook_mu;
std::function<std::error_code(std::size_t)> g_copy_hook;

// The hook runs with the mutex held, so it must not call set_copy_hook_for_testing itself. With no
// hook installed the result is success.
std::error_code copy_hook(std::size_t index) {
    std::lock_guard lock(g_hook_mu);
    if (!g_copy_hook) return {};
    return g_copy_hook(index);
}

// Copies `from` to the new file `to` and syncs it. On failure the new file is gone again;
// `source_missing` tells a source that does not exist from every other failure.
std::error_code copy_file(const fs::path& from, const fs::path& to, std::size_t index,
                          bool& source_missing) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) {
        // Only a failure to open the source can set this flag, so callers must start it at false.
        source_missing = errno == ENOENT;
        return last_error();
    }
    // O_EXCL makes an existing target an error instead of overwriting it. This failure returns
    // before the cleanup below, so a file that was already there is not unlinked.
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0) return last_error();
    auto copied = [&]() -> std::error_code {
        // Runs once the target exists, so an error from the hook goes through the same removal as
        // a real read or write failure.
        if (auto ec = copy_hook(index)) return ec;
        char buf[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(in.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            if (n == 0) break;
            const std::string_view chunk(buf, static_cast<std::size_t>(n));
            if (auto ec = write_all(out.get(), chunk)) return ec;
        }
        if (::fsync(out.get()) != 0) return last_error();
        // The close is checked as well, since some file systems report a failed write only then.
        return out.close();
    }();
    if (copied) {
        // Has no effect if the lambda already closed the file.
        out.close();
        ::unlink(to.c_str());
    }
    return copied;
}

// Whole megabytes, rounded down: a limit of 26214400 bytes is shown as 25 MB.
std::string too_large_text(std::uint64_t limit) {
    return "Datei ist größer als " + std::to_string(limit / 1048576) + " MB";
}

}  // namespace

// Accepts exactly 32 lowercase hex digits. Slashes and dots are ruled out, so an accepted id
// always names an entry directly inside the uploads folder; uppercase digits are refused too.
bool is_attachment_id(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!ok) return false;
    }
    return true;
}

// Allows 1 to 64 letters, digits or hyphens. As dots and slashes are excluded, the name cannot
// lead out of the avatars folder.
bool is_image_name(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text) {
        bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<fs::path> attachment_path(const Uploads& uploads, std::string_view id) {
    if (!is_attachment_id(id)) return std::nullopt;
    return uploads_dir(uploads) / std::string(id);
}

// Same id check as attachment_path; the prefix keeps unfinished uploads apart from finished ones
// and is what stale_temp_uploads looks for.
std::optional<fs::path> temp_upload_path(const Uploads& uploads, std::string_view id) {
    if (!is_attachment_id(id)) return std::nullopt;
    return uploads_dir(uploads) / (std::string(kTempPrefix) + std::string(id));
}

std::optional<fs::path> image_path(const Uploads& uploads, std::string_view name) {
    if (!is_image_name(name)) return std::nullopt;
    return uploads_dir(uploads) / "avatars" / std::string(name);
}

// Goes through the whole list even when one deletion fails. Malformed ids are skipped, and a file
// that is already gone counts as deleted, so repeating the call does no harm.
void remove_attachment_files_blocking(const Uploads& uploads, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        auto path = attachment_path(uploads, id);
        if (!path) continue;
        if (::unlink(path->c_str()) == 0 || errno == ENOENT) continue;
        auto ec = last_error();
        log::warn(kTarget, "could not delete attachment", {{"error", ec.message()}, {"file", id}});
    }
}

asio::awaitable<void> remove_attachment_files(Uploads uploads, std::vector<std::string> ids) {
    if (ids.empty()) co_return;
    auto work = [uploads, ids = std::move(ids)] {
        remove_attachment_files_blocking(uploads, ids);
        return true;
    };
    co_await on_pool(uploads.pool, std::move(work), false);
}

// Best effort: an invalid name does nothing and a failed unlink is ignored without a log entry.
void remove_image_file_blocking(const Uploads& uploads, std::string_view name) {
    auto path = image_path(uploads, name);
    if (!path) return;
    (void)::unlink(path->c_str());
}

asio::awaitable<void> remove_image_file(Uploads uploads, std::string name) {
    auto work = [uploads, name = std::move(name)] {
        remove_image_file_blocking(uploads, name);
        return true;
    };
    co_await on_pool(uploads.pool, std::move(work), false);
}

asio::awaitable<void> remove_path(Uploads uploads, fs::path path) {
    auto work = [path = std::move(path)] {
        (void)::unlink(path.c_str());
        return true;
    };
    co_await on_pool(uploads.pool, std::move(work), false);
}

// Writes the chunks to a new file at `path` and returns its size and first bytes. The contents are
// synced but the folder is not, so the name becomes durable only through rename_durably or
// sync_folder. On any failure after the open, the partial file is removed.
asio::awaitable<Result<StreamedFile>> stream_to_file(Uploads uploads, ChunkSource next_chunk,
                                                     fs::path path, std::uint64_t limit) {
    using OpenResult = std::expected<int, std::error_code>;
    // Copies the path instead of moving it, because the cleanup at the end still needs it.
    auto open_work = [path]() -> OpenResult {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(last_error());
        return fd;
    };
    // Handed back by on_pool if the work throws, so an exception takes the same path as a failed
    // open.
    OpenResult open_failed = std::unexpected(std::make_error_code(std::errc::io_error));
    auto opened = co_await on_pool(uploads.pool, std::move(open_work), open_failed);
    if (!opened) co_return std::unexpected(error::from_io_error(opened.error()));
    // Shared with every later task, so the descriptor stays open for as long as one of them still
    // holds it.
    auto file = std::make_shared<Fd>(*opened);

    const std::error_code io_failure = std::make_error_code(std::errc::io_error);
    StreamedFile out;
    std::optional<ApiError> failure;
    for (;;) {
        auto chunk = co_await next_chunk();
        // A missing chunk means the source broke off, while an empty one marks the regular end of
        // the upload.
        if (!chunk) {
            failure = error::bad_request("Upload abgebrochen");
            break;
        }
        if (chunk->empty()) break;
        out.size += chunk->size();
        // Checked before writing, so the chunk that crosses the limit never reaches the disk. A
        // file of exactly `limit` bytes is accepted.
        if (out.size > limit) {
            failure = error::make(ErrorKind::TooLarge, too_large_text(limit));
            break;
        }
        // Collects the first 16 bytes across chunk borders: with chunks of 10 and 20 bytes, the
        // first gives 10 and the second 6. A shorter file leaves fewer.
        if (out.first_bytes.size() < 16) {
            out.first_bytes.append(chunk->substr(0, 16 - out.first_bytes.size()));
        }
        // Only a view of the chunk, so the write must be awaited before the next chunk is fetched.
        std::string_view data = *chunk;
        auto write_work = [file, data] { return write_all(file->get(), data); };
        auto ec = co_await on_pool(uploads.pool, std::move(write_work), io_failure);
        if (ec) {
            failure = error::from_io_error(ec);
            break;
        }
    }
    if (!failure) {
        // The sync has to come before the close, as it needs the open descriptor. An error from
        // either one discards the upload.
        auto sync_work = [file] {
            if (::fsync(file->get()) != 0) return last_error();
            return file->close();
        };
        auto ec = co_await on_pool(uploads.pool, std::move(sync_work), io_failure);
        if (ec) failure = error::from_io_error(ec);
    }
    if (failure) {
        auto cleanup = [file, path] {
            file->close();
            (void)::unlink(path.c_str());
            return true;
        };
        co_await on_pool(uploads.pool, std::move(cleanup), false);
        co_return std::unexpected(std::move(*failure));
    }
    co_return out;
}

// The rename replaces an existing target in one step. If syncing the folder then fails, an error
// is returned although the file already has its new name.
asio::awaitable<Result<void>> rename_durably(Uploads uploads, fs::path from, fs::path to) {
    auto work = [from = std::move(from), to = std::move(to)]() -> std::error_code {
        if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
        return sync_dir(to.parent_path());
    };
    const std::error_code io_failure = std::make_error_code(std::errc::io_error);
    auto ec = co_await on_pool(uploads.pool, std::move(work), io_failure);
    if (ec) co_return std::unexpected(error::from_io_error(ec));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> sync_folder(Uploads uploads, fs::path folder) {
    auto work = [folder = std::move(folder)]() -> std::error_code { return sync_dir(folder); };
    const std::error_code io_failure = std::make_error_code(std::errc::io_error);
    auto ec = co_await on_pool(uploads.pool, std::move(work), io_failure);
    if (ec) co_return std::unexpected(error::from_io_error(ec));
    co_return Result<void>{};
}

// Lists temporary uploads whose last change is more than `max_age` ago; one of exactly that age is
// kept. It deletes nothing, and a missing or unreadable folder gives an empty list.
std::vector<fs::path> stale_temp_uploads(const fs::path& data_dir, fs::file_time_type now,
                                         std::chrono::seconds max_age) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(data_dir / "uploads", ec);
    if (ec) return out;
    for (const auto& entry : it) {
        auto name = entry.path().filename().string();
        if (!name.starts_with(kTempPrefix)) continue;
        std::error_code mec;
        auto modified = entry.last_write_time(mec);
        if (mec) continue;
        if (now - modified > max_age) out.push_back(entry.path());
    }
    return out;
}

// Lists files with a valid attachment id for which `has_row` says no.
std::vector<std::string> orphan_attachment_ids(const fs::path& data_dir, fs::file_time_type now,
                                               const std::function<bool(std::string_view)>& has_row,
                                               std::chrono::seconds max_age) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(data_dir / "uploads", ec);
    if (ec) return out;
    for (const auto& entry : it) {
        auto name = entry.path().filename().string();
        if (!is_attachment_id(name)) continue;
        std::error_code mec;
        auto modified = entry.last_write_time(mec);
        // Recent files are skipped before `has_row` is asked, so a copy just made by
        // copy_attachment_files is not reported merely because its row is still to come.
        if (mec || now - modified <= max_age) continue;
        if (!has_row(name)) out.push_back(name);
    }
    return out;
}

// Leaves the source at -1, so only one of the two objects closes the descriptor.
FileReader::FileReader(FileReader&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

FileReader& FileReader::operator=(FileReader&& o) noexcept {
    // Without this check, assigning an object to itself would close its own descriptor.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

asio::awaitable<std::expected<FileReader, std::error_code>> open_for_reading(Uploads uploads,
                                                                             fs::path path) {
    using R = std::expected<int, std::error_code>;
    auto work = [path = std::move(path)]() -> R {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::unexpected(last_error());
        struct stat st {};
        // Folders, pipes and other non-regular files are reported as if nothing existed at that
        // path.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        }
        return fd;
    };
    R failed = std::unexpected(std::make_error_code(std::errc::io_error));
    auto fd = co_await on_pool(uploads.pool, std::move(work), failed);
    if (!fd) co_return std::unexpected(fd.error());
    co_return FileReader(*fd);
}

// Reads from the descriptor's current position, so successive calls walk through the file and must
// not overlap. The result may be shorter than `max`; an empty string means end of file when `max`
// is not zero. `file` must stay open until the await is done.
asio::awaitable<std::expected<std::string, std::error_code>> read_chunk(Uploads uploads,
                                                                        FileReader& file,
                                                                        std::size_t max) {
    using R = std::expected<std::string, std::error_code>;
    int fd = file.fd();
    auto work = [fd, max]() -> R {
        std::string buf(max, '\0');
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(last_error());
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
    };
    R failed = std::unexpected(std::make_error_code(std::errc::io_error));
    auto r = co_await on_pool(uploads.pool, std::move(work), failed);
    co_return r;
}

// Reads up to `count` chunks of at most `max` bytes, never more than `total` altogether. With
// total 100000, max 65536 and count 2 it asks for 65536 and then 34464 bytes. Positions are passed
// explicitly, so the descriptor's own offset, which read_chunk uses, stays untouched.
ChunkBatch read_chunks_blocking(const FileReader& file, std::uint64_t offset, std::size_t max,
                                std::size_t count, std::uint64_t total,
                                std::vector<std::string> storage) {
    ChunkBatch out;
    std::uint64_t left = std::min<std::uint64_t>(total, std::uint64_t{max} * count);
    // Each chunk is read straight into its own string.
    while (left > 0 && !out.end && !out.error) {
        std::string chunk;
        // Reuses a string from the caller, so its existing capacity can save an allocation.
        if (!storage.empty()) {
            chunk = std::move(storage.back());
            storage.pop_back();
        }
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, max));
        std::size_t got = 0;
        // Skips zero-filling memory that is about to be overwritten. The returned count becomes
        // the string's length, so a short read leaves no stray bytes.
        chunk.resize_and_overwrite(want, [&](char* p, std::size_t n) {
            while (got < n) {
                ssize_t r = ::pread(file.fd(), p + got, n - got, static_cast<off_t>(offset + got));
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) {
                    out.error = last_error();
                    break;
                }
                if (r == 0) {
                    out.end = true;
                    break;
                }
                got += static_cast<std::size_t>(r);
            }
            return got;
        });
        left -= got;
        offset += got;
        // Bytes read before an error or the end are still delivered, so a batch can hold chunks
        // and an error together.
        if (got > 0) out.chunks.push_back(std::move(chunk));
    }
    return out;
}

// Fills `into` without waiting for the disk. Success with an empty string means end of file for a
// nonzero `max`; operation_would_block means the data must be fetched by a blocking read.
std::error_code read_cached(const FileReader& file, std::uint64_t offset, std::size_t max,
                            std::string& into) {
    std::error_code failed;
    into.resize_and_overwrite(max, [&](char* p, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            iovec v{p + got, n - got};
            // RWF_NOWAIT: only what the page cache holds; a short count where it ends.
            ssize_t r = ::preadv2(file.fd(), &v, 1, static_cast<off_t>(offset + got), RWF_NOWAIT);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                // An error after some bytes have arrived is dropped and the short count returned;
                // a later call at the new offset meets it again if it persists.
                if (got == 0) failed = last_error();
                break;
            }
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        return got;
    });
    if (!failed) return {};
    into.clear();
    if (failed == std::errc::resource_unavailable_try_again) {
        return std::make_error_code(std::errc::operation_would_block);
    }
    // Both codes can mean that the kernel or file system does not support this kind of read, so
    // callers get a single code to test for.
    if (failed == std::errc::operation_not_supported || failed == std::errc::invalid_argument) {
        return std::make_error_code(std::errc::operation_not_supported);
    }
    return failed;
}

// Asks the open descriptor rather than the path, so the size belongs to the file being read even
// if its name has since been removed or reused.
asio::awaitable<std::expected<std::uint64_t, std::error_code>> file_size(Uploads uploads,
                                                                         FileReader& file) {
    using R = std::expected<std::uint64_t, std::error_code>;
    int fd = file.fd();
    auto work = [fd]() -> R {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
        return static_cast<std::uint64_t>(st.st_size);
    };
    R failed = std::unexpected(std::make_error_code(std::errc::io_error));
    auto r = co_await on_pool(uploads.pool, std::move(work), failed);
    co_return r;
}

void set_copy_hook_for_testing(std::function<std::error_code(std::size_t)> hook) {
    std::lock_guard lock(g_hook_mu);
    g_copy_hook = std::move(hook);
}

// Copies all sources or none, returning the new ids in the order of `source_ids`; a repeated
// source gets a separate copy each time. It blocks on the disk, so call it from a thread that may
// wait. An empty list succeeds without touching the disk.
Result<std::vector<std::string>> copy_attachment_files(const Uploads& uploads,
                                                       const std::vector<std::string>& source_ids) {
    std::vector<std::string> made;
    // Removes the copies finished so far. The one that failed is not in `made`, as copy_file has
    // already cleaned up after itself.
    auto fail = [&](ApiError e) -> Result<std::vector<std::string>> {
        remove_attachment_files_blocking(uploads, made);
        return std::unexpected(std::move(e));
    };
    try {
        std::optional<fs::path> folder;
        for (std::size_t i = 0; i < source_ids.size(); ++i) {
            std::string id = db::random_hex(16);
            auto from = attachment_path(uploads, source_ids[i]);
            auto to = attachment_path(uploads, id);
            if (!from || !to) return fail(error::internal());
            bool source_missing = false;
            if (auto ec = copy_file(*from, *to, i, source_missing)) {
                // A source removed meanwhile is an ordinary outcome; everything else is logged.
                if (source_missing) return fail(error::not_found("Anhang"));
                return fail(error::from_io_error(ec));
            }
            made.push_back(std::move(id));
            folder = to->parent_path();
        }
        // All copies land in the same folder, so one sync after the loop covers every new name.
        if (folder) {
            if (auto ec = sync_dir(*folder)) return fail(error::from_io_error(ec));
        }
        return made;
    } catch (...) {
        log::error(kTarget, "copying attachments failed",
                   {{"error", pool::describe(std::current_exception())}});
        return fail(error::internal());
    }
}

}  // namespace kestrum::files
