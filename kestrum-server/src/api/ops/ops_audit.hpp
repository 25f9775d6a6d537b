// The audit log as holders of VIEW_AUDIT_LOG read it: pages of at most 100 entries, newest
// first, each page older than the smallest id of the one before.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json_in.hpp"
#include "storage/db.hpp"
#include "transport/connection.hpp"

namespace kestrum::ops_audit {

inline constexpr std::int64_t kAuditPage = 100;

// One stored audit row.
struct AuditEntry {
    std::int64_t id = 0;
    std::int64_t ts = 0;
    std::optional<std::int64_t> actor_id;
    std::string action;
    std::string target;
    std::string detail;

    friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

// "audit.list" d: {before?} or [before]; null counts as absent.
struct AuditReq {
    std::optional<std::int64_t> before;

    static constexpr std::string_view json_name = "AuditReq";
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("before", &AuditReq::before)};
    }
};

// The kAuditPage newest entries with an id below `before` (all when absent), newest first.
Result<std::vector<AuditEntry>> load_audit_entries(db::Sql& c, std::optional<std::int64_t> before);
// {"action", "actor_id", "detail", "id", "target", "ts"}; a missing actor is null.
nlohmann::json to_json(const AuditEntry& entry);

// VIEW_AUDIT_LOG; answers one page as an array of entry objects.
boost::asio::awaitable<Result<nlohmann::json>> list_audit(ws::Connection& conn, nlohmann::json d);

}  // namespace kestrum::ops_audit
