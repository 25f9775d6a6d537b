// Mentions in message text: the pure search for "@name" candidates and the two halves of
// resolving them (the account lookups inside one unit of work, then the visibility filter
// over the access cache). ops_chat::resolve_mentions joins the halves for the handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "storage/access.hpp"
#include "storage/db.hpp"

namespace kestrum::mentions {

inline constexpr std::size_t kMaxCandidates = 20;
inline constexpr std::size_t kMinName = 2;
inline constexpr std::size_t kMaxName = 32;

// The names mentioned in the text, in order of first appearance, at most 20, distinct under
// ASCII case-insensitive comparison (the spelling written first is kept).
std::vector<std::string> find_candidates(std::string_view text);

// Inside a unit of work: the ids of the active accounts with these names, in candidate order.
Result<std::vector<std::int64_t>> lookup_active_ids(db::Sql& c,
                                                    const std::vector<std::string>& names);

// The ids that may view the channel, order kept; the caller holds the cache's read lock.
std::vector<std::int64_t> keep_viewers(const AccessCache& cache, std::int64_t channel_id,
                                       const std::vector<std::int64_t>& ids);

}  // namespace kestrum::mentions
