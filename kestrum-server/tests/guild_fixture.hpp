// A seeded server state for the guild structure operations: an owner, an administrator, a
// moderator (creates channels, manages neither channels nor roles), a plain member and a role
// manager ranking at 35, each with one connection whose frames the test reads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/ops/ops_guild.hpp"
#include "state_fixture.hpp"
#include "storage/perms.hpp"
#include "test_util.hpp"

namespace kestrum::testing {

using nlohmann::json;

inline constexpr std::int64_t kTextCategory = 1;   // "Textkanäle", position 0
inline constexpr std::int64_t kVoiceCategory = 2;  // "Sprachkanäle", position 1
inline constexpr std::int64_t kVoiceChannel = 2;   // "Allgemein"

struct Guild : TestState {
    Guild() {
        manager_role =
            add_role("Rollenverwaltung",
                     perms::VIEW_CHANNEL | perms::SEND_MESSAGES | perms::MANAGE_ROLES, 35);
        owner = add_user("olga", 0);
        exec("UPDATE users SET is_owner=1 WHERE id=" + s(owner));
        admin = add_user("adam", kAdminRole);
        moderator = add_user("mona", kModeratorRole);
        member = add_user("max", kMemberRole);
        manager = add_user("rita", manager_role);
        reload();
        for (auto id : {owner, admin, moderator, member, manager}) clients[id] = connect(id);
        std::filesystem::create_directories(uploads());
    }

    std::int64_t add_role(const std::string& name, Perms bits, std::int64_t position) {
        auto r = with([&](db::Sql& c) -> Result<std::int64_t> {
            TRY(c.execute("INSERT INTO roles (name, permissions, position) VALUES (?1, ?2, ?3)",
                          name, static_cast<std::int64_t>(bits), position));
            return c.last_insert_rowid();
        });
        if (!r) std::abort();
        return *r;
    }

    Result<json> call(std::int64_t who, router::Handler h, const json& d) {
        return run(*clients.at(who), h, d);
    }
    // Drops every frame queued so far.
    void drain() {
        for (auto& [id, c] : clients) c->texts();
    }
    // The payloads of the named events queued for one user, in order.
    std::vector<json> events(std::int64_t who, std::string_view ev) {
        std::vector<json> out;
        for (const auto& t : clients.at(who)->texts()) {
            auto j = json::parse(t);
            if (j["ev"] == ev) out.push_back(j["d"]);
        }
        return out;
    }
    std::string audit_rows() {
        return shell("SELECT actor_id, action, target, detail FROM audit_log ORDER BY id");
    }
    std::filesystem::path uploads() const { return dir.path() / "uploads"; }

    std::int64_t manager_role = 0;
    std::int64_t owner = 0, admin = 0, moderator = 0, member = 0, manager = 0;
    std::map<std::int64_t, std::unique_ptr<Client>> clients;
};

inline ApiError denied() {
    return error::permission_denied();
}

}  // namespace kestrum::testing
