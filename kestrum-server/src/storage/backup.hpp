// Backups of a server's database: written by VACUUM INTO as complete, consistent copies into
// <data>/backups, listed, pruned to the newest ones, and checked and staged as
// <data>/restore-pending.db for the next start to swap in.
//
// Every file here is written to a temp file in its folder (0600), synced and then given its
// name without replacing another file, and the folder is synced. All of it blocks: run it on
// the blocking pool (write_backup inside a unit of work).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "storage/db.hpp"

namespace kestrum::backup {

inline constexpr std::string_view kTarget = "kestrum_server::maintenance";
// Backups kept by pruning, the new one included.
inline constexpr std::size_t kKeptBackups = 20;
inline constexpr std::string_view kPendingName = "restore-pending.db";
inline constexpr std::string_view kInvalidNameMessage = "Ungültiger Sicherungsname";

// One backup as the operations report it.
struct BackupEntry {
    std::string name;
    std::uint64_t size = 0;
    std::int64_t created_at = 0;  // ms; the file's modification time in a listing

    friend bool operator==(const BackupEntry&, const BackupEntry&) = default;
};

std::filesystem::path backups_dir(const std::filesystem::path& data_dir);

// The files of the backups folder that pass maintenance::is_backup_name, newest modification
// time first (a stable order for equal times). A folder that cannot be read gives an empty
// list; a backup whose metadata cannot be read fails the listing (error::from_io_error).
Result<std::vector<BackupEntry>> list_backups(const std::filesystem::path& data_dir);

// Writes a copy of the database on `c` into a new backup named "kestrum-{label}.db" for
// `now_ms` ("kestrum-{label}-1.db", "-2", ... when that name is taken), creating the folder
// (0700) when it is missing. Answers the name and size (created_at left 0). A failure leaves
// no file behind: the copy is made under a temp name that no listing shows.
Result<BackupEntry> write_backup(db::Sql& c, const std::filesystem::path& data_dir,
                                 std::int64_t now_ms);

// Deletes the oldest backups of `listed` (by created_at, stable) beyond kKeptBackups, never
// the one named `keep` (the backup just made, whatever the times of the older ones);
// failures to delete are ignored.
void prune_backups(const std::filesystem::path& data_dir, const std::vector<BackupEntry>& listed,
                   std::string_view keep);

// The checks a database file must pass before it may replace the live one, on a read-only,
// immutable, defensive connection without trusted schema: it opens ("Datei kann nicht
// geöffnet werden: {}"), has a user_version ("Keine gültige Datenbank: {}") from 1 to the
// schema version ("Nicht unterstützte Schemaversion {}"; an empty file has 0), passes
// PRAGMA quick_check ("Datenbank ist beschädigt: {}") and has a readable users table. Every
// failure is VALIDATION.
Result<void> check_candidate(const std::filesystem::path& file);

// backup.restore's file work for a backup name: the name rule (VALIDATION), the file's
// existence (NOT_FOUND "Sicherung nicht gefunden"), then a private copy beside the live
// database that must pass check_candidate and becomes restore-pending.db (replacing an earlier
// one). The checks run on the copy, so the staged bytes are the checked bytes. Any failure
// leaves an earlier staged file and the live database untouched; copy failures are VALIDATION
// with the OS text.
Result<void> stage_restore(const std::filesystem::path& data_dir, std::string_view name);

}  // namespace kestrum::backup
