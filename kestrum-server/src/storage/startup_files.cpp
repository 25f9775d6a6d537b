// Data-folder steps of the server start: folders, the staged restore swap, the set-up code file.
#include "storage/startup_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/maintenance.hpp"
#include "storage/backup.hpp"
#include "storage/db.hpp"

namespace kestrum::startup_files {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// kestrum.db.before-restore-{label}, with "-1", "-2", ... when an earlier swap in the same
// second set a copy aside under that name: a set-aside database is never replaced.
std::string free_aside_name(const fs::path& data_dir) {
    const std::string base =
        (data_dir / ("kestrum.db.before-restore-" + maintenance::timestamp_label(db::now_ms())))
            .string();
    for (int n = 0;; ++n) {
        std::string name = n == 0 ? base : base + "-" + std::to_string(n);
        if (!exists(name) && !exists(name + "-wal") && !exists(name + "-shm")) return name;
    }
}

void fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

std::error_code make_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto e = make_private_dirs(dir.parent_path())) return e;
    }
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    const auto failed = last_error();
    // EEXIST is fine for a folder made meanwhile, not for a file in a folder's place.
    if (failed == std::errc::file_exists && fs::is_directory(dir, ec)) return {};
    if (failed == std::errc::file_exists) return std::make_error_code(std::errc::not_a_directory);
    return failed;
}

std::error_code create_data_folders(const fs::path& data_dir) {
    for (const char* name : {"uploads", "uploads/avatars", "backups"}) {
        if (auto ec = make_private_dirs(data_dir / name)) return ec;
    }
    return {};
}

Result<bool> apply_staged_restore(const fs::path& data_dir) {
    const fs::path pending = data_dir / "restore-pending.db";
    const fs::path live = data_dir / "kestrum.db";
    struct stat st {};
    if (::stat(pending.c_str(), &st) != 0) return false;

    // A damaged, empty or foreign file must never replace a working database.
    if (auto checked = backup::check_candidate(pending); !checked) {
        log::error("kestrum_server::maintenance",
                   "Wiederherstellung verworfen: Sicherungsdatei ist beschädigt",
                   {{"file", pending.string()}, {"error", checked.error().message}});
        return false;
    }

    auto fail = [](const std::error_code& ec) {
        return std::unexpected(error::make(ErrorKind::Internal, ec.message()));
    };
    // What was moved aside, so that a failed step can put the live database back whole.
    std::string aside;
    std::vector<std::string> moved;
    auto put_back = [&] {
        for (const auto& s : moved) ::rename((aside + s).c_str(), (live.string() + s).c_str());
        if (!aside.empty()) ::rename(aside.c_str(), live.c_str());
    };
    if (::stat(live.c_str(), &st) == 0) {
        aside = free_aside_name(data_dir);
        if (::rename(live.c_str(), aside.c_str()) != 0) return fail(last_error());
        // The write-ahead files belong to the set-aside copy: they may hold its last commits.
        // When one cannot follow, everything moves back: a database without its -wal would
        // lose those commits, and the next start would delete a -wal left behind.
        for (const char* suffix : {"-wal", "-shm"}) {
            const std::string from = live.string() + suffix;
            if (::access(from.c_str(), F_OK) != 0) continue;
            if (::rename(from.c_str(), (aside + suffix).c_str()) != 0) {
                auto ec = last_error();
                put_back();
                return fail(ec);
            }
            moved.push_back(suffix);
        }
    } else {
        for (const char* suffix : {"-wal", "-shm"}) ::unlink((live.string() + suffix).c_str());
    }
    if (::rename(pending.c_str(), live.c_str()) != 0) {
        auto ec = last_error();
        put_back();
        return fail(ec);
    }
    // The set-aside copy keeps every account's secrets: private, like a backup.
    if (!aside.empty()) {
        ::chmod(aside.c_str(), 0600);
        for (const auto& s : moved) ::chmod((aside + s).c_str(), 0600);
    }
    fsync_dir(data_dir);
    log::warn("kestrum_server::maintenance", "Datenbank aus Sicherung wiederhergestellt");
    return true;
}

void publish_setup_code(const fs::path& data_dir, const std::optional<std::string>& code) {
    const fs::path file = data_dir / "setup-code.txt";
    if (!code) {
        ::unlink(file.c_str());
        return;
    }
    // The code grants ownership: it goes only into a private file, never into the log.
    const fs::path tmp = data_dir / "setup-code.txt.tmp";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool written = false;
    if (fd >= 0) {
        const std::string body = *code + "\n";
        written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) &&
                  ::fsync(fd) == 0;
        ::close(fd);
        written = written && ::rename(tmp.c_str(), file.c_str()) == 0;
        if (!written) ::unlink(tmp.c_str());
    }
    if (written) {
        fsync_dir(data_dir);
        log::warn(
            "kestrum_server",
            "Noch kein Serverinhaber vorhanden. Der Einrichtungscode steht in " + file.string(),
            {{"file", file.string()}});
    } else {
        log::error("kestrum_server", "Einrichtungscode konnte nicht gespeichert werden",
                   {{"file", file.string()}, {"error", last_error().message()}});
    }
}

}  // namespace kestrum::startup_files
