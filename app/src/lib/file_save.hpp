// File save transfers: the web client writes a file the user chose in the shell's save dialog
// in raw chunks, then keeps or discards it. Only a path that the dialog returned in this run
// may be written (a one-time grant). The bytes go to a temporary sibling, which keep renames
// onto the destination and discard removes; a file that existed before is never touched by a
// discard. At most kMaxOpenSaves transfers are open at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace quendra::lib {

inline constexpr std::size_t kSaveBufferSize = 1024 * 1024;
inline constexpr std::size_t kMaxOpenSaves = 16;

class FileSaves {
  public:
    FileSaves() = default;
    // Removes the temporary files of transfers that were never ended.
    ~FileSaves();
    FileSaves(const FileSaves&) = delete;
    FileSaves& operator=(const FileSaves&) = delete;

    // The save dialog records the path it returned; one begin may use it.
    void grant(const std::string& path);
    // Uses up the grant of `path` for a writer of its own (a download); false without one.
    bool take_grant(const std::string& path);

    // The new transfer's id (1, 2, 3, ...; a failure uses up none).
    std::expected<std::uint32_t, std::string> begin(const std::string& path);
    // The bytes accepted for the transfer so far.
    std::expected<std::uint64_t, std::string> chunk(std::uint32_t id,
                                                    std::span<const std::uint8_t> body);
    // keep: the byte count once the file is in place; discard: 0.
    std::expected<std::uint64_t, std::string> end(std::uint32_t id, bool keep);

    std::size_t open_count() const;

  private:
    struct Transfer {
        int fd = -1;
        std::filesystem::path dest;
        std::filesystem::path temp;
        std::string buffer;  // at most kSaveBufferSize bytes not yet written
        std::uint64_t count = 0;
    };
    static int flush(Transfer& t);
    static void discard(Transfer& t);

    mutable std::mutex mu_;  // guards granted_, open_ and each transfer's buffer
    std::set<std::string> granted_;
    std::map<std::uint32_t, std::unique_ptr<Transfer>> open_;
    std::atomic<std::uint32_t> next_id_{1};
};

// Reads the "x-id" header value: decimal u32, optionally after "+", nothing else.
std::optional<std::uint32_t> parse_transfer_id(std::string_view value);

}  // namespace quendra::lib
