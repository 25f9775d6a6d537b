/*
 * Prepares the database for a start: fills it with default content when it holds none, then
 * gathers what the server runs on into a SeedOutcome. seed does this on one connection, and the
 * order matters, because the loaders must see the rows seed_structure has just committed. An error
 * at any step ends the call without an outcome.
 */
#include "storage/seed.hpp"

#include <array>
#include <string_view>

#include "storage/store.hpp"

namespace kestrum::seed {

namespace {

struct DefaultRole {
    std::string_view name;
    std::string_view color;
    std::int64_t permissions;
    std::int64_t position;
    bool is_default;
};

// Permissions are decimal values of the bits in perms.hpp. 1073741824 is ADMINISTRATOR; 195 is 1 +
// 2 + 64 + 128, that is VIEW_CHANNEL, SEND_MESSAGES, CONNECT and SPEAK; 511967 has the bits below
// 1 << 19 except MANAGE_CHANNELS, MANAGE_ROLES and MANAGE_SERVER.
constexpr std::array<DefaultRole, 4> kDefaultRoles = {{
    {"Administrator", "#e5484d", 1073741824, 40, false},
    {"Moderator", "#3e9b4f", 511967, 30, false},
    {"Mitglied", "", 971, 20, true},
    {"Gast", "#8b8d98", 195, 10, false},
}};

constexpr std::size_t kSetupCodeLength = 12;

Result<void> seed_structure(db::Sql& c) {
    auto tx = TRY(db::Transaction::begin(c));
    for (const auto& r : kDefaultRoles) {
        TRY(
            c.execute("INSERT INTO roles (name, permissions, position, color, is_default) "
                      "VALUES (?1, ?2, ?3, ?4, ?5)",
                      r.name, r.permissions, r.position, r.color, r.is_default));
    }
    const std::int64_t now = db::now_ms();
    TRY(c.execute("INSERT INTO categories (name, position) VALUES ('Textkanäle', 0)"));
    // Read at once, because the voice category's insert replaces the connection's last row id.
    const std::int64_t text_category = c.last_insert_rowid();
    const std::int64_t voice_category = TRY(seed_voice_category(c));
    TRY(
        c.execute("INSERT INTO channels (kind, name, topic, category_id, position, created_at) "
                  "VALUES ('text', 'allgemein', 'Allgemeiner Austausch', ?1, 0, ?2)",
                  text_category, now));
    TRY(
        c.execute("INSERT INTO channels (kind, name, category_id, position, created_at) "
                  "VALUES ('voice', 'Allgemein', ?1, 0, ?2)",
                  voice_category, now));
    // This row also marks the database as seeded: while it exists, the sum in seed is at least 1,
    // even with no roles, categories or channels left.
    TRY(settings::save_settings(c, settings::default_settings()));
    TRY(tx.commit());
    return {};
}

Result<std::optional<std::string>> owner_setup_code(db::Sql& c) {
    if (TRY(store::count_active_owners(c)) > 0) return std::optional<std::string>{};
    // An invite left from an earlier start is reused, so the code stays the same across restarts.
    auto row = TRY(c.query_row("SELECT code FROM invites WHERE owner_setup=1 LIMIT 1"));
    if (row) return std::optional<std::string>{TRY(row->text(0))};
    auto code = db::random_code(kSetupCodeLength);
    TRY(store::insert_invite(c, code, std::nullopt, std::nullopt, std::int64_t{1}, std::nullopt,
                             true));
    return std::optional<std::string>{std::move(code)};
}

}  // namespace

Result<std::int64_t> seed_voice_category(db::Sql& c) {
    TRY(c.execute("INSERT INTO categories (name, position) VALUES ('Sprachkanäle', 1)"));
    return c.last_insert_rowid();
}

Result<SeedOutcome> seed(db::Db& db, bool created_new) {
    return db.with_connection([&](db::Sql& c) -> Result<SeedOutcome> {
        // A database made in this start is seeded. So is one whose first seed never
        // committed (no roles, categories, channels or settings at all): nothing there can be
        // lost. A database that only lost its roles starts as it is.
        auto empty = TRY(
            c.query_row("SELECT (SELECT count(*) FROM roles) + (SELECT count(*) FROM categories) +"
                        " (SELECT count(*) FROM channels) +"
                        " (SELECT count(*) FROM settings WHERE key='server')"));
        // Right after seeding the sum is 4 roles + 2 categories + 2 channels + 1 settings row = 9.
        // Losing the roles leaves 5, so this stays false.
        const bool never_seeded = empty && TRY(empty->int64(0)) == 0;
        auto roles = TRY(c.query_row("SELECT count(*) FROM roles"));
        const bool no_roles = roles && TRY(roles->int64(0)) == 0;
        if ((created_new && no_roles) || never_seeded) TRY(seed_structure(c));
        SeedOutcome out;
        out.settings = TRY(settings::load_settings(c));
        out.access = TRY(access::load_access_cache(c));
        out.setup_code = TRY(owner_setup_code(c));
        out.turn_secret = TRY(settings::load_or_create_turn_secret(c));
        return out;
    });
}

}  // namespace kestrum::seed
