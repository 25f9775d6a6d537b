// The storage ceiling of a message send: rows per second when every row of message size goes
// into the server's own `messages` table (with its full-text triggers) in its own transaction,
// on a database opened exactly as the server opens its file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrum::bench {

struct StorageFigures {
    std::int64_t rows = 0;
    double seconds = 0;
    double rows_per_sec = 0;
    std::size_t content_bytes = 0;
};

// A text of about `bytes` bytes of words, different for every `seed`, so that the full-text
// index grows as it does for real messages.
std::string message_text(std::uint64_t seed, std::size_t bytes);

// Creates `db_file` anew (it must not exist), inserts `rows` rows one transaction each and
// measures. Empty `error` on success.
struct StorageRun {
    StorageFigures figures;
    std::string error;
};
StorageRun measure_storage_limit(const std::filesystem::path& db_file, std::int64_t rows,
                                 std::size_t content_bytes);

}  // namespace kestrum::bench
