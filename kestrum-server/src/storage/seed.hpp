// The first content of a new database, and what every start gathers from the database before
// serving: settings, the access cache, the owner set-up code and the TURN secret.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "storage/access.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"

namespace kestrum::seed {

struct SeedOutcome {
    ServerSettings settings;
    AccessCache access;
    std::optional<std::string> setup_code;  // present exactly while no active owner exists
    std::string turn_secret;
};

// Runs once per start, holding the handle's connection throughout. When `created_new` (the
// file's schema version was 0 before migrating) and no role exists, inserts the default roles,
// categories, channels and settings in one transaction; an existing database is never seeded.
// Then reads the settings, loads the access cache, finds or creates the owner set-up invite
// while there is no active owner, and reads or creates the TURN secret.
Result<SeedOutcome> seed(db::Db& db, bool created_new);

// Inside the seeding transaction: the voice category; returns its row id.
Result<std::int64_t> seed_voice_category(db::Sql& c);

}  // namespace kestrum::seed
