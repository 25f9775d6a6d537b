// The stored files of a server below <data>/uploads: attachments under their ids, a running
// upload as "tmp-<id>", avatars and the server icon in "avatars" under their image names.
// The path functions here are the only way a path under "uploads" is built; they refuse every
// text that is not an id or an image name, so nothing outside the folders is reachable.
//
// All file work (writing, syncing, renaming, removing, reading) runs on the blocking pool;
// the *_blocking forms are for code that already runs there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.hpp"

namespace kestrum::files {

namespace asio = boost::asio;
namespace fs = std::filesystem;

inline constexpr std::string_view kTarget = "kestrum_server::files";
inline constexpr std::string_view kTempPrefix = "tmp-";
// Temporary upload files older than this are left-overs of a crash or a failed rename.
inline constexpr std::chrono::seconds kTempMaxAge{3600};

// Exactly 32 bytes of 0-9 and a-f.
bool is_attachment_id(std::string_view text);
// 1 to 64 bytes of A-Z, a-z, 0-9 and '-'.
bool is_image_name(std::string_view text);

// The uploads of one server: the data folder below which they live, and the blocking pool
// that runs their file work.
struct Uploads {
    fs::path data_dir;
    asio::thread_pool::executor_type pool;
};

// The next piece of a body being received; an empty view at the end, an error when the body
// broke off. The view stays valid until the next call.
using ChunkSource =
    std::function<asio::awaitable<std::expected<std::string_view, std::error_code>>()>;

// <data>/uploads/<id> for an attachment id, none otherwise. Never looks at the disk.
std::optional<fs::path> attachment_path(const Uploads& uploads, std::string_view id);
// <data>/uploads/tmp-<id> for an attachment id, none otherwise.
std::optional<fs::path> temp_upload_path(const Uploads& uploads, std::string_view id);
// <data>/uploads/avatars/<name> for an image name, none otherwise.
std::optional<fs::path> image_path(const Uploads& uploads, std::string_view name);

// Removes the file of every attachment id in the list, one unlink each; texts that are no id
// are skipped, a missing file is silent, other failures log WARN "could not delete
// attachment" {error, file=id} and the rest goes on.
void remove_attachment_files_blocking(const Uploads& uploads, const std::vector<std::string>& ids);
asio::awaitable<void> remove_attachment_files(Uploads uploads, std::vector<std::string> ids);
// Removes the image file of that name, if it is an image name; every outcome is ignored.
void remove_image_file_blocking(const Uploads& uploads, std::string_view name);
asio::awaitable<void> remove_image_file(Uploads uploads, std::string name);
// Removes a file, ignoring the outcome.
asio::awaitable<void> remove_path(Uploads uploads, fs::path path);

// What stream_to_file wrote: the body's first 16 bytes (fewer for a shorter body) and its
// length.
struct StreamedFile {
    std::string first_bytes;
    std::uint64_t size = 0;
};

// Writes a request body into a new file at `path` (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600),
// chunk by chunk, and syncs it. A body over `limit` bytes fails with TOO_LARGE "Datei ist
// größer als {limit / 2^20} MB" as soon as the running total passes the limit; a broken body
// with BAD_REQUEST "Upload abgebrochen"; file errors through error::from_io_error. On every
// failure the file is removed again before this returns.
asio::awaitable<Result<StreamedFile>> stream_to_file(Uploads uploads, ChunkSource next_chunk,
                                                     fs::path path, std::uint64_t limit);

// Renames `from` to `to` and syncs the folder of `to`, so the new name is durable before a
// row names it. Errors through error::from_io_error; `from` stays in place on failure.
asio::awaitable<Result<void>> rename_durably(Uploads uploads, fs::path from, fs::path to);

// Syncs `folder`, so a file made in it directly is durable under its name before a row or
// setting names it. Errors through error::from_io_error.
asio::awaitable<Result<void>> sync_folder(Uploads uploads, fs::path folder);

// The "tmp-" files of <data>/uploads whose last change lies more than `max_age` before `now`
// (what housekeeping deletes). Unreadable entries are skipped.
std::vector<fs::path> stale_temp_uploads(const fs::path& data_dir, fs::file_time_type now,
                                         std::chrono::seconds max_age = kTempMaxAge);

// The attachment files of <data>/uploads older than `max_age` whose id has no row (what a
// crash between the rename and the row's insert leaves); `has_row` answers for one id.
std::vector<std::string> orphan_attachment_ids(const fs::path& data_dir, fs::file_time_type now,
                                               const std::function<bool(std::string_view)>& has_row,
                                               std::chrono::seconds max_age = kTempMaxAge);

// An open file read in chunks for a download.
class FileReader {
  public:
    FileReader() = default;
    explicit FileReader(int fd) : fd_(fd) {}
    FileReader(FileReader&& o) noexcept;
    FileReader& operator=(FileReader&& o) noexcept;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Opens a file for reading (not following a symbolic link); the OS error on failure.
asio::awaitable<std::expected<FileReader, std::error_code>> open_for_reading(Uploads uploads,
                                                                             fs::path path);
// Up to `max` bytes from the current position; empty at the end of the file.
asio::awaitable<std::expected<std::string, std::error_code>> read_chunk(Uploads uploads,
                                                                        FileReader& file,
                                                                        std::size_t max);
// Up to `count` chunks of at most `max` bytes each from `offset` on, `total` bytes at most in
// all; blocking, for the blocking pool. The chunks are read into the strings of `storage`
// first (their memory reused), then into new ones. `end` is set when the end of the file came
// first, `error` when a read failed (the chunks read before it are kept).
struct ChunkBatch {
    std::vector<std::string> chunks;
    std::error_code error;
    bool end = false;
};
ChunkBatch read_chunks_blocking(const FileReader& file, std::uint64_t offset, std::size_t max,
                                std::size_t count, std::uint64_t total,
                                std::vector<std::string> storage = {});
// Reads up to `max` bytes from `offset` on into `into` (replacing its content, reusing its
// storage) as far as they are in the page cache, without waiting for the disk, so a runtime
// thread may call it; `into` is left empty at the end of the file. would_block when the first
// of them is not cached; operation_not_supported where the file system cannot read without
// waiting.
std::error_code read_cached(const FileReader& file, std::uint64_t offset, std::size_t max,
                            std::string& into);
// The size of an open file.
asio::awaitable<std::expected<std::uint64_t, std::error_code>> file_size(Uploads uploads,
                                                                         FileReader& file);

// Copies the stored files of `source_ids` to fresh ids, in order: each copy created 0600 and
// exclusively, written, synced; then the folder synced. Answers the new ids. On any failure
// the copies made so far are removed: a missing source gives NOT_FOUND "Anhang nicht
// gefunden", any other file-system failure the answer of error::from_io_error. Blocks; call it
// on the blocking pool.
Result<std::vector<std::string>> copy_attachment_files(const Uploads& uploads,
                                                       const std::vector<std::string>& source_ids);

// Tests: called with the index of each copy once its new file exists; a returned error makes
// that copy fail with it. An empty function removes the hook.
void set_copy_hook_for_testing(std::function<std::error_code(std::size_t)> hook);

}  // namespace kestrum::files
