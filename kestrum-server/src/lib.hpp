// Stand-in for the shared server state until the full one lands; replaced by it on merge.
#pragma once
#include <map>
#include <mutex>
#include <utility>

#include "access.hpp"
#include "db.hpp"
#include "hub.hpp"

namespace kestrum {
struct SlowModeMap {
    std::mutex mu;
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> last;
};
struct ServerState {
    db::Db db;
    AccessCacheCell access;
    Hub hub;
    SlowModeMap slow_mode;
};
}  // namespace kestrum
