// Backups, restore and restart: the owner's operations on a real database file in a temp
// folder (files checked with the sqlite3 shell), the staged file swapped in at the next start,
// and a whole restore through the headless program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/ops/ops_backup.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/maintenance.hpp"
#include "guild_fixture.hpp"
#include "net_helpers.hpp"
#include "server_fixture.hpp"
#include "storage/backup.hpp"
#include "storage/db.hpp"
#include "storage/startup_files.hpp"
#include "test_util.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Guild;
using testing::run_command;

// 2024-01-02 03:04:05 UTC.
constexpr std::int64_t kNow = 1'704'164'645'000;
// This is kNow written as UTC date and time, so the two constants must change together. The
// set-aside name in the staged restore tests holds the same stamp.
constexpr const char* kFirstName = "kestrum-20240102-030405.db";

// The sqlite3 shell's output without its final line break.
std::string sqlite_shell(const fs::path& file, const std::string& sql) {
    // The qualifier is needed: without it this function would call itself and not the shared
    // helper.
    std::string out = testing::sqlite_shell(file, sql);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Keeps the permission bits and drops the file type. A file that cannot be read gives 0, which
// matches neither of the modes expected here, 0600 and 0700, so a missing file fails the
// comparison.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sets a file's modification time to `secs` after the epoch.
void set_mtime(const fs::path& p, std::int64_t secs) {
    // Access and modification time are both set, in whole seconds. The backup list reports
    // milliseconds, so 2000 here shows up there as 2,000,000.
    timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Calls the handlers directly, without a network, on the guild's own data folder. The fixed clock
// is a member and therefore starts after the Guild base has been built; tests move it through
// clock.now to get different backup names.
struct Backups : Guild {
    testing::ClockGuard clock{kNow};

    fs::path folder() const { return dir.path() / "backups"; }
    fs::path pending() const { return dir.path() / "restore-pending.db"; }
    Result<json> create() { return call(owner, &ops_backup::create_backup, json::object()); }
    Result<json> list() { return call(owner, &ops_backup::list_backups, json::object()); }
    // A default argument cannot refer to the member `owner`, so 0 stands for the owner and cannot
    // be used as a user id of its own.
    Result<json> restore(const json& d, std::int64_t who = 0) {
        return call(who ? who : owner, &ops_backup::restore_backup, d);
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder())) {
            out.push_back(e.path().filename().string());
        }
        // Directory iteration has no defined order, so the names are sorted to make comparisons
        // stable.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(BackupName, Rule) {
    // "kestrum-" has 8 characters and ".db" has 3, which leaves 63 - 11 = 52 for the middle of the
    // longest name allowed. The row with 64 - 11 = 53 is one character too long.
    const std::string pad63 = "kestrum-" + std::string(63 - 11, 'a') + ".db";
    // The middle part may be empty, but it may not hold two dots in a row, a slash, a blank or a
    // letter outside ASCII. Prefix and suffix are compared with their case, and a "-wal" file
    // beside a backup is not itself a backup.
    const std::pair<std::string, bool> cases[] = {
        {kFirstName, true},
        {"kestrum-20240102-030405-1.db", true},
        {"kestrum-.db", true},
        {pad63, true},
        {"kestrum-" + std::string(64 - 11, 'a') + ".db", false},
        {"kestrum-a..b.db", false},
        {"kestrum-a/b.db", false},
        {"kestrum-a b.db", false},
        {"kestrum-x.DB", false},
        {"Kestrum-x.db", false},
        {"kestrum-x.db-wal", false},
        {"kestrum-\xc3\xa4.db", false},
        {"backup.db", false},
        {"", false},
    };
    ASSERT_EQ(pad63.size(), 63u);
    for (const auto& [name, want] : cases) {
        EXPECT_EQ(maintenance::is_backup_name(name), want) << name;
    }
}

// Every one of the four is for owners alone: an administrator holding every bit is refused.
TEST(BackupOps, OwnersOnly) {
    Backups t;
    const std::pair<const char*, router::Handler> ops[] = {
        {"server.restart", &ops_backup::restart_server},
        {"backup.create", &ops_backup::create_backup},
        {"backup.list", &ops_backup::list_backups},
        {"backup.restore", &ops_backup::restore_backup},
    };
    // The version goes up with each restart request. If it is unchanged after the loop, no refused
    // call asked for a restart on its way to the refusal.
    const auto version = t.state->restart->version();
    for (auto who : {t.admin, t.moderator, t.member}) {
        for (const auto& [name, handler] : ops) {
            // The body holds a well-formed backup name, so a refused restore cannot be put down to
            // a bad request. That matters because the request is read before the rights are
            // checked.
            auto r = t.call(who, handler, json{{"name", kFirstName}});
            EXPECT_EQ(r, std::unexpected(testing::denied())) << name << " " << who;
        }
    }
    EXPECT_EQ(t.state->restart->version(), version);
    // The folder is made by the first backup, so its absence shows that the refused calls stopped
    // before touching the disk.
    EXPECT_FALSE(fs::exists(t.folder()));
    // The request is read first: a malformed restore is BAD_REQUEST for anybody.
    auto bad = t.restore(json::object(), t.member);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::BadRequest);
    EXPECT_TRUE(bad.error().message.starts_with("Ungültige Anfrage: ")) << bad.error().message;
}

TEST(BackupOps, RestartAuditsAndSignalsEveryTime) {
    Backups t;
    // The subscription is taken before the calls, so that it sees the change they cause.
    auto rx = t.state->restart->subscribe(t.io.get_executor());
    const auto version = t.state->restart->version();
    EXPECT_EQ(t.call(t.owner, &ops_backup::restart_server, json(nullptr)), json::object());
    EXPECT_EQ(t.call(t.owner, &ops_backup::restart_server, json::array()), json::object());
    // Two calls count twice. A request is not dropped because an earlier one is still waiting to
    // be carried out, and each leaves its own audit row. The body plays no part: null and an array
    // are both accepted.
    EXPECT_EQ(t.state->restart->version(), version + 2);
    EXPECT_TRUE(rx.value());
    EXPECT_EQ(t.audit_rows(), testing::s(t.owner) + "|server.restart|server|\n" +
                                  testing::s(t.owner) + "|server.restart|server|\n");
}

TEST(BackupOps, CreateWritesAPrivateConsistentCopyAndListsIt) {
    Backups t;
    EXPECT_EQ(t.list(), json::array());  // no folder yet
    t.add_message(testing::kGeneralChannel, t.member, "vor der Sicherung");
    log::ScopedCapture cap;
    auto made = t.create();
    ASSERT_TRUE(made) << made.error().message;
    // The file name follows from the fixed clock, so it is known before the answer is looked at.
    const fs::path file = t.folder() / kFirstName;
    // In this answer created_at is the fixed clock's time. In the list at the end of the test it
    // follows the file's modification time instead, as the values set there show.
    EXPECT_EQ(*made,
              (json{{"created_at", kNow}, {"name", kFirstName}, {"size", fs::file_size(file)}}));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(t.folder()), 0700u);
    // The sqlite3 shell opens the copy on its own, away from the running server. The message added
    // before the backup must be in that one file.
    EXPECT_EQ(sqlite_shell(file, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(sqlite_shell(file, "SELECT content FROM messages"), "vor der Sicherung");
    EXPECT_EQ(t.names(), std::vector<std::string>{kFirstName});  // no temp file left

    auto logged = cap.find("backup created", "kestrum_server::maintenance");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Info);
    EXPECT_EQ(log::field(logged[0], "name").value_or(""), kFirstName);
    EXPECT_EQ(log::field(logged[0], "size").value_or(""), std::to_string(fs::file_size(file)));

    // A second backup in the same second gets its own name; the first stays as it was.
    const std::string first_bytes = testing::read_file(file);
    // The clock has not moved, so the plain name is already taken and the new backup gets "-1".
    // Comparing the first file's bytes shows that it was not written again.
    auto second = t.create();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->at("name"), "kestrum-20240102-030405-1.db");
    EXPECT_EQ(testing::read_file(file), first_bytes);
    EXPECT_EQ(t.audit_rows(), testing::s(t.owner) + "|backup.create|" + kFirstName + "|\n" +
                                  testing::s(t.owner) +
                                  "|backup.create|kestrum-20240102-030405-1.db|\n");

    // Listed newest first by modification time, not by name; a file outside the rule is not.
    set_mtime(file, 2000);
    set_mtime(t.folder() / "kestrum-20240102-030405-1.db", 1000);
    testing::write_file(t.folder() / "notes.txt", "x");
    auto listed = t.list();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(
        (*listed)[0],
        (json{{"created_at", 2'000'000}, {"name", kFirstName}, {"size", fs::file_size(file)}}));
    EXPECT_EQ((*listed)[1].at("name"), "kestrum-20240102-030405-1.db");
    EXPECT_EQ((*listed)[1].at("created_at"), 1'000'000);
}

TEST(BackupOps, TwentyOneBackupsLeaveTheTwentyNewest) {
    Backups t;
    std::vector<std::string> made;
    for (int i = 0; i < 21; ++i) {
        // One second more per round gives each backup a name of its own without a suffix, from
        // 030405 up to 030425.
        t.clock.now = kNow + i * 1000;
        auto r = t.create();
        ASSERT_TRUE(r) << i << ": " << r.error().message;
        const std::string name = r->at("name");
        made.push_back(name);
        // Modification times that order them apart from the name: older ones further back.
        if (i < 20) set_mtime(t.folder() / name, 1'000'000 + (i % 2 ? i : 40 - i));
    }
    // The oldest by modification time went (i=1), not the first by name (i=0).
    auto names = t.names();
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(std::count(names.begin(), names.end(), made[1]), 0);
    for (int i = 0; i < 21; ++i) {
        if (i == 1) continue;
        EXPECT_EQ(std::count(names.begin(), names.end(), made[i]), 1) << made[i];
        EXPECT_EQ(sqlite_shell(t.folder() / made[i], "PRAGMA quick_check"), "ok") << made[i];
    }
}

// Older backups whose modification times lie ahead of the clock (a clock set back since, a
// folder copied in): pruning takes the oldest of them, never the backup just reported made.
TEST(BackupOps, PruningKeepsTheNewBackupWhateverTheOldTimes) {
    Backups t;
    // Real time is used here and not the fixed clock, because the new file's own modification time
    // comes from the system. One day ahead makes the 20 old files look newer than the backup made
    // after them, so pruning by time alone would delete that new one.
    const std::int64_t ahead = static_cast<std::int64_t>(::time(nullptr)) + 86'400;
    std::vector<std::string> made;
    for (int i = 0; i < 20; ++i) {
        t.clock.now = kNow + i * 1000;
        auto r = t.create();
        ASSERT_TRUE(r) << i << ": " << r.error().message;
        made.push_back(r->at("name"));
        set_mtime(t.folder() / made.back(), ahead + i);
    }
    t.clock.now = kNow + 20 * 1000;
    auto r = t.create();
    ASSERT_TRUE(r) << r.error().message;
    const std::string fresh = r->at("name");
    // The answer reported this backup as made, so its file has to be there. This is the check that
    // fails if pruning counts the new file among the candidates.
    ASSERT_TRUE(fs::exists(t.folder() / fresh)) << fresh;
    EXPECT_EQ(sqlite_shell(t.folder() / fresh, "PRAGMA quick_check"), "ok");
    auto names = t.names();
    EXPECT_EQ(names.size(), 20u);
    EXPECT_EQ(std::count(names.begin(), names.end(), made[0]), 0);  // the oldest old one
    for (int i = 1; i < 20; ++i) {
        EXPECT_EQ(std::count(names.begin(), names.end(), made[i]), 1) << made[i];
    }
}

TEST(BackupOps, RestoreRefusesBadCandidatesAndKeepsAnEarlierStagedFile) {
    Backups t;
    auto made = t.create();
    ASSERT_TRUE(made);
    const fs::path good = t.folder() / kFirstName;
    // The content is not a database on purpose. It only has to be recognisable, so that each
    // refused restore can be shown to have left the staged file as it was.
    testing::write_file(t.pending(), "earlier");
    const auto version = t.state->restart->version();

    auto place = [&](const std::string& name, const std::string& bytes) {
        testing::write_file(t.folder() / name, bytes);
    };
    // Starts from a good backup and changes one thing through the shell. The result is still a
    // readable database, and the refusal can only come from that one change.
    auto copy_with = [&](const std::string& name, const std::string& sql) {
        fs::copy_file(good, t.folder() / name);
        sqlite_shell(t.folder() / name, sql);
    };
    std::string broken = testing::read_file(good);
    // Guarantees that more than 4096 bytes get overwritten in the loop below. The first 4096 bytes
    // stay, among them the SQLite header, so the file still passes for a database and the damage
    // has to be found by checking its content.
    ASSERT_GT(broken.size(), 8192u);
    for (std::size_t i = 4096; i < broken.size(); ++i) broken[i] = static_cast<char>(i * 7);
    place("kestrum-garbage.db", std::string(4096, 'x'));
    // SQLite takes an empty file for an empty database with user_version 0. That is why it is
    // refused with the same message as the v0 copy and not as an invalid database.
    place("kestrum-empty.db", "");
    place("kestrum-broken.db", broken);
    copy_with("kestrum-v7.db", "PRAGMA user_version=7");
    copy_with("kestrum-v0.db", "PRAGMA user_version=0");
    // With foreign keys on, dropping a table first deletes its rows, which could fail on or spread
    // to the tables that refer to users. Switched off, just the table goes.
    copy_with("kestrum-nousers.db", "PRAGMA foreign_keys=OFF; DROP TABLE users");

    struct Case {
        json d;
        ErrorKind kind;
        std::string message;  // a prefix for SQLite's own texts
    };
    // The rows follow the order of the checks: the request's form, the name rule, whether the file
    // exists, then its content. The name with 53 letters is 8 + 53 + 3 = 64 characters long, one
    // over the limit. An empty expected message matches any text; the broken file has it because
    // the wording there is SQLite's own.
    const Case cases[] = {
        {{{"name", "kestrum-a..b.db"}}, ErrorKind::Validation, "Ungültiger Sicherungsname"},
        {{{"name", "kestrum-../kestrum.db"}}, ErrorKind::Validation, "Ungültiger Sicherungsname"},
        {{{"name", "kestrum-a b.db"}}, ErrorKind::Validation, "Ungültiger Sicherungsname"},
        {{{"name", "kestrum-20240102-030405.DB"}},
         ErrorKind::Validation,
         "Ungültiger Sicherungsname"},
        {{{"name", "kestrum-" + std::string(53, 'a') + ".db"}},
         ErrorKind::Validation,
         "Ungültiger Sicherungsname"},
        {{{"name", "kestrum-missing.db"}}, ErrorKind::NotFound, "Sicherung nicht gefunden"},
        {json::array({"kestrum-missing.db"}), ErrorKind::NotFound, "Sicherung nicht gefunden"},
        {{{"name", "kestrum-garbage.db"}},
         ErrorKind::Validation,
         "Keine gültige Datenbank: file is not a database"},
        {{{"name", "kestrum-empty.db"}},
         ErrorKind::Validation,
         "Nicht unterstützte Schemaversion 0"},
        {{{"name", "kestrum-v0.db"}}, ErrorKind::Validation, "Nicht unterstützte Schemaversion 0"},
        {{{"name", "kestrum-v7.db"}}, ErrorKind::Validation, "Nicht unterstützte Schemaversion 7"},
        {{{"name", "kestrum-broken.db"}}, ErrorKind::Validation, ""},
        {{{"name", "kestrum-nousers.db"}}, ErrorKind::Validation, "no such table: users"},
        {json::object(), ErrorKind::BadRequest, "Ungültige Anfrage: "},
        {json::array(), ErrorKind::BadRequest, "Ungültige Anfrage: "},
        {{{"name", 5}}, ErrorKind::BadRequest, "Ungültige Anfrage: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.d.dump());
        auto r = t.restore(c.d);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
        EXPECT_EQ(testing::read_file(t.pending()), "earlier");
    }
    // None of the refused restores may ask for a restart, since the server would go down without a
    // new database to swap in.
    EXPECT_EQ(t.state->restart->version(), version);
    // Nothing but the staged file and the live database in the data folder: no temp copies.
    for (const auto& e : fs::directory_iterator(t.dir.path())) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
    }
    // A broken file says what quick_check found.
    auto broken_answer = t.restore({{"name", "kestrum-broken.db"}});
    ASSERT_FALSE(broken_answer);
    EXPECT_NE(broken_answer.error().message, "");
}

TEST(BackupOps, RestoreStagesAnExactPrivateCopyAndAsksForTheRestart) {
    Backups t;
    auto made = t.create();
    ASSERT_TRUE(made);
    // Subscribed before the restore, so that the signal it sends is seen.
    auto rx = t.state->restart->subscribe(t.io.get_executor());
    const auto version = t.state->restart->version();
    // The array form names the backup too.
    auto r = t.restore(json::array({kFirstName}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (json{{"restarting", true}}));
    EXPECT_EQ(t.state->restart->version(), version + 1);
    EXPECT_TRUE(rx.value());
    // The staged file must equal the backup byte for byte, so the checks made on the way may not
    // alter the copy.
    EXPECT_EQ(testing::read_file(t.pending()), testing::read_file(t.folder() / kFirstName));
    EXPECT_EQ(mode_of(t.pending()), 0600u);
    EXPECT_EQ(sqlite_shell(t.pending(), "PRAGMA integrity_check"), "ok");
    // The audit log also holds the row for creating the backup, so the restore's row is searched
    // for and the whole text is not compared.
    EXPECT_NE(t.audit_rows().find("|backup.restore|" + std::string(kFirstName) + "|"),
              std::string::npos);
}

// ---- the staged file at the next start ---------------------------------------------------------

TEST(StagedRestore, EmptyOrForeignFilesAreRefusedBeforeTheSwap) {
    // The second content is the 16-byte text that opens a SQLite file, with nothing after it, so a
    // look at the opening bytes alone would accept it. The final NUL is added by hand because a
    // string made from a literal leaves it out.
    for (const std::string& bytes : {std::string(), std::string("SQLite format 3") + '\0'}) {
        testing::TempDir dir;
        {
            // The inner block closes the connection before the swap is tried, as it would be at a
            // real start.
            auto opened = db::open(dir / "kestrum.db");
            ASSERT_TRUE(opened);
            ASSERT_TRUE(opened->conn.exec("CREATE TABLE marker(v); INSERT INTO marker VALUES(1)"));
        }
        testing::write_file(dir / "restore-pending.db", bytes);
        auto swapped = startup_files::apply_staged_restore(dir.path());
        ASSERT_TRUE(swapped);
        // The call itself succeeds and reports that nothing was swapped, so a start can go on with
        // the old database. The refused file is left where it is.
        EXPECT_FALSE(*swapped);
        EXPECT_EQ(sqlite_shell(dir / "kestrum.db", "SELECT v FROM marker"), "1");
        EXPECT_EQ(testing::read_file(dir / "restore-pending.db"), bytes);
    }
}

TEST(StagedRestore, ASecondSwapInTheSameSecondKeepsTheFirstSetAsideCopy) {
    testing::TempDir dir;
    // The clock stands still, so both swaps build the same set-aside name and the second one has
    // to move on to "-1".
    testing::ClockGuard clock{kNow};
    auto make_db = [](const fs::path& file, const std::string& marker) {
        auto opened = db::open(file);
        ASSERT_TRUE(opened);
        ASSERT_TRUE(opened->conn.exec("CREATE TABLE marker(v); INSERT INTO marker VALUES('" +
                                      marker + "')"));
    };
    make_db(dir / "kestrum.db", "erste");
    for (const char* next : {"zweite", "dritte"}) {
        // Creating the table works in the second round only if the first swap has taken the staged
        // file away; otherwise the table would already exist there.
        make_db(dir / "restore-pending.db", next);
        auto swapped = startup_files::apply_staged_restore(dir.path());
        ASSERT_TRUE(swapped) << swapped.error().message;
        EXPECT_TRUE(*swapped);
    }
    const std::string aside = (dir / "kestrum.db.before-restore-20240102-030405").string();
    EXPECT_EQ(mode_of(aside), 0600u);
    EXPECT_EQ(mode_of(aside + "-1"), 0600u);
    // The first swap sets "erste" aside under the plain name and makes "zweite" the live database.
    // The second sets "zweite" aside as "-1" and makes "dritte" live. Had the name been reused,
    // "erste" would be lost.
    EXPECT_EQ(sqlite_shell(aside, "SELECT v FROM marker"), "erste");
    EXPECT_EQ(sqlite_shell(aside + "-1", "SELECT v FROM marker"), "zweite");
    EXPECT_EQ(sqlite_shell(dir / "kestrum.db", "SELECT v FROM marker"), "dritte");
}

// A start's folders: missing ones are made private, existing ones are fine, and a file in
// the place of one is a failure, not a folder.
TEST(DataFolders, AFileWhereAFolderBelongsIsAnError) {
    // The empty string is the case with nothing in the way. The others put a file where that
    // folder belongs.
    for (const char* blocked : {"", "uploads", "uploads/avatars", "backups"}) {
        SCOPED_TRACE(blocked);
        testing::TempDir dir;
        if (*blocked) {
            // Only the folder above is made, so that the file can take the place of the last one:
            // for "uploads/avatars" that is "uploads", which then exists already when the call
            // runs.
            fs::create_directories((dir / blocked).parent_path());
            testing::write_file(dir / blocked, "kein Ordner");
        }
        auto ec = startup_files::create_data_folders(dir.path());
        if (!*blocked) {
            EXPECT_FALSE(ec) << ec.message();
            for (const char* f : {"uploads", "uploads/avatars", "backups"}) {
                EXPECT_EQ(mode_of(dir / f), 0700u) << f;
            }
            // A second call finds the folders in place and must report no error, as happens at
            // each later start.
            EXPECT_FALSE(startup_files::create_data_folders(dir.path())) << "again";
        } else {
            EXPECT_TRUE(ec);
            EXPECT_EQ(testing::read_file(dir / blocked), "kein Ordner");
        }
    }
}

// ---- a whole restore through the headless program ----------------------------------------------

// The headless program on a data folder, its output in files beside it.
class Program {
  public:
    explicit Program(const fs::path& data, const fs::path& logs)
        : out_(logs / "stdout"), err_(logs / "stderr") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // The argument list needs writable character pointers, so both values are kept in local
        // strings. They have to live until posix_spawn returns; the child has its own copy after
        // that.
        std::string bin = QUENDRA_SERVER_BINARY;
        std::string folder = data.string();
        char* argv[] = {bin.data(), folder.data(), nullptr};
        // A failed start sets pid_ to 0, which the other methods take to mean that there is no
        // child. Any other value would be signalled and waited for.
        if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    // Covers a test that leaves early through a failed assertion: the program is killed and waited
    // for, so neither a running server nor a zombie remains. After stop() pid_ is 0 and nothing
    // happens here.
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string out() const { return testing::read_file(out_); }
    std::string err() const { return testing::read_file(err_); }
    // Polls until standard output holds `text` `times` times (the program prints it per start).
    bool wait_printed(const std::string& text, int times, std::chrono::seconds limit = 20s) {
        // The steady clock is used so that a change of the system time cannot lengthen or shorten
        // the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::string o = out();
            int n = 0;
            // Counts from the start of the file at each poll, so `times` is the total since the
            // program was launched and not the number of new lines. After one restart a caller has
            // to ask for 2.
            for (auto at = o.find(text); at != std::string::npos; at = o.find(text, at + 1)) ++n;
            if (n >= times) return true;
            // The time is checked after the search, so the output is looked at once even if the
            // limit has already run out.
            if (std::chrono::steady_clock::now() >= deadline || pid_ <= 0) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    // SIGTERM, then the exit code (-1 for a death by signal).
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The process has been waited for and its id may be given to another one. Clearing it
        // keeps the destructor from killing a stranger.
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    fs::path out_, err_;
    pid_t pid_ = 0;
};

TEST(BackupScenario, RestoreThroughTheProgramBringsBackTheBackupsData) {
    // The folder is prepared by a first in-process start: an owner with a live session.
    auto server = std::make_unique<testing::TestServer>();
    ASSERT_TRUE(server->ok());
    auto owner = server->add_user(testing::NewUser{.name = "olga", .role = 0, .owner = true});
    const fs::path folder = server->data();
    testing::TempDir logs;
    // The first server has to be down before the program opens the same folder, so that two
    // servers do not work on one database.
    server->stop();

    auto cfg = config::default_config();
    cfg.bind = "127.0.0.1";
    // The port is chosen here and written to server.toml, so that the program and both clients
    // agree on it, also after the restart.
    cfg.port = testing::free_loopback_port();
    cfg.media.stun_enabled = false;
    cfg.media.turn_enabled = false;
    testing::write_file(folder / "server.toml", config::write_toml(cfg));
    Program program(folder, logs.path());
    ASSERT_TRUE(program.wait_printed("läuft", 1)) << program.out() << program.err();

    testing::WsClient client(cfg.port);
    ASSERT_TRUE(client.connect().upgraded);
    ASSERT_TRUE(client.auth(owner.token).contains("d")) << "hello";
    client.send_json({{"id", 2}, {"op", "backup.create"}, {"d", json::object()}});
    auto created = client.receive_answer();
    ASSERT_TRUE(created.contains("d")) << created.dump();
    // The program runs on the real clock in its own process, so the backup's name cannot be known
    // in advance and is taken from the answer.
    const std::string name = created["d"]["name"];

    // A change after the backup, which the restore must undo.
    sqlite_shell(
        folder / "kestrum.db",
        "PRAGMA busy_timeout=3000; INSERT INTO users (username, password_hash, status, created_at) "
        "VALUES ('nachher', 'x', 'active', 1)");
    client.send_json({{"id", 3}, {"op", "backup.restore"}, {"d", {{"name", name}}}});
    std::vector<json> answers;
    testing::WsClient::Received end;
    // Collects text messages until something else arrives. That should be the closing of the
    // connection; a timeout after 10 seconds also ends the loop and then fails the assertion on
    // the kind.
    for (;;) {
        end = client.receive(10s);
        if (end.kind != testing::WsClient::Received::Kind::Text) break;
        answers.push_back(json::parse(end.text));
    }
    ASSERT_EQ(end.kind, testing::WsClient::Received::Kind::Closed);
    // 1012 is the WebSocket close code for a service that is restarting, which tells a client that
    // it may connect again.
    EXPECT_EQ(end.close_code, 1012);
    EXPECT_EQ(end.close_reason, "Server wird neu gestartet");
    // The answer to the restore may be mixed with other messages, so it is found by its id. If the
    // closing comes before it, there is nothing to compare and the test goes on.
    for (const auto& a : answers) {
        if (a.value("id", 0) == 3) {
            EXPECT_EQ(a["d"], (json{{"restarting", true}}));
        }
    }

    // The second "läuft" appears in the same output file, since the restarted program writes on to
    // it. pid_ must still be its process id, because stop() signals that process later and expects
    // exit code 0.
    ASSERT_TRUE(program.wait_printed("läuft", 2)) << program.out() << program.err();
    EXPECT_NE(program.err().find("Datenbank aus Sicherung wiederhergestellt"), std::string::npos)
        << program.err();
    // The session stored in the backup lets the owner in again.
    testing::WsClient again(cfg.port);
    ASSERT_TRUE(again.connect().upgraded);
    ASSERT_TRUE(again.auth(owner.token).contains("d"));
    // The administrators read the swap's WARN among the server's own log entries.
    again.send_json({{"id", 4}, {"op", "server.logs"}, {"d", {{"level", "warn"}}}});
    auto log_answer = again.receive_answer();
    ASSERT_EQ(log_answer["ok"], true) << log_answer.dump();
    bool warned = false;
    for (const auto& e : log_answer["d"]) {
        if (e["level"] == "WARN" && e["message"].get<std::string>().starts_with(
                                        "Datenbank aus Sicherung wiederhergestellt")) {
            warned = true;
        }
    }
    EXPECT_TRUE(warned) << log_answer.dump();
    // The program has to end before the database files are examined below. Code 0 means that it
    // left in an orderly way on SIGTERM and was not killed by the signal.
    EXPECT_EQ(program.stop(), 0);

    EXPECT_EQ(sqlite_shell(folder / "kestrum.db", "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(sqlite_shell(folder / "kestrum.db",
                           "SELECT count(*) FROM users WHERE "
                           "username='nachher'"),
              "0");
    // The swap must use the staged file up; if it stayed, the next start would restore the same
    // backup again.
    EXPECT_FALSE(fs::exists(folder / "restore-pending.db"));
    // The replaced database is set aside whole: the later change and the restore's audit row.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string file = e.path().filename().string();
        // SQLite keeps "-wal" and "-shm" files beside a database, and these can be set aside
        // together with it. They are left out so that the count is the number of databases, which
        // is one after a single swap.
        if (file.starts_with("kestrum.db.before-restore-") && !file.ends_with("-wal") &&
            !file.ends_with("-shm")) {
            aside.push_back(e.path());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(sqlite_shell(aside[0], "SELECT count(*) FROM users WHERE username='nachher'"), "1");
    EXPECT_EQ(sqlite_shell(aside[0], "SELECT target FROM audit_log WHERE action='backup.restore'"),
              name);
}

}  // namespace
}  // namespace kestrum
