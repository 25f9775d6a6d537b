// Maintenance helpers of the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::maintenance {

// The UTC date and time of `ms` (milliseconds since the Unix epoch) as "YYYYMMDD-HHMMSS",
// used in backup and restore file names.
std::string timestamp_label(std::int64_t ms);

// Whether a file name is a backup's: "kestrum-" ... ".db", at most 63 bytes of A-Z, a-z, 0-9,
// '-' and '.', never two dots in a row. No such name holds a '/', so it never leaves its folder.
bool is_backup_name(std::string_view name);

}  // namespace kestrum::maintenance
