/*
 * Writes, lists and prunes database backups and prepares a chosen one for restoring. Both
 * write_backup and stage_restore build a complete file under a temporary name, sync it and only
 * then rename it, so a final name never stands for a half-written file. write_backup refuses to
 * replace an existing name, while stage_restore replaces an earlier pending restore. A restore is
 * only staged here: the copy is checked by check_candidate and left in the data folder under
 * kPendingName, and the running database is not touched.
 */
#include "storage/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

#include "core/log.hpp"
#include "core/maintenance.hpp"
#include "storage/startup_files.hpp"

namespace kestrum::backup {
namespace fs = std::filesystem;

namespace {

// Call it directly after the failed system call; a close or unlink in between may overwrite errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Makes a preceding rename or unlink in the folder survive a power loss. Errors are ignored,
// because the change itself has already taken place.
void fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::error_code fsync_file(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A read-only descriptor is enough for fsync on Linux; it flushes what SQLite wrote through
    // its own descriptor.
    if (fd < 0) return last_error();
    std::error_code ec;
    if (::fsync(fd) != 0) ec = last_error();
    ::close(fd);
    return ec;
}

// A name in the folder that no listing shows and no other writer picks.
fs::path temp_path(const fs::path& dir, std::string_view stem) {
    return dir / (".tmp-" + std::string(stem) + "-" + db::random_hex(8));
}

// Gives `tmp` the name `to` unless `to` exists already (then EEXIST, `tmp` untouched).
std::error_code rename_no_replace(const fs::path& tmp, const fs::path& to) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Only these two errors mean that the flag is not supported. Others, above all EEXIST, go back
    // to the caller, and write_backup answers EEXIST with the next number.
    if (errno != EINVAL && errno != ENOSYS) return last_error();
    // File systems without the flag: a hard link never replaces either.
    if (::link(tmp.c_str(), to.c_str()) != 0) return last_error();
    ::unlink(tmp.c_str());
    return {};
}

// A path as a "file:" URI, every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const fs::path& file) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file:";
    for (unsigned char ch : file.string()) {
        if (std::isalnum(ch) || ch == '/' || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += kHex[ch >> 4];
            out += kHex[ch & 15];
        }
    }
    return out;
}

struct CloseDb {
    void operator()(sqlite3* c) const { sqlite3_close_v2(c); }
};
using Handle = std::unique_ptr<sqlite3, CloseDb>;

// The first column of the first row of `sql` as text (none for no row or NULL), or SQLite's
// error text.
std::expected<std::optional<std::string>, std::string> first_text(sqlite3* c, const char* sql) {
    // The statement is finalized on each path after a successful prepare. Both the column text and
    // the error text belong to SQLite, so they are copied into strings before that.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, sql, -1, &st, nullptr) != SQLITE_OK) {
        return std::unexpected(std::string(sqlite3_errmsg(c)));
    }
    std::expected<std::optional<std::string>, std::string> out = std::optional<std::string>{};
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        if (const auto* t = sqlite3_column_text(st, 0)) {
            out = std::optional<std::string>(reinterpret_cast<const char*>(t));
        }
    } else if (rc != SQLITE_DONE) {
        out = std::unexpected(std::string(sqlite3_errmsg(c)));
    }
    sqlite3_finalize(st);
    return out;
}

ApiError invalid(std::string message) {
    return error::validation(message);
}

// Copies `from` into the new file `to` (0600, exclusive) and syncs it; the copy is removed
// again on failure.
std::error_code copy_private(const fs::path& from, const fs::path& to) {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return last_error();
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        auto ec = last_error();
        ::close(in);
        return ec;
    }
    std::error_code ec;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        // A signal can interrupt the call before any data is moved; that is a retry and not an
        // error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ec = last_error();
            break;
        }
        if (n == 0) break;
        // write may take less than it was given: if 40000 of 65536 bytes are written, the next
        // round sends the remaining 25536 from offset 40000.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                ec = last_error();
                break;
            }
            done += w;
        }
        // The break in the inner loop leaves only that loop, so the error has to end the outer one
        // here.
        if (ec) break;
    }
    if (!ec && ::fsync(out) != 0) ec = last_error();
    // close can still report a write error. It counts only if nothing failed before, so that the
    // first cause is the one returned.
    if (::close(out) != 0 && !ec) ec = last_error();
    ::close(in);
    if (ec) ::unlink(to.c_str());
    return ec;
}

}  // namespace

fs::path backups_dir(const fs::path& data_dir) {
    return data_dir / "backups";
}

Result<std::vector<BackupEntry>> list_backups(const fs::path& data_dir) {
    std::vector<BackupEntry> out;
    std::error_code ec;
    fs::directory_iterator it(backups_dir(data_dir), ec);
    // A folder that cannot be opened, as before the first backup, gives an empty list and no
    // error.
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!maintenance::is_backup_name(name)) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0) {
            return std::unexpected(error::from_io_error(last_error()));
        }
        BackupEntry e;
        e.name = std::move(name);
        e.size = static_cast<std::uint64_t>(st.st_size);
        if (st.st_mtim.tv_sec >= 0) {
            // Seconds and nanoseconds become milliseconds: 1700000000 s and 250000000 ns give
            // 1700000000250. Times before 1970 skip this and keep the field's default.
            e.created_at = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                           static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1'000'000;
        }
        out.push_back(std::move(e));
    }
    // Newest first; entries with equal times stay in the order the directory gave them.
    std::stable_sort(out.begin(), out.end(), [](const BackupEntry& a, const BackupEntry& b) {
        return a.created_at > b.created_at;
    });
    return out;
}

Result<BackupEntry> write_backup(db::Sql& c, const fs::path& data_dir, std::int64_t now_ms) {
    const fs::path dir = backups_dir(data_dir);
    if (auto ec = startup_files::make_private_dirs(dir)) {
        return std::unexpected(error::from_io_error(ec));
    }
    // VACUUM INTO writes into an empty file: made here, so it is private from the start.
    const fs::path tmp = temp_path(dir, "backup");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(error::from_io_error(last_error()));
    ::close(fd);
    auto drop_tmp = [&tmp] { ::unlink(tmp.c_str()); };

    // SQLite refuses VACUUM inside a transaction, so `c` must not have one open. The result is a
    // compact copy of the database as a single file.
    if (auto r = c.execute("VACUUM INTO ?1", tmp.string()); !r) {
        drop_tmp();
        return std::unexpected(r.error());
    }
    // Must come before the rename; otherwise a power loss could leave the final name on incomplete
    // data.
    if (auto ec = fsync_file(tmp)) {
        drop_tmp();
        return std::unexpected(error::from_io_error(ec));
    }
    struct stat st {};
    if (::stat(tmp.c_str(), &st) != 0) {
        auto ec = last_error();
        drop_tmp();
        return std::unexpected(error::from_io_error(ec));
    }

    // Two backups within one second get "-1", "-2", ... rather than failing or replacing.
    const std::string label = maintenance::timestamp_label(now_ms);
    // Tries the plain name and then the suffixes -1 to -999. If all are taken, the temporary file
    // is removed and the caller gets a "file exists" error.
    for (int n = 0; n < 1000; ++n) {
        std::string name = "kestrum-" + label + (n == 0 ? "" : "-" + std::to_string(n)) + ".db";
        auto ec = rename_no_replace(tmp, dir / name);
        if (ec == std::errc::file_exists) continue;
        if (ec) {
            drop_tmp();
            return std::unexpected(error::from_io_error(ec));
        }
        fsync_dir(dir);
        return BackupEntry{std::move(name), static_cast<std::uint64_t>(st.st_size), 0};
    }
    drop_tmp();
    return std::unexpected(error::from_io_error(std::make_error_code(std::errc::file_exists)));
}

// Deletes the oldest entries beyond kKeptBackups, but never `keep`, even if a clock change makes
// it look oldest. `listed` has to include `keep`, since the excess is counted from the whole list.
// With two entries too many, the two oldest others go.
void prune_backups(const fs::path& data_dir, const std::vector<BackupEntry>& listed,
                   std::string_view keep) {
    if (listed.size() <= kKeptBackups) return;
    const std::size_t excess = listed.size() - kKeptBackups;
    std::vector<BackupEntry> oldest_first;
    for (const auto& e : listed) {
        if (e.name != keep) oldest_first.push_back(e);
    }
    std::stable_sort(
        oldest_first.begin(), oldest_first.end(),
        [](const BackupEntry& a, const BackupEntry& b) { return a.created_at < b.created_at; });
    const fs::path dir = backups_dir(data_dir);
    // The second bound matters when leaving out `keep` makes the list shorter than the excess. A
    // failed unlink is passed over, and the file stays for a later run.
    for (std::size_t i = 0; i < excess && i < oldest_first.size(); ++i) {
        ::unlink((dir / oldest_first[i].name).c_str());
    }
    fsync_dir(dir);
}

Result<void> check_candidate(const fs::path& file) {
    sqlite3* raw = nullptr;
    // immutable=1 makes SQLite skip locking and ignore journal files, so the file must not change
    // during the check. stage_restore ensures this by passing its own temporary copy.
    int rc = sqlite3_open_v2((file_uri(file) + "?immutable=1").c_str(), &raw,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    // SQLite usually returns a handle even when opening fails, and it has to be closed as well, so
    // it is taken over before rc is looked at.
    Handle c(raw);
    if (rc != SQLITE_OK) {
        // `raw` is null only if SQLite could not allocate a handle; then the text has to come from
        // the code alone.
        std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return std::unexpected(invalid("Datei kann nicht geöffnet werden: " + text));
    }
    // The file comes from outside: its schema may not run functions or change anything.
    sqlite3_db_config(c.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(c.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_exec(c.get(), "PRAGMA trusted_schema=OFF", nullptr, nullptr, nullptr);

    // Opening does not read the file yet, so one that is no database at all is normally noticed
    // here.
    auto version = first_text(c.get(), "PRAGMA user_version");
    if (!version) return std::unexpected(invalid("Keine gültige Datenbank: " + version.error()));
    // Versions below the current one are migrated by the start; 0 is no server database.
    const std::string v = version->value_or("0");
    long long number = 0;
    // On unreadable text from_chars leaves `number` at 0, which the range check below refuses.
    std::from_chars(v.data(), v.data() + v.size(), number);
    if (number < 1 || number > db::kSchemaVersion) {
        return std::unexpected(invalid("Nicht unterstützte Schemaversion " + v));
    }
    // quick_check leaves out the slow comparison of indexes with their tables. It gives a single
    // row "ok", or else rows of problems, of which the first goes into the message.
    auto check = first_text(c.get(), "PRAGMA quick_check");
    if (!check) return std::unexpected(invalid(check.error()));
    if (check->value_or("") != "ok") {
        return std::unexpected(invalid("Datenbank ist beschädigt: " + check->value_or("")));
    }
    // Shows that the table exists and can be read; the count is not used, so an empty table
    // passes.
    auto users = first_text(c.get(), "SELECT count(*) FROM users");
    if (!users) return std::unexpected(invalid(users.error()));
    return {};
}

Result<void> stage_restore(const fs::path& data_dir, std::string_view name) {
    // Comes before anything else because the name is joined to a path right after.
    if (!maintenance::is_backup_name(name)) {
        return std::unexpected(error::validation(kInvalidNameMessage));
    }
    const fs::path source = backups_dir(data_dir) / std::string(name);
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return std::unexpected(error::not_found("Sicherung"));

    // Placed in the data folder itself, next to its final name, so that the rename below stays
    // within one directory.
    const fs::path tmp = temp_path(data_dir, "restore");
    // The copy is checked and not the source, so the bytes that pass are the ones that get staged.
    // No cleanup is needed here, since copy_private removes its own file on failure.
    if (auto ec = copy_private(source, tmp)) return std::unexpected(invalid(ec.message()));
    if (auto checked = check_candidate(tmp); !checked) {
        ::unlink(tmp.c_str());
        return checked;
    }
    // A plain rename replaces an existing pending file in one step, so the restore staged last
    // wins.
    if (::rename(tmp.c_str(), (data_dir / kPendingName).c_str()) != 0) {
        auto ec = last_error();
        ::unlink(tmp.c_str());
        return std::unexpected(invalid(ec.message()));
    }
    fsync_dir(data_dir);
    return {};
}

}  // namespace kestrum::backup
