// Maintenance helpers of the server.
#pragma once

#include <cstdint>
#include <string>

namespace kestrum::maintenance {

// The UTC date and time of `ms` (milliseconds since the Unix epoch) as "YYYYMMDD-HHMMSS",
// used in backup and restore file names.
std::string timestamp_label(std::int64_t ms);

}  // namespace kestrum::maintenance
