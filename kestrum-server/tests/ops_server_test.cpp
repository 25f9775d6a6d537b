// server.settings, server.update, server.logs and server.stats: in-process against a seeded
// database file, and on real servers over TLS WebSocket (two of them in one process for the
// separation of their log entries).
#include "api/ops/ops_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/log_buffer.hpp"
#include "hub/voice.hpp"
#include "server_fixture.hpp"
#include "state_fixture.hpp"
#include "storage/perms.hpp"

namespace kestrum {
namespace {

using json = nlohmann::json;
using testing::ClockGuard;
using testing::kAdminRole;
using testing::kMemberRole;

constexpr std::int64_t kNow = 1'700'000'000'000;
// The stored record keeps the fields in declaration order, unlike the answers, whose keys are
// sorted. It is compared as text, so the order and the absence of spaces count. The comparisons
// add "\n" because the shell output ends with a newline.
const std::string kDefaultStored =
    R"({"name":"Quendra-Server","description":"","registration_mode":"invite",)"
    R"("uploads_enabled":true,"max_upload_mb":25,"max_storage_mb":2048,"retention_days":0,)"
    R"("icon":null})";

// A seeded server with an owner, an administrator, an auditor (VIEW_AUDIT_LOG only) and a
// plain member, each connected once.
struct Admin : testing::TestState {
    // The order of the steps matters: the role row must exist before its id is read, the users
    // before they connect, and reload() follows the direct SQL writes so that it comes after the
    // last of them.
    explicit Admin(config::Config cfg = {}, std::optional<std::string> fp = {})
        : TestState(std::move(cfg), std::move(fp)), clock(kNow) {
        exec(
            "INSERT INTO roles (name, permissions, position, color, is_default) VALUES "
            "('Prüfung', " +
            std::to_string(perms::VIEW_AUDIT_LOG) + ", 5, '', 0)");
        // The newly inserted role has the highest id, so max(id) finds it without a fixed number.
        // stoll stops at the newline that ends the shell output.
        const auto auditor_role = std::stoll(shell("SELECT max(id) FROM roles"));
        owner = add_user("olga", 0);
        // Ownership is a column of the user row and not a role, which is why olga is added with 0
        // in place of a role id.
        exec("UPDATE users SET is_owner=1 WHERE id=" + std::to_string(owner));
        admin = add_user("adam", kAdminRole);
        auditor = add_user("paula", auditor_role);
        member = add_user("max", kMemberRole);
        reload();
        for (auto id : {owner, admin, auditor, member}) clients[id] = connect(id);
    }
    // Runs the handler on the connection of one of the four seeded users. Another id must not be
    // passed: operator[] would insert an empty pointer for it, and the next step dereferences that
    // pointer.
    Result<json> call(std::int64_t user, router::Handler h, const json& d) {
        return run(*clients[user], h, d);
    }
    // A default argument cannot name the member admin, so 0 stands for it here. A test that wants
    // another caller passes that user's id.
    Result<json> update(const json& d, std::int64_t user = 0) {
        return call(user ? user : admin, &ops_server::update_server, d);
    }
    std::string stored() { return shell("SELECT value FROM settings WHERE key='server'"); }

    ClockGuard clock;
    std::int64_t owner = 0, admin = 0, auditor = 0, member = 0;
    // Declared last and so destroyed first: the connections go while the state and the io context
    // of the TestState base still exist.
    std::map<std::int64_t, std::unique_ptr<Client>> clients;
};

ApiError validation(std::string m) {
    return error::validation(m);
}

// Both the kind and the prefix must match, which tells a request that could not be read from one
// that was read and then refused by a check. The text after the prefix is left open.
bool is_bad_request(const Result<json>& r) {
    return !r && r.error().kind == ErrorKind::BadRequest &&
           r.error().message.starts_with(json_in::kBadRequestPrefix);
}

// ---------------------------------------------------------------------------------------
// server.update

TEST(ServerUpdate, BoundsAndTexts) {
    struct Case {
        json d;
        std::optional<ApiError> error;  // none: accepted
    };
    // Accepted limits stand beside the first refused value, such as 64 and 65 characters for the
    // name or 2048 and 2049 for the upload limit. A line break is allowed in the description but
    // not in the name, and a name of blanks counts as empty, so the blanks are cut off before the
    // check.
    const Case cases[] = {
        {{{"name", "  Unser Server  "}}, {}},
        {{{"name", "   "}}, validation("Servername: darf nicht leer sein")},
        {{{"name", std::string(64, 'n')}}, {}},
        {{{"name", std::string(65, 'n')}}, validation("Servername: höchstens 64 Zeichen")},
        {{{"name", "zwei\nZeilen"}}, validation("Servername: enthält unzulässige Steuerzeichen")},
        {{{"description", ""}}, {}},
        {{{"description", "Zeile eins\nZeile zwei"}}, {}},
        {{{"description", std::string(500, 'd')}}, {}},
        {{{"description", std::string(501, 'd')}},
         validation("Beschreibung: höchstens 500 Zeichen")},
        {{{"description", "a\x01"}}, validation("Beschreibung: enthält unzulässige Steuerzeichen")},
        {{{"max_upload_mb", 1}}, {}},
        {{{"max_upload_mb", 2048}}, {}},
        {{{"max_upload_mb", 0}}, validation("Upload-Limit: 1 bis 2048 MB")},
        {{{"max_upload_mb", 2049}}, validation("Upload-Limit: 1 bis 2048 MB")},
        {{{"max_storage_mb", 1000000}}, {}},
        {{{"max_storage_mb", 0}}, validation("Speicherlimit ungültig")},
        {{{"max_storage_mb", 1000001}}, validation("Speicherlimit ungültig")},
        {{{"retention_days", 0}}, {}},
        {{{"retention_days", 36500}}, {}},
        {{{"retention_days", 36501}}, validation("Aufbewahrung: höchstens 36500 Tage")},
        // The checks run in step order: the name's error wins.
        {{{"name", ""}, {"max_upload_mb", 0}}, validation("Servername: darf nicht leer sein")},
        {{{"description", std::string(501, 'd')}, {"retention_days", 40000}},
         validation("Beschreibung: höchstens 500 Zeichen")},
        {{{"max_upload_mb", 0}, {"max_storage_mb", 0}}, validation("Upload-Limit: 1 bis 2048 MB")},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh server, so that a name or limit stored by an accepted case cannot
        // show up in the comparison with the defaults in a later one.
        Admin t;
        auto r = t.update(c.d);
        if (!c.error) {
            // The streamed text is evaluated only if the check fails, so error() is not called on
            // a successful result.
            EXPECT_TRUE(r.has_value()) << c.d.dump() << ": " << r.error().message;
        } else {
            // This has to be an ASSERT, because the next check reads the error, which exists only
            // on failure.
            ASSERT_FALSE(r.has_value()) << c.d.dump();
            EXPECT_EQ(r.error(), *c.error) << c.d.dump();
            // Nothing stored, nothing swapped.
            EXPECT_EQ(t.stored(), kDefaultStored + "\n") << c.d.dump();
            // The copy in memory is checked as well as the row in the database, since an update
            // has to leave both alone when it is refused.
            EXPECT_EQ(lib::settings_snapshot(*t.state), ServerSettings{});
        }
    }
}

TEST(ServerUpdate, ReadingFailuresAreBadRequests) {
    // These values fail while the request is being read, before a range check sees them. An upload
    // limit of 0 is an unsigned number and gets the validation text, whereas -1 does not fit the
    // type. 25.0 and 2.5e1 are whole in value but floating-point in JSON, and 4294967296 is 2^32,
    // one more than 32 unsigned bits hold. The mode names are case-sensitive, and an object form
    // must have exactly one key.
    const json cases[] = {
        {{"max_upload_mb", -1}},
        {{"max_upload_mb", 25.0}},
        {{"max_upload_mb", 2.5e1}},
        {{"max_storage_mb", 4294967296}},
        {{"retention_days", "30"}},
        {{"uploads_enabled", 1}},
        {{"name", 5}},
        {{"registration_mode", "Approval"}},
        {{"registration_mode", "everyone"}},
        {{"registration_mode", {{"approval", 1}}}},
        {{"registration_mode", json::object()}},
        {{"registration_mode", {{"open", nullptr}, {"closed", nullptr}}}},
        {{"registration_mode", 2}},
        json::array({"x"}),
        nullptr,
        "name",
    };
    for (const auto& d : cases) {
        Admin t;
        auto r = t.update(d);
        EXPECT_TRUE(is_bad_request(r)) << d.dump() << " -> " << (r ? r->dump() : r.error().message);
        // Read before the permission check: a member gets the same answer.
        EXPECT_TRUE(is_bad_request(t.update(d, t.member))) << d.dump();
    }
    Admin t;
    // The array form goes by position and needs all seven fields. Null is a permitted element, as
    // the seven-element request in the next test shows, so it is the length alone that makes this
    // one unreadable.
    auto repeated = t.run(*t.clients[t.admin], &ops_server::update_server,
                          json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}));
    EXPECT_TRUE(is_bad_request(repeated)) << "six of seven elements";
}

TEST(ServerUpdate, ModesAndAnswerAndStoredForm) {
    Admin t;
    auto r = t.update({{"registration_mode", {{"approval", nullptr}}},
                       {"name", "  Vereinsheim "},
                       {"description", "Hallo\nWelt"},
                       {"uploads_enabled", false},
                       {"max_upload_mb", 100},
                       {"max_storage_mb", 5000},
                       {"retention_days", 30}});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Answer keys sorted; the stored record in declaration order.
    EXPECT_EQ(r->dump(),
              R"({"description":"Hallo\nWelt","icon":null,"max_storage_mb":5000,)"
              R"("max_upload_mb":100,"name":"Vereinsheim","registration_mode":"approval",)"
              R"("retention_days":30,"uploads_enabled":false})");
    EXPECT_EQ(t.stored(),
              R"({"name":"Vereinsheim","description":"Hallo\nWelt","registration_mode":)"
              R"("approval","uploads_enabled":false,"max_upload_mb":100,"max_storage_mb":5000,)"
              R"("retention_days":30,"icon":null})"
              "\n");
    // The audit detail writes the mode as "Approval" where the answer and the stored record have
    // "approval". It names only the mode and the upload switch, although this request changed all
    // seven fields. The shell puts "|" between columns.
    EXPECT_EQ(t.shell("SELECT action, target, detail FROM audit_log ORDER BY id DESC LIMIT 1"),
              "server.update|server|registration:Approval uploads:false\n");

    // The text form, and the array form of all seven fields.
    auto again = t.update(json::array({nullptr, nullptr, "open", true, nullptr, nullptr, 0}));
    // Null in the array form means that the field stays as it is. The name therefore survives from
    // the first update, while the 0 in the last place is a real value and takes retention_days
    // from 30 back to 0.
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ((*again)["registration_mode"], "open");
    EXPECT_EQ((*again)["name"], "Vereinsheim");
    EXPECT_EQ((*again)["retention_days"], 0);
    EXPECT_EQ(t.shell("SELECT detail FROM audit_log ORDER BY id DESC LIMIT 1"),
              "registration:Open uploads:true\n");
}

TEST(ServerUpdate, EveryConnectionHearsTheChangeAndAnEmptyUpdateStillCounts) {
    Admin t;
    // With this the member has two connections, so the test can tell an event sent per connection
    // from one sent per user.
    auto second = t.connect(t.member);
    // With the row gone, the text found afterwards can only have been written by the empty update.
    // It still saves the complete record, writes an audit entry and sends the event, although no
    // field changes.
    t.exec("DELETE FROM settings WHERE key='server'");
    auto r = t.update(json::object());
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, ops_server::server_settings_json(ServerSettings{}));
    EXPECT_EQ(t.stored(), kDefaultStored + "\n");
    EXPECT_EQ(t.shell("SELECT count(*) FROM audit_log WHERE action='server.update'"), "1\n");
    // The caller, another user and that user's second connection must each hear the event exactly
    // once.
    for (auto* c : {t.clients[t.admin].get(), t.clients[t.member].get(), second.get()}) {
        auto events = c->events("server.updated");
        ASSERT_EQ(events.size(), 1u);
        // The event carries the same object that hello::server_info builds from the current state,
        // so clients get one form of the server's data from both.
        EXPECT_EQ(events[0], hello::server_info(*t.state));
    }
}

TEST(ServerUpdate, RightsTable) {
    // Pointers to members let the table name the users before an Admin exists. The ids are read
    // from the fresh server of each case with t.*who.
    const std::pair<std::int64_t Admin::*, bool> cases[] = {
        {&Admin::owner, true},
        {&Admin::admin, true},
        {&Admin::auditor, false},
        {&Admin::member, false},
    };
    for (auto [who, allowed] : cases) {
        Admin t;
        auto r = t.update({{"name", "Neu"}}, t.*who);
        if (allowed) {
            EXPECT_TRUE(r.has_value());
        } else {
            EXPECT_EQ(r.error(), error::permission_denied());
            EXPECT_EQ(t.stored(), kDefaultStored + "\n");
        }
        // Reading the settings needs the same standing as changing them: the auditor's
        // VIEW_AUDIT_LOG opens neither, though it does open server.stats.
        auto s = t.call(t.*who, &ops_server::server_settings, nullptr);
        EXPECT_EQ(s.has_value(), allowed);
    }
}

TEST(ServerUpdate, FailedSaveChangesNothing) {
    Admin t;
    // A closed database makes the save fail. The unchanged snapshot, the missing event and the old
    // name in the hello data together require that the save comes before the swap in memory and
    // before the event. Otherwise clients would hear of a name that is lost at the next start.
    t.state->db.close();
    auto r = t.update({{"name", "Neu"}});
    EXPECT_EQ(r.error(), error::make(ErrorKind::Internal, "Datenbank ist geschlossen"));
    EXPECT_EQ(lib::settings_snapshot(*t.state), ServerSettings{});
    EXPECT_TRUE(t.clients[t.member]->events("server.updated").empty());
    EXPECT_EQ(hello::server_info(*t.state)["name"], "Quendra-Server");
}

// A change of the icon that holds the settings writers' lock first is not undone by an update
// that arrives meanwhile: the update copies the settings only once it holds the lock.
TEST(ServerUpdate, WaitsForAnotherWriterAndKeepsItsChange) {
    Admin t;
    // The test itself plays the other writer and holds the lock until the guard is emptied further
    // down.
    auto guard = t.run(t.state->settings_write.lock());
    // co_spawn only queues the update on the io context; it makes no progress until the context is
    // polled or run.
    auto pending = boost::asio::co_spawn(
        t.io, ops_server::update_server(t.clients[t.admin]->conn, json{{"name", "Neu"}}),
        boost::asio::use_future);
    // An io context that has run out of work stays stopped, and poll() or run() would then return
    // without doing anything. It is therefore restarted before each of the two uses here.
    t.io.restart();
    // poll() runs what is ready and returns, so the update gets as far as the held lock and the
    // test goes on.
    t.io.poll();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // One waiter proves that the update has reached the lock. The timeout above would also be seen
    // if it had not started at all.
    EXPECT_EQ(t.state->settings_write.waiting(), 1u);
    // The icon is set while the update is already waiting. Had the update copied the settings
    // before it asked for the lock, its copy would have a null icon and saving it would wipe out
    // "icon-abc".
    auto with_icon = lib::settings_snapshot(*t.state);
    with_icon.icon = "icon-abc";
    lib::replace_settings(*t.state, with_icon);
    // Assigning an empty guard releases the lock, and the waiting update can go on in the run()
    // below.
    guard = {};
    t.io.restart();
    t.io.run();
    auto r = pending.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ((*r)["icon"], "icon-abc");
    EXPECT_EQ((*r)["name"], "Neu");
    EXPECT_EQ(lib::settings_snapshot(*t.state).icon, "icon-abc");
}

// ---------------------------------------------------------------------------------------
// server.settings

TEST(ServerSettingsOp, ConfigAndExposure) {
    const std::pair<std::string, bool> binds[] = {
        {"0.0.0.0", true},
        {"127.0.0.1", false},
        {"127.8.9.10", false},
        {"::1", false},
        {"::", true},
        {"192.168.1.5", true},
        {"chat.example.org", true},
        {"::ffff:127.0.0.1", true},
    };
    for (const auto& [bind, exposed] : binds) {
        config::Config cfg;
        cfg.bind = bind;
        cfg.port = 8443;
        cfg.public_host = "chat.example.org";
        cfg.media.turn_enabled = true;
        cfg.media.udp_port = 3479;
        Admin t(cfg, std::string("AB12"));
        auto r = t.call(t.admin, &ops_server::server_settings, nullptr);
        ASSERT_TRUE(r.has_value());
        // The whole object is compared, so an added or missing key fails too. The parentheses
        // around the json value are needed because the preprocessor would take the commas inside
        // the braces as separators of macro arguments.
        EXPECT_EQ((*r)["config"], (json{{"bind", bind},
                                        {"exposed", exposed},
                                        {"fingerprint", "AB12"},
                                        {"port", 8443},
                                        {"public_host", "chat.example.org"},
                                        {"stun", true},
                                        {"tls", true},
                                        {"turn", true},
                                        {"udp_port", 3479}}))
            << bind;
        EXPECT_EQ((*r)["settings"], ops_server::server_settings_json(ServerSettings{}));
    }
    Admin t;
    // The operation takes no input, so a payload of an unexpected type is accepted here and not
    // answered as a bad request.
    auto r = t.call(t.owner, &ops_server::server_settings, "ignored");
    ASSERT_TRUE(r.has_value());
    // An Admin built without a fingerprint reports null, and the key stays in the answer.
    EXPECT_EQ((*r)["config"]["fingerprint"], nullptr);
    EXPECT_EQ(r->dump().find(R"({"config":{"bind")"), 0u);
}

// ---------------------------------------------------------------------------------------
// server.logs

struct Logs : Admin {
    // Fills the log with 400 entries of this server, 100 per level, mixed with as many of another
    // tag and one of the shell. The index serves as message and as time, so expected results can
    // be worked out: errors are 0, 4 up to 396, warnings 1, 5 up to 397, and debug entries end at
    // 399.
    Logs() {
        for (int i = 0; i < 400; ++i) {
            const char* level = i % 4 == 0   ? "ERROR"
                                : i % 4 == 1 ? "WARN"
                                : i % 4 == 2 ? "INFO"
                                             : "DEBUG";
            logbuf::append(state->log_tag, {level, "kestrum_server::t", std::to_string(i), i});
            logbuf::append("/another/server", {"ERROR", "kestrum_server::t", "other", i});
        }
        logbuf::append(logbuf::kShellTag, {"ERROR", "quendra::shell", "shell", 0});
    }
    Result<json> logs(const json& d, std::int64_t user = 0) {
        return call(user ? user : admin, &ops_server::server_logs, d);
    }
};

std::vector<std::string> messages_of(const json& answer) {
    std::vector<std::string> out;
    for (const auto& e : answer) out.push_back(e["message"].get<std::string>());
    return out;
}

TEST(ServerLogs, LimitsAndLevels) {
    Logs t;
    struct Case {
        json d;
        std::size_t count;
        std::string first, last;
    };
    // The newest entries are kept and returned oldest first: the default of 300 out of 400 gives
    // 100 to 399. A level includes the more severe ones, so "warn" yields the 200 warnings and
    // errors. The limit counts after that filter: with 3, the last matches are 393, 396 and 397.
    // The texts "1" and "2" work as error and warn, and an unknown name such as "Fehler" filters
    // nothing.
    const Case cases[] = {
        {json::object(), 300, "100", "399"},
        {{{"limit", nullptr}, {"level", nullptr}}, 300, "100", "399"},
        {{{"limit", 2000}}, 400, "0", "399"},
        {{{"limit", 2}}, 2, "398", "399"},
        {{{"level", "warn"}}, 200, "0", "397"},
        {{{"level", "WARN"}, {"limit", 3}}, 3, "393", "397"},
        {{{"level", "2"}, {"limit", 1}}, 1, "397", "397"},
        {{{"level", "1"}}, 100, "0", "396"},
        {{{"level", "Fehler"}, {"limit", 1000}}, 400, "0", "399"},
        {json::array({5, "error"}), 5, "380", "396"},
        {json::array({nullptr, nullptr}), 300, "100", "399"},
    };
    for (const auto& c : cases) {
        auto r = t.logs(c.d);
        ASSERT_TRUE(r.has_value()) << c.d.dump();
        auto got = messages_of(*r);
        // An ASSERT, because front() and back() below are undefined on an empty list. For that
        // reason the limit of 0 is tested apart from the table.
        ASSERT_EQ(got.size(), c.count) << c.d.dump();
        EXPECT_EQ(got.front(), c.first) << c.d.dump();
        EXPECT_EQ(got.back(), c.last) << c.d.dump();
        // Only this server's own entries, never the other server's or the shell's.
        for (const auto& m : got) EXPECT_TRUE(m != "other" && m != "shell") << c.d.dump();
    }
    auto none = t.logs({{"limit", 0}});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, json::array());
    // Entry 399 is the newest, and 399 % 4 is 3, so its level is DEBUG. This is the one place
    // where the complete form of an entry is checked.
    auto one = t.logs({{"limit", 1}});
    EXPECT_EQ(one->dump(),
              R"([{"level":"DEBUG","message":"399","target":"kestrum_server::t","ts":399}])");
}

TEST(ServerLogs, RequestIsReadBeforeTheRights) {
    Logs t;
    // The array form needs exactly two elements, so one and three both fail. A level must be text:
    // the number 3 is refused here, while "2" in quotes is read in the test above.
    const json bad[] = {
        nullptr,         json::array({1}), json::array({1, "warn", 3}),
        {{"limit", -1}}, {{"limit", 1.5}}, {{"level", 3}},
        "warn",
    };
    for (const auto& d : bad) {
        EXPECT_TRUE(is_bad_request(t.logs(d))) << d.dump();
        EXPECT_TRUE(is_bad_request(t.logs(d, t.member))) << d.dump();
    }
    EXPECT_EQ(t.logs(json::object(), t.member).error(), error::permission_denied());
    // The right to view the audit log does not extend to the server's log, so the auditor is
    // refused like a plain member.
    EXPECT_EQ(t.logs(json::object(), t.auditor).error(), error::permission_denied());
    EXPECT_TRUE(t.logs(json::object(), t.owner).has_value());
}

// ---------------------------------------------------------------------------------------
// server.stats

TEST(ServerStats, PercentFromTwoSamples) {
    using std::chrono::seconds;
    const std::chrono::steady_clock::time_point t0{seconds(100)};
    struct Case {
        seconds wall;
        double before, after;
        unsigned processors;
        std::optional<double> want;
    };
    // The result is processor time over wall time, divided by the number of processors, in percent
    // with one decimal: 2 s in 10 s on 8 processors is 20 / 8 = 2.5, and 100 / 16 = 6.25 becomes
    // 6.3. Processor time that runs backwards gives 0, no elapsed or negative wall time gives no
    // value, and 0 processors count as one, hence 50.
    const Case cases[] = {
        {seconds(10), 5.0, 7.0, 8, 2.5},          {seconds(1), 0.0, 1.0, 400, 0.3},
        {seconds(1), 0.0, 1.0, 16, 6.3},          {seconds(3), 0.0, 1.0, 1, 33.3},
        {seconds(1), 2.0, 1.0, 4, 0.0},           {seconds(0), 0.0, 1.0, 1, std::nullopt},
        {seconds(-1), 0.0, 1.0, 1, std::nullopt}, {seconds(2), 0.0, 1.0, 0, 50.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ops_server::cpu_percent(t0, c.before, t0 + c.wall, c.after, c.processors), c.want)
            << c.wall.count() << " " << c.processors;
    }
}

// Reads the resident memory of this process from Linux's status file, as a figure independent of
// the handler's own. Returns 0 if the file or the line is absent.
std::uint64_t vm_rss_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The prefix is six characters long. stoull skips the blanks after it and stops before the
        // unit, which is kB, hence the factor 1024.
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

TEST(ServerStats, Figures) {
    Admin t;
    // The connection is kept in a variable so that it stays open while the figures are taken. It
    // makes five connections but still four users online.
    auto extra = t.connect(t.member);  // two connections of one user
    t.add_message(testing::kGeneralChannel, t.member, "eins");
    t.add_message(testing::kGeneralChannel, t.member, "zwei");
    t.exec(
        "INSERT INTO attachments (id, channel_id, uploader_id, filename, size, mime, created_at) "
        "VALUES ('a1', 1, 1, 'a', 1000, 'x', 1), ('a2', 1, 1, 'b', 24, 'x', 1)");
    {
        // The participants are changed under the voice mutex, and the inner block ends the lock
        // before the handler is called.
        std::lock_guard lock(t.state->voice->mu);
        t.state->voice->participants[t.member] = testing::make_seat(t.member, 9, 1, 1);
    }
    // The auditor may read the figures, unlike the settings and the log.
    auto first = t.call(t.auditor, &ops_server::server_stats, nullptr);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    // Read directly after the call, as the process's memory keeps moving. The comparison below
    // allows 5 percent for that.
    const auto rss = vm_rss_bytes();
    // A percentage needs two samples, and the first call has no earlier one, so it answers null
    // and not 0.
    EXPECT_EQ((*first)["cpu_percent"], nullptr);
    EXPECT_EQ((*first)["connections"], 5);
    EXPECT_EQ((*first)["online_users"], 4);
    EXPECT_EQ((*first)["messages"], 2);
    EXPECT_EQ((*first)["uploads_bytes"], 1024);
    EXPECT_EQ((*first)["voice_participants"], 1);
    EXPECT_EQ((*first)["version"], "1.0.2");
    EXPECT_LE((*first)["uptime_secs"].get<std::uint64_t>(), 5u);
    std::error_code ec;
    // The write-ahead log may not exist. With an error code file_size does not throw but reports
    // the failure in ec, and the log then counts as 0 bytes in the sum below.
    auto wal = std::filesystem::file_size(t.dir / "kestrum.db-wal", ec);
    EXPECT_EQ((*first)["db_bytes"],
              std::filesystem::file_size(t.dir / "kestrum.db") + (ec ? 0 : wal));
    const double memory = (*first)["memory_bytes"].get<double>();
    EXPECT_NEAR(memory, static_cast<double>(rss), 0.05 * static_cast<double>(rss));

    // Some processor time between the two calls.
    volatile double sink = 0;
    // The volatile variable keeps the optimizer from removing the loop, whose result is not
    // otherwise used.
    for (int i = 0; i < 2'000'000; ++i) sink = sink + std::sqrt(static_cast<double>(i));
    // A different user asks the second time and still gets a number, so the earlier sample is kept
    // for the server and not per user.
    auto second = t.call(t.owner, &ops_server::server_stats, nullptr);
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE((*second)["cpu_percent"].is_number()) << second->dump();
    const double cpu = (*second)["cpu_percent"];
    EXPECT_GE(cpu, 0.0);
    // Holds only if the value has already been rounded to one decimal place.
    EXPECT_DOUBLE_EQ(std::round(cpu * 10) / 10, cpu);
    EXPECT_EQ(second->dump().find(R"({"connections":)"), 0u);

    EXPECT_EQ(t.call(t.member, &ops_server::server_stats, nullptr).error(),
              error::permission_denied());
    // Closed last, since the calls above need the database. The operation then fails as a whole
    // and does not return the figures that could be had without it.
    t.state->db.close();
    EXPECT_EQ(t.call(t.admin, &ops_server::server_stats, nullptr).error(),
              error::make(ErrorKind::Internal, "Datenbank ist geschlossen"));
}

// ---------------------------------------------------------------------------------------
// Real servers

using testing::TestServer;

// Sends one request and waits for its answer. Events that arrive before the answer go into the
// given list, which lets a test check their order relative to it. The id is not compared here; a
// test that cares looks at "re".
json request(testing::WsClient& c, std::uint64_t id, std::string_view op, const json& d,
             std::vector<json>* events = nullptr) {
    c.send_json({{"id", id}, {"op", op}, {"d", d}});
    return c.receive_answer(events);
}

// The caller hears "server.updated" before its answer; the file holds the stored form.
TEST(ServerOpsLive, UpdateOverTheWire) {
    TestServer server;
    auto admin = server.add_user(testing::NewUser{.name = "adam", .role = kAdminRole});
    auto c = testing::authed(server, admin);
    std::vector<json> before;
    auto answer =
        request(c, 2, "server.update", {{"name", "Live"}, {"uploads_enabled", false}}, &before);
    // Points into the list of events, so that list must not change while the pointer is in use.
    const json* heard = nullptr;
    for (const auto& e : before) {
        if (e["ev"] == "server.updated") heard = &e;
    }
    // Stops the test here, as the checks below dereference the pointer.
    ASSERT_NE(heard, nullptr) << "server.updated came before the answer";
    EXPECT_EQ((*heard)["d"]["name"], "Live");
    EXPECT_EQ((*heard)["d"]["uploads_enabled"], false);
    EXPECT_EQ(answer["re"], 2);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["d"]["name"], "Live");
    EXPECT_EQ(server.sql("SELECT value FROM settings WHERE key='server'"),
              R"({"name":"Live","description":"","registration_mode":"invite",)"
              R"("uploads_enabled":false,"max_upload_mb":25,"max_storage_mb":2048,)"
              R"("retention_days":0,"icon":null})"
              "\n");
    auto settings = request(c, 3, "server.settings", nullptr);
    EXPECT_EQ(settings["d"]["config"]["exposed"], false);
    EXPECT_EQ(settings["d"]["config"]["port"], server.port());
    EXPECT_EQ(settings["d"]["config"]["fingerprint"], *server.running().fingerprint);
}

// Joins target and message, so that a search covers both parts of an entry.
std::vector<std::string> texts_of(const json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e["target"].get<std::string>() + " " + e["message"].get<std::string>());
    return out;
}

bool any_contains(const std::vector<std::string>& texts, const std::string& part) {
    for (const auto& t : texts) {
        if (t.find(part) != std::string::npos) return true;
    }
    return false;
}

// Two servers in one process: each one's administrators read only their own server's events,
// never the other's or the process's own; and no event carries a secret.
TEST(ServerOpsLive, TwoServersReadOnlyTheirOwnEvents) {
    // Installed before the first event and before either server starts, because the start lines
    // are among the entries looked for below.
    logbuf::install_capture();
    log::info("quendra::test", "the process's own event");
    TestServer one;
    TestServer two;
    auto admin_one = one.add_user(testing::NewUser{.name = "adam", .role = kAdminRole});
    auto admin_two = two.add_user(testing::NewUser{.name = "berta", .role = kAdminRole});
    auto c1 = testing::authed(one, admin_one);
    auto c2 = testing::authed(two, admin_two);
    std::vector<json> ignored;
    request(c1, 2, "server.update", {{"name", "Eins"}}, &ignored);
    request(c2, 2, "server.update", {{"name", "Zwei"}}, &ignored);
    // Secret-bearing requests: the owner's registration with the set-up code, a failed login.
    ASSERT_TRUE(one.running().setup_code.has_value());
    // Copied before the registration uses it, and needed again for the search for secrets at the
    // end.
    const std::string setup_code = *one.running().setup_code;
    const std::string password = "geheimes-passwort-42";
    auto registered = testing::https_request(
        one.port(), boost::beast::http::verb::post, "/api/v1/auth/register",
        json{{"username", "olga"}, {"password", password}, {"invite", setup_code}}.dump());
    EXPECT_EQ(registered.status, 200) << registered.body;
    // The wrong password begins with the right one, so the later search for the password would
    // also find this attempt in a log line.
    auto failed = testing::https_request(
        one.port(), boost::beast::http::verb::post, "/api/v1/auth/login",
        json{{"username", "adam"}, {"password", password + "-falsch"}}.dump());
    EXPECT_EQ(failed.status, 401) << failed.body;
    auto link = request(c1, 3, "device.link_create", nullptr);
    auto invite = request(c1, 4, "invite.create", json::object());
    {
        // Events logged while this scope lives are entered under the tag of server one. The inner
        // block limits that to the two lines below.
        log::InstanceScope as_one(one.state().log_tag);
        log::warn("kestrum_server::test", "a warning of server one");
        log::info("kestrum_server::test", "an info of server one");
    }

    // The explicit limit is above the default of 300, so that early entries such as the start line
    // are not cut off.
    auto logs_one = request(c1, 6, "server.logs", {{"limit", 1000}});
    auto logs_two = request(c2, 6, "server.logs", {{"limit", 1000}});
    ASSERT_EQ(logs_one["ok"], true) << logs_one.dump();
    ASSERT_EQ(logs_two["ok"], true) << logs_two.dump();
    auto t1 = texts_of(logs_one["d"]);
    auto t2 = texts_of(logs_two["d"]);
    const auto port_one = ":" + std::to_string(one.port());
    const auto port_two = ":" + std::to_string(two.port());
    // Each start, each audit line and each unit of work's log line stays with its server.
    EXPECT_TRUE(any_contains(t1, "gestartet addr=127.0.0.1" + port_one));
    EXPECT_FALSE(any_contains(t1, port_two));
    EXPECT_TRUE(any_contains(t2, "gestartet addr=127.0.0.1" + port_two));
    EXPECT_FALSE(any_contains(t2, port_one));
    EXPECT_TRUE(any_contains(t1, "audit actor=adam action=server.update"));
    EXPECT_FALSE(any_contains(t1, "actor=berta"));
    EXPECT_TRUE(any_contains(t2, "audit actor=berta action=server.update"));
    EXPECT_FALSE(any_contains(t2, "actor=adam"));
    EXPECT_TRUE(any_contains(t1, "device link code created"));
    EXPECT_FALSE(any_contains(t2, "device link code created"));
    for (const auto* t : {&t1, &t2}) EXPECT_FALSE(any_contains(*t, "the process's own event"));
    // Read straight from the buffer, as server.logs does not hand out the shell's entries. Finding
    // the event here shows that it was recorded and merely kept out of both answers.
    auto shell = logbuf::init_buffer()->collect_entries(logbuf::kShellTag, std::nullopt, 1000);
    bool found = false;
    for (const auto& e : shell) found = found || e.message == "the process's own event";
    EXPECT_TRUE(found);

    // Levels as the request gives them.
    auto warnings = request(c1, 7, "server.logs", {{"level", "warn"}, {"limit", 1000}});
    for (const auto& e : warnings["d"]) {
        EXPECT_TRUE(e["level"] == "WARN" || e["level"] == "ERROR") << e.dump();
    }
    EXPECT_TRUE(any_contains(texts_of(warnings["d"]), "a warning of server one"));
    EXPECT_FALSE(any_contains(texts_of(warnings["d"]), "an info of server one"));
    // The counterpart to the check above: the info line was recorded, so its absence there is the
    // work of the level filter.
    EXPECT_TRUE(any_contains(t1, "an info of server one"));

    // No secret in any event of either server or of the process.
    std::vector<std::string> secrets = {
        admin_one.token,         admin_two.token, one.state().turn_secret,
        two.state().turn_secret, setup_code,      password};
    // Nobody has registered with server two's code in this test, but it is optional, so it is
    // added only if present.
    if (two.running().setup_code) secrets.push_back(*two.running().setup_code);
    // With exceptions switched off, an unreadable body gives a discarded value, for which
    // contains() is false, and no token is added.
    const json got_in = json::parse(registered.body, nullptr, false);
    if (got_in.contains("token")) secrets.push_back(got_in["token"].get<std::string>());
    // The answers are checked before their codes are read below, as a refused request would have
    // no code to search for.
    ASSERT_EQ(link["ok"], true) << link.dump();
    ASSERT_EQ(invite["ok"], true) << invite.dump();
    secrets.push_back(link["d"]["code"].get<std::string>());
    secrets.push_back(invite["d"]["code"].get<std::string>());
    std::vector<std::string> everything;
    // Gathers entries of all levels under both servers' tags and the shell's, directly from the
    // buffer, so the search does not depend on what server.logs returns.
    for (const std::string& tag : {one.state().log_tag, two.state().log_tag, logbuf::kShellTag}) {
        for (const auto& e : logbuf::init_buffer()->collect_entries(tag, std::nullopt, 1000)) {
            everything.push_back(e.target + " " + e.message);
        }
    }
    for (const auto& s : secrets) {
        // An empty secret would be found in every text, and a very short one could match by
        // chance, so the length is checked before the search.
        ASSERT_GE(s.size(), 8u);
        EXPECT_FALSE(any_contains(everything, s)) << s;
    }
}

}  // namespace
}  // namespace kestrum
