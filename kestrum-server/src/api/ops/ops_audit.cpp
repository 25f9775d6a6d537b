// audit.list and the page query under it.
#include "api/ops/ops_audit.hpp"

#include <limits>

#include "hub/state.hpp"
#include "storage/perms.hpp"

namespace kestrum::ops_audit {

Result<std::vector<AuditEntry>> load_audit_entries(db::Sql& c, std::optional<std::int64_t> before) {
    auto st = TRY(c.prepare(
        "SELECT id, ts, actor_id, action, target, detail FROM audit_log WHERE id < ?1 ORDER BY "
        "id DESC LIMIT ?2"));
    // Without `before` the largest 64-bit value stands in, so one statement serves the first page
    // and later ones. The comparison is strict: if a page ends with id 801, passing 801 starts the
    // next one at 800, with no entry repeated.
    TRY(st.bind_all(before.value_or(std::numeric_limits<std::int64_t>::max()), kAuditPage));
    std::vector<AuditEntry> out;
    while (TRY(st.step())) {
        AuditEntry e;
        e.id = TRY(st.int64(0));
        e.ts = TRY(st.int64(1));
        // May be null in the table, unlike the other columns, which are read as plain values.
        e.actor_id = TRY(st.opt_int64(2));
        e.action = TRY(st.text(3));
        e.target = TRY(st.text(4));
        e.detail = TRY(st.text(5));
        out.push_back(std::move(e));
    }
    return out;
}

nlohmann::json to_json(const AuditEntry& entry) {
    return nlohmann::json{
        {"action", entry.action},
        {"actor_id", entry.actor_id ? nlohmann::json(*entry.actor_id) : nlohmann::json(nullptr)},
        {"detail", entry.detail},
        {"id", entry.id},
        {"target", entry.target},
        {"ts", entry.ts},
    };
}

boost::asio::awaitable<Result<nlohmann::json>> list_audit(ws::Connection& conn, nlohmann::json d) {
    // Parsed before the rights check, so a malformed request gets its own error whoever sends it.
    auto req = CO_TRY(json_in::read<AuditReq>(d));
    ServerState& state = *conn.state;
    CO_TRY(perms::require_server(state.access, conn.user_id, perms::VIEW_AUDIT_LOG));
    auto work = [before = req.before](db::Sql& c) { return load_audit_entries(c, before); };
    CO_TRY_AWAIT(entries, db::call(state.db, std::move(work)));
    nlohmann::json out = nlohmann::json::array();
    // Keeps the newest-first order; the last element's id is the `before` of the next page.
    for (const auto& e : *entries) out.push_back(to_json(e));
    co_return out;
}

}  // namespace kestrum::ops_audit
