/*
 * Shared pieces of the administration operations: a name check, a role lookup in an already locked
 * cache, and the closing step of a structure change.
 */
#include "api/ops/ops_admin.hpp"

#include "api/hello.hpp"
#include "core/text.hpp"
#include "hub/state.hpp"

namespace kestrum::ops_admin {

Result<std::string> check_name(std::string_view name, std::size_t max_chars,
                               std::string_view field) {
    std::string cleaned = TRY(text::clean_text(name, max_chars, false, field));
    if (cleaned.empty()) {
        return std::unexpected(error::validation(std::string(field) + ": darf nicht leer sein"));
    }
    return cleaned;
}

Result<RoleAccess> find_role(const AccessCache& cache, std::int64_t role_id) {
    auto it = cache.roles.find(role_id);
    if (it == cache.roles.end()) return std::unexpected(error::not_found("Rolle"));
    // A copy, so the result stays usable after the caller releases the lock.
    return it->second;
}

boost::asio::awaitable<Result<void>> after_structure_change(ServerState& state) {
    auto reloaded = co_await lib::reload_access_cache(state);
    // A failed reload ends here, so no guild objects go out from a stale cache.
    if (!reloaded) co_return reloaded;
    co_return co_await hello::broadcast_guild_sync(state);
}

}  // namespace kestrum::ops_admin
