// The data-folder steps of a server start: its folders, the staged restore swap and the owner
// set-up code file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/error.hpp"

namespace kestrum::startup_files {

// mkdir -p with mode 0700 for every folder it creates; an existing folder is fine, a file in
// its place is ENOTDIR.
std::error_code make_private_dirs(const std::filesystem::path& dir);

// Creates uploads, uploads/avatars and backups (and a missing data folder) with mode 0700;
// existing folders are fine.
std::error_code create_data_folders(const std::filesystem::path& data_dir);

// When restore-pending.db exists and passes backup::check_candidate, moves kestrum.db (with its
// -wal and -shm files) aside as kestrum.db.before-restore-{label} and puts the pending file in
// its place; true when it swapped ("-1", "-2", ... appended to a set-aside name already
// taken). A damaged, empty or foreign pending file is left where it is (ERROR logged)
// and the live database stays untouched. A failed rename is an error with the OS text.
Result<bool> apply_staged_restore(const std::filesystem::path& data_dir);

// Writes setup-code.txt (mode 0600, code + LF) when there is a code, else removes it. The code
// itself never reaches the log; the WARN names only the file.
void publish_setup_code(const std::filesystem::path& data_dir,
                        const std::optional<std::string>& code);

}  // namespace kestrum::startup_files
