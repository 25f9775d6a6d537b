// The request operations as signed-in clients send them. Each input is a short sequence of
// requests, each an op of the router's table with a payload built from the input (its ids
// drawn from the rows that exist: users, channels, messages, roles, categories, invites,
// devices, backups), sent by the owner, a member or a guest along the WebSocket session's
// path (request reader, rate bucket, router, handler, answer into the connection's outbox),
// against a server state over a real SQLite file in a temp folder. Between requests the clock
// may move on and a client may sign in again (its hello is built). Before each input the
// database file is copied back from a snapshot and the state is made afresh, so every input
// starts from the same rows at little cost. Findings besides sanitizer reports: a request
// answered not exactly once or on another connection, a frame that is no valid JSON, an error
// answer with an unknown code or no message, an INTERNAL answer, an ERROR the server logs, an
// exception out of a handler or a task, and a hang (libFuzzer's -timeout).
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "api/request.hpp"
#include "api/router.hpp"
#include "core/error.hpp"
#include "core/json_in.hpp"
#include "core/log.hpp"
#include "core/ratelimit.hpp"
#include "guild_fixture.hpp"
#include "hub/frames.hpp"
#include "hub/state.hpp"
#include "storage/auth.hpp"
#include "storage/backup.hpp"
#include "storage/settings.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestrum;
namespace kt = kestrum::testing;
using kt::Guild;
using nlohmann::json;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_ops: %s\n", what.c_str());
    std::abort();
}

// FUZZ_OPS_SHOW=1 prints every request and its answer (for looking at what an input does).
bool showing() {
    static const bool show = std::getenv("FUZZ_OPS_SHOW") != nullptr;
    return show;
}

// Keeps the ERROR events the server logs (from any thread) for the request that caused them.
struct ErrorLog final : log::Sink {
    void write(const log::Event& e) override {
        if (showing() && e.level <= log::Level::Warn) {
            std::fprintf(stderr, "  log %s %s\n", std::string(log::level_name(e.level)).c_str(),
                         log::render_line(e).c_str());
        }
        if (e.level != log::Level::Error) return;
        std::lock_guard lock(mu);
        errors.push_back(e.target + ": " + log::render_line(e));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mu);
        return std::exchange(errors, {});
    }
    std::mutex mu;
    std::vector<std::string> errors;
};

ErrorLog& error_log() {
    static auto* sink = [] {
        auto s = std::make_shared<ErrorLog>();
        log::add_sink(s);
        return new std::shared_ptr<ErrorLog>(s);  // lives until the process ends
    }();
    return **sink;
}

// An INTERNAL answer or an ERROR in the log is a finding, except where the server is meant to
// give one: blocking an id that names nobody fails at the foreign key of the insert.
bool internal_expected(std::string_view op, const std::vector<std::string>& errors) {
    if (op != "relationship.block" || errors.empty()) return false;
    for (const auto& e : errors) {
        if (e.find("FOREIGN KEY constraint failed") == std::string::npos) return false;
    }
    return true;
}

// Fails on ERROR events logged outside a request (set-up, sign-in, end of a session).
void no_errors(std::string_view when) {
    auto errors = error_log().take();
    if (!errors.empty()) fail("server logged ERROR " + std::string(when) + ": " + errors.front());
}

// ---- the input ----------------------------------------------------------------------------

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
    bool empty() const { return n_ == 0; }
    std::uint8_t byte() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | byte();
        return v;
    }
    std::string raw(std::size_t len) {
        len = std::min(len, n_);
        std::string out(reinterpret_cast<const char*>(p_), len);
        p_ += len;
        n_ -= len;
        return out;
    }

  private:
    const std::uint8_t* p_;
    std::size_t n_;
};

// ---- what the payloads are made of --------------------------------------------------------

enum class Pool : std::uint8_t {
    User,
    Channel,
    Message,
    Role,
    Category,
    Invite,
    Device,
    Backup,
    Audit
};
inline constexpr std::size_t kPools = 9;

enum class Kind : std::uint8_t {
    Id,     // an id of the field's pool (a number, or the text of a code or name)
    Int,    // any integer
    Perms,  // permission bits
    Bool,
    Text,
    TextList,
    IdList,     // ids of the field's pool
    IndexList,  // small indexes (poll options)
    Any,        // any JSON value
};

struct Field {
    std::string_view key;
    Kind kind;
    Pool pool = Pool::User;
};

struct OpSchema {
    std::string_view op;
    std::vector<Field> fields;
};

// The fields each op reads, in the order of its request record (the array form's order).
const std::vector<OpSchema>& schemas() {
    using K = Kind;
    using P = Pool;
    static const std::vector<OpSchema> table = {
        {"message.send",
         {{"channel_id", K::Id, P::Channel},
          {"content", K::Text},
          {"reply_to", K::Id, P::Message},
          {"attachments", K::TextList},
          {"nonce", K::Text}}},
        {"message.edit", {{"message_id", K::Id, P::Message}, {"content", K::Text}}},
        {"message.delete", {{"message_id", K::Id, P::Message}}},
        {"message.history",
         {{"channel_id", K::Id, P::Channel},
          {"before", K::Id, P::Message},
          {"after", K::Id, P::Message},
          {"limit", K::Int}}},
        {"message.search", {{"query", K::Text}, {"channel_id", K::Id, P::Channel}}},
        {"channel.ack",
         {{"channel_id", K::Id, P::Channel},
          {"message_id", K::Id, P::Message},
          {"unread", K::Bool}}},
        {"typing", {{"channel_id", K::Id, P::Channel}}},
        {"reaction.add", {{"message_id", K::Id, P::Message}, {"emoji", K::Text}}},
        {"reaction.remove", {{"message_id", K::Id, P::Message}, {"emoji", K::Text}}},
        {"message.pin", {{"message_id", K::Id, P::Message}, {"pinned", K::Bool}}},
        {"message.pins", {{"channel_id", K::Id, P::Channel}}},
        {"message.forward", {{"message_id", K::Id, P::Message}, {"channel_id", K::Id, P::Channel}}},
        {"poll.create",
         {{"channel_id", K::Id, P::Channel},
          {"question", K::Text},
          {"options", K::TextList},
          {"multi", K::Bool},
          {"hours", K::Int}}},
        {"poll.vote", {{"message_id", K::Id, P::Message}, {"options", K::IndexList}}},
        {"poll.end", {{"message_id", K::Id, P::Message}}},
        {"mention.list", {{"limit", K::Int}}},
        {"channel.create",
         {{"kind", K::Text},
          {"name", K::Text},
          {"topic", K::Text},
          {"category_id", K::Id, P::Category}}},
        {"channel.update",
         {{"channel_id", K::Id, P::Channel},
          {"name", K::Text},
          {"topic", K::Text},
          {"category_id", K::Id, P::Category},
          {"position", K::Int},
          {"slowmode", K::Int},
          {"user_limit", K::Int}}},
        {"channel.delete", {{"channel_id", K::Id, P::Channel}}},
        {"channel.overrides", {{"channel_id", K::Id, P::Channel}}},
        {"channel.set_override",
         {{"channel_id", K::Id, P::Channel},
          {"role_id", K::Id, P::Role},
          {"allow", K::Perms},
          {"deny", K::Perms}}},
        {"category.create", {{"name", K::Text}}},
        {"category.update",
         {{"category_id", K::Id, P::Category}, {"name", K::Text}, {"position", K::Int}}},
        {"category.delete", {{"category_id", K::Id, P::Category}}},
        {"role.create",
         {{"name", K::Text},
          {"permissions", K::Perms},
          {"color", K::Text},
          {"position", K::Int},
          {"is_default", K::Bool}}},
        {"role.update",
         {{"role_id", K::Id, P::Role},
          {"name", K::Text},
          {"permissions", K::Perms},
          {"color", K::Text},
          {"position", K::Int},
          {"is_default", K::Bool}}},
        {"role.delete", {{"role_id", K::Id, P::Role}}},
        {"member.set_roles", {{"user_id", K::Id, P::User}, {"role_ids", K::IdList, P::Role}}},
        {"member.list_status", {{"status", K::Text}}},
        {"member.approve", {{"user_id", K::Id, P::User}, {"reason", K::Text}}},
        {"member.reject", {{"user_id", K::Id, P::User}, {"reason", K::Text}}},
        {"member.ban", {{"user_id", K::Id, P::User}, {"reason", K::Text}}},
        {"member.kick", {{"user_id", K::Id, P::User}, {"reason", K::Text}}},
        {"member.timeout", {{"user_id", K::Id, P::User}, {"minutes", K::Int}, {"reason", K::Text}}},
        {"member.unban", {{"user_id", K::Id, P::User}, {"reason", K::Text}}},
        {"invite.create",
         {{"max_uses", K::Int}, {"expires_hours", K::Int}, {"role_id", K::Id, P::Role}}},
        {"invite.list", {}},
        {"invite.delete", {{"code", K::Id, P::Invite}}},
        {"server.settings", {}},
        {"server.update",
         {{"name", K::Text},
          {"description", K::Text},
          {"registration_mode", K::Text},
          {"uploads_enabled", K::Bool},
          {"max_upload_mb", K::Int},
          {"max_storage_mb", K::Int},
          {"retention_days", K::Int}}},
        {"server.stats", {}},
        {"server.logs", {{"limit", K::Int}, {"level", K::Text}}},
        {"server.restart", {}},
        {"audit.list", {{"before", K::Id, P::Audit}}},
        {"backup.create", {}},
        {"backup.list", {}},
        {"backup.restore", {{"name", K::Id, P::Backup}}},
        {"user.update",
         {{"display_name", K::Text},
          {"status_text", K::Text},
          {"bio", K::Text},
          {"banner", K::Text}}},
        {"user.presence", {{"presence", K::Text}}},
        {"user.password", {{"old_password", K::Text}, {"new_password", K::Text}}},
        {"user.get", {{"ids", K::IdList, P::User}}},
        {"user.delete_account", {{"password", K::Text}, {"delete_messages", K::Bool}}},
        {"dm.open", {{"user_id", K::Id, P::User}}},
        {"relationship.request", {{"user_id", K::Id, P::User}}},
        {"relationship.remove", {{"user_id", K::Id, P::User}}},
        {"relationship.block", {{"user_id", K::Id, P::User}}},
        {"relationship.unblock", {{"user_id", K::Id, P::User}}},
        {"p2p.signal", {{"to", K::Id, P::User}, {"data", K::Any}}},
        {"e2e.publish", {{"kid", K::Text}, {"key", K::Text}}},
        {"e2e.keys", {{"user_ids", K::IdList, P::User}}},
        {"dm.prefs",
         {{"channel_id", K::Id, P::Channel}, {"archived", K::Bool}, {"pinned", K::Bool}}},
        {"dm.clear", {{"channel_id", K::Id, P::Channel}}},
        {"user.read_receipts", {{"enabled", K::Bool}}},
        {"device.link_create", {}},
        {"device.list", {}},
        {"device.revoke", {{"id", K::Id, P::Device}}},
        {"voice.join",
         {{"channel_id", K::Id, P::Channel}, {"muted", K::Bool}, {"deafened", K::Bool}}},
        {"voice.leave", {}},
        {"voice.update",
         {{"hand", K::Bool},
          {"muted", K::Bool},
          {"deafened", K::Bool},
          {"video", K::Bool},
          {"screen", K::Bool}}},
        {"voice.moderate", {{"user_id", K::Id, P::User}, {"mute", K::Bool}, {"deafen", K::Bool}}},
        {"voice.move", {{"user_id", K::Id, P::User}, {"channel_id", K::Id, P::Channel}}},
        {"voice.sound", {{"sound", K::Text}}},
        {"voice.react", {{"emoji", K::Text}}},
        {"rtc.signal", {{"to", K::Id, P::User}, {"data", K::Any}}},
        {"ping", {}},
    };
    return table;
}

// The schema of each op of the router's table, by its enum value.
const std::vector<const OpSchema*>& schema_by_op() {
    static const std::vector<const OpSchema*> by_op = [] {
        std::vector<const OpSchema*> out(router::kOpCount, nullptr);
        for (const auto& s : schemas()) {
            auto op = router::find_op(s.op);
            if (!op) fail("schema of an op the router does not know: " + std::string(s.op));
            out[static_cast<std::size_t>(*op)] = &s;
        }
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (!out[i]) {
                fail("no schema for op " +
                     std::string(router::op_name(static_cast<router::Op>(i))));
            }
        }
        return out;
    }();
    return by_op;
}

// Texts the handlers treat specially (kinds, states, modes, names of seeded rows, mentions,
// search syntax) and texts at their edges.
constexpr std::string_view kWords[] = {
    "",
    " ",
    "a",
    "text",
    "voice",
    "dm",
    "online",
    "idle",
    "dnd",
    "invisible",
    "offline",
    "open",
    "invite",
    "closed",
    "approval",
    "pending",
    "active",
    "banned",
    "deleted",
    "error",
    "warn",
    "info",
    "debug",
    "trace",
    "allgemein",
    "Allgemein",
    "olga",
    "max",
    "gast",
    "@olga",
    "@max @gast @everyone",
    "@here",
    "<@1>",
    "#allgemein",
    "Hallo Welt",
    "👍",
    "🎉🎉",
    "❤️",
    "ä",
    "\u200b",
    "\t\n",
    "#ff0000",
    "#FFF",
    "red",
    "ding",
    "applause",
    "hash-olga",
    "hash-max",
    "hash-gast",
    "kestrum-20260101-000000.db",
    "../kestrum.db",
    "\"a\" OR b*",
    "NEAR(a b)",
    "a AND",
    "*",
    "'; DROP TABLE users; --",
    "%_",
    "\\",
    "\x01",
};

constexpr std::string_view kKeys[] = {
    "channel_id", "message_id", "user_id", "role_id",  "category_id", "content", "name",
    "kind",       "position",   "limit",   "before",   "after",       "reason",  "options",
    "emoji",      "data",       "to",      "code",     "id",          "ids",     "user_ids",
    "role_ids",   "status",     "topic",   "presence", "password",    "enabled", "muted",
};

std::string text_value(Input& in) {
    const std::uint8_t mode = in.byte();
    switch (mode % 8) {
        case 4:
            return in.raw(in.byte() % 40);  // any bytes (invalid UTF-8 included)
        case 5: {
            // Long texts, around the length limits.
            static constexpr std::string_view kFill[] = {"a", "ä", "👍", " ", "@max "};
            const std::size_t n = static_cast<std::size_t>(in.byte()) * 40 + in.byte() % 40;
            const std::string_view unit = kFill[in.byte() % std::size(kFill)];
            std::string out;
            out.reserve(n * unit.size());
            for (std::size_t i = 0; i < n; ++i) out += unit;
            return out;
        }
        case 6:
            return std::string(kWords[in.byte() % std::size(kWords)]) + in.raw(in.byte() % 16);
        default:
            return std::string(kWords[in.byte() % std::size(kWords)]);
    }
}

json int_value(Input& in) {
    static constexpr std::int64_t kEdges[] = {0,
                                              -1,
                                              1,
                                              2,
                                              59,
                                              60,
                                              1440,
                                              40320,
                                              std::numeric_limits<std::int32_t>::max(),
                                              std::int64_t{1} << 32,
                                              std::int64_t{1} << 53,
                                              (std::int64_t{1} << 53) + 1,
                                              std::numeric_limits<std::int64_t>::max(),
                                              std::numeric_limits<std::int64_t>::min()};
    const std::uint8_t mode = in.byte();
    switch (mode % 8) {
        case 0:
            return static_cast<std::int8_t>(in.byte());
        case 1:
            return static_cast<std::int64_t>(in.u16()) * (in.byte() + 1);
        case 2:
            return kEdges[in.byte() % std::size(kEdges)];
        case 3:
            return std::numeric_limits<std::uint64_t>::max();
        case 4:
            return 1.5;
        default:
            return in.byte();
    }
}

json perms_value(Input& in) {
    const std::uint8_t mode = in.byte();
    switch (mode % 4) {
        case 0:
            return std::uint64_t{1} << (in.byte() % 64);
        case 1:
            return in.u64();
        case 2:
            return (std::uint64_t{1} << (in.byte() % 63)) - 1;
        default:
            return static_cast<std::uint64_t>(in.u16()) | static_cast<std::uint64_t>(in.u16())
                                                              << 16;
    }
}

json any_value(Input& in, int depth) {
    const std::uint8_t mode = in.byte();
    switch (depth > 3 ? mode % 5 : mode % 7) {
        case 0:
            return nullptr;
        case 1:
            return (in.byte() & 1) != 0;
        case 2:
            return int_value(in);
        case 3:
        case 4:
            return text_value(in);
        case 5: {
            json a = json::array();
            for (int i = in.byte() % 4; i > 0; --i) a.push_back(any_value(in, depth + 1));
            return a;
        }
        default: {
            json o = json::object();
            for (int i = in.byte() % 4; i > 0; --i) {
                o[std::string(kKeys[in.byte() % std::size(kKeys)])] = any_value(in, depth + 1);
            }
            return o;
        }
    }
}

// The rows a request may name, read from the database after every request.
struct Pools {
    std::array<std::vector<json>, kPools> ids;
    const std::vector<json>& of(Pool p) const { return ids[static_cast<std::size_t>(p)]; }
};

json id_value(Input& in, const Pools& pools, Pool pool) {
    const auto& ids = pools.of(pool);
    const std::uint8_t pick = in.byte();
    if (pick < 232 && !ids.empty()) return ids[pick % ids.size()];
    switch (pick % 6) {
        case 0:
            return 0;
        case 1:
            return -1;
        case 2:
            return 999999;
        case 3:
            return std::numeric_limits<std::int64_t>::max();
        case 4:
            return "1";
        default:
            return text_value(in);
    }
}

json field_value(Input& in, const Pools& pools, const Field& f) {
    switch (f.kind) {
        case Kind::Id:
            return id_value(in, pools, f.pool);
        case Kind::Int:
            return int_value(in);
        case Kind::Perms:
            return perms_value(in);
        case Kind::Bool:
            return (in.byte() & 1) != 0;
        case Kind::Text:
            return text_value(in);
        case Kind::TextList: {
            json a = json::array();
            for (int i = in.byte() % 12; i > 0; --i) a.push_back(text_value(in));
            return a;
        }
        case Kind::IdList: {
            json a = json::array();
            for (int i = in.byte() % 6; i > 0; --i) a.push_back(id_value(in, pools, f.pool));
            return a;
        }
        case Kind::IndexList: {
            json a = json::array();
            for (int i = in.byte() % 5; i > 0; --i) a.push_back(in.byte() % 12);
            return a;
        }
        case Kind::Any:
            return any_value(in, 0);
    }
    return nullptr;
}

std::string render(const json& v) {
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The text of d for one request, or nullopt to send none.
std::optional<std::string> payload(Input& in, const Pools& pools, const OpSchema& schema) {
    const std::uint8_t form = in.byte();
    switch (form % 16) {
        case 0: {
            // The array form: the values in the record's order, the last ones left out.
            json a = json::array();
            const std::size_t n =
                schema.fields.empty() ? 0 : in.byte() % (schema.fields.size() + 1);
            for (std::size_t i = 0; i < n; ++i) {
                a.push_back(field_value(in, pools, schema.fields[i]));
            }
            return render(a);
        }
        case 1:
            return std::nullopt;
        case 2:
            return std::string("null");
        case 3:
            return in.raw(in.byte() % 64);  // the strict reader on its own
        default:
            break;
    }
    json d = json::object();
    for (const auto& f : schema.fields) {
        const std::uint8_t how = in.byte();
        switch (how % 16) {
            case 0:
                break;  // left out
            case 1:
                d[std::string(f.key)] = nullptr;
                break;
            case 2:
                d[std::string(f.key)] = any_value(in, 1);  // a value of any type
                break;
            default:
                d[std::string(f.key)] = field_value(in, pools, f);
        }
    }
    if (in.byte() % 8 == 0) {
        d[std::string(kKeys[in.byte() % std::size(kKeys)])] = any_value(in, 1);
    }
    std::string text = render(d);
    // A key repeated inside d: the router refuses it before the handler runs.
    if (form % 16 == 4 && !d.empty()) {
        text = "{" + render(d.begin().key()) + ":null," + text.substr(1);
    }
    return text;
}

// ---- the server and its clients -----------------------------------------------------------

inline constexpr std::int64_t kStartMs = 1'767'225'600'000;  // 2026-01-01 00:00 UTC
inline constexpr std::size_t kMaxSteps = 16;

// Holds the clock before the fixture's rows are written, so the snapshot is the same each run.
struct HeldClock {
    kt::ClockGuard clock{kStartMs};
};

asio::awaitable<bool> sleep_passed(std::chrono::milliseconds) {
    co_return true;
}

std::string hex(const hub::TokenHash& h) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : h) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

// The guild fixture (owner, administrator, moderator, member, role manager) with a guest, a
// pending and a banned user, messages, a direct conversation, a slow-mode channel, an invite
// and stored sessions. The owner, the member and the guest are connected and send requests.
class World : HeldClock, public Guild {
  public:
    World() {
        guest = add_user("gast", kt::kGuestRole);
        pending = add_user("paul", kt::kMemberRole, "pending");
        banned = add_user("bert", kt::kMemberRole, "banned");
        slow = add_text_channel("langsam", 30);
        dm = add_dm(owner, member);
        const auto m1 = add_message(kt::kGeneralChannel, member, "Hallo @olga", {}, kStartMs);
        add_message(kt::kGeneralChannel, owner, "Hallo @max", m1, kStartMs + 1);
        add_message(kt::kGeneralChannel, guest, "Grüße von gast", {}, kStartMs + 2);
        add_message(slow, member, "langsam", {}, kStartMs + 3);
        add_message(dm, owner, "unter uns", {}, kStartMs + 4);
        must(
            "INSERT INTO invites (code, created_by, created_at, max_uses) VALUES ('FUZZINVITE1', " +
            kt::s(owner) + ", " + kt::s(kStartMs) + ", 3)");
        must("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (" +
             kt::s(slow) + ", " + kt::s(kt::kGuestRole) + ", 0, 2048)");
        must("INSERT INTO relationships (user_id, target_id, kind) VALUES (" + kt::s(member) +
             ", " + kt::s(guest) + ", 'outgoing'), (" + kt::s(guest) + ", " + kt::s(member) +
             ", 'incoming')");
        // Each user signed in on this device and one more.
        for (auto id : {owner, admin, moderator, member, manager, guest}) {
            tokens[id] = auth::hash_token("fuzz-token-" + std::to_string(id));
            const auto other = auth::hash_token("fuzz-other-" + std::to_string(id));
            for (const auto& [hash, device] : {std::pair{tokens[id], "Fuzz"}, {other, "Laptop"}}) {
                must(
                    "INSERT INTO sessions (token_hash, user_id, created_at, last_seen, device) "
                    "VALUES (X'" +
                    hex(hash) + "', " + kt::s(id) + ", " + kt::s(kStartMs) + ", " +
                    kt::s(kStartMs) + ", '" + device + "')");
            }
        }
        const auto snapshot = dir.path() / "snapshot.db";
        must("VACUUM INTO '" + snapshot.string() + "'");
        if (sqlite3_open_v2(snapshot.c_str(), &pristine_, SQLITE_OPEN_READONLY, nullptr) !=
            SQLITE_OK) {
            fail("cannot open the snapshot");
        }
        senders = {owner, member, guest};
    }
    ~World() { sqlite3_close(pristine_); }

    // Runs set-up SQL; a failure ends the process (the fixture's exec only marks a test).
    void must(const std::string& sql) {
        auto r = with([&](db::Sql& c) { return c.exec(sql); });
        if (!r) fail("set-up SQL failed: " + sql);
    }

    // Only the three senders are connected: every further connection would cost each event
    // to all (guild.sync after each structure change) another rendering.
    std::vector<std::int64_t> connected() const { return {owner, member, guest}; }

    // The database as the snapshot holds it, a fresh state, every user connected again.
    void reset() {
        clock.now = kStartMs;
        clients.clear();
        senders_out.clear();
        state.reset();
        auto restored = with([&](db::Sql& c) -> Result<void> {
            sqlite3_backup* b = sqlite3_backup_init(c.raw(), "main", pristine_, "main");
            if (!b) fail("backup_init: " + c.error_text());
            const int rc = sqlite3_backup_step(b, -1);
            sqlite3_backup_finish(b);
            if (rc != SQLITE_DONE) fail("cannot restore the snapshot: " + c.error_text());
            return {};
        });
        (void)restored;
        std::error_code ec;
        std::filesystem::remove_all(backup::backups_dir(dir.path()), ec);
        std::filesystem::remove(dir.path() / "restore-pending.db", ec);

        state = std::make_shared<ServerState>(config::Config{}, dir.path(), db,
                                              Runtime{io.get_executor(), pool.get_executor()},
                                              ServerSettings{}, AccessCache{}, std::string(64, 'a'),
                                              std::nullopt, RestartSignal::create());
        state->voice->sleep = sleep_passed;
        state->timeout_timers.sleep = sleep_passed;
        const auto& m = state->config.media;
        state->media_status = {m.stun_enabled || m.turn_enabled, m.turn_enabled, m.turn_enabled};
        auto settings = with([](db::Sql& c) { return settings::load_settings(c); });
        if (!settings) fail("cannot load the settings");
        lib::replace_settings(*state, *settings);
        reload();
        for (auto id : connected()) {
            clients[id] = connect(id);
            ready(*clients[id]);
        }
        refresh_pools();
        no_errors("while resetting");
    }

    // The session's view of a registered connection: its token, its rate buckets (never
    // refilled, so that an input runs the same way however long it takes) and its outbox.
    void ready(Client& c) {
        c.conn.token_hash = tokens.at(c.user_id);
        c.conn.ip = asio::ip::make_address("127.0.0.1");
        const auto& limits = state->config.limits;
        c.conn.ops_bucket = ratelimit::TokenBucket::full(0, limits.ops_burst);
        c.conn.message_bucket = ratelimit::TokenBucket::full(0, limits.messages_burst);
        auto maps = state->hub.write();
        auto& handle = maps->conns.at(c.conn_id);
        handle.token_hash = c.conn.token_hash;
        senders_out[c.user_id] = handle.outbox;
    }

    void refresh_pools() {
        // The first column of every row, as a number or as text.
        auto column = [&](Pool p, std::string_view sql, bool text) {
            auto& out = pools.ids[static_cast<std::size_t>(p)];
            out.clear();
            auto r = with([&](db::Sql& c) -> Result<void> {
                auto st = TRY(c.prepare(sql));
                while (TRY(st.step())) {
                    if (text) {
                        out.push_back(TRY(st.text(0)));
                    } else {
                        out.push_back(TRY(st.int64(0)));
                    }
                }
                return {};
            });
            if (!r) fail("pool query failed: " + std::string(sql));
        };
        auto ints = [&](Pool p, std::string_view sql) { column(p, sql, false); };
        auto texts = [&](Pool p, std::string_view sql) { column(p, sql, true); };
        ints(Pool::User, "SELECT id FROM users ORDER BY id");
        ints(Pool::Channel, "SELECT id FROM channels ORDER BY id");
        ints(Pool::Message, "SELECT id FROM messages ORDER BY id DESC LIMIT 48");
        ints(Pool::Role, "SELECT id FROM roles ORDER BY id");
        ints(Pool::Category, "SELECT id FROM categories ORDER BY id");
        ints(Pool::Audit, "SELECT id FROM audit_log ORDER BY id DESC LIMIT 16");
        texts(Pool::Invite, "SELECT code FROM invites ORDER BY code");
        texts(Pool::Device, "SELECT lower(hex(token_hash)) FROM sessions ORDER BY rowid");
        auto& backups = pools.ids[static_cast<std::size_t>(Pool::Backup)];
        backups.clear();
        if (auto listed = backup::list_backups(dir.path())) {
            for (const auto& e : *listed) backups.push_back(e.name);
        }
    }

    // Runs the io_context until no work is left; an exception out of a task is a finding.
    void settle() {
        try {
            io.restart();
            io.run();
        } catch (const std::exception& e) {
            fail(std::string("exception out of a task: ") + e.what());
        }
    }

    // One request frame as the session handles it (transport/session.cpp, handle_frame); true
    // when the op ran and succeeded.
    bool request(Client& c, std::uint64_t id, const std::string& text) {
        auto req = request::parse_request(text);
        if (!req) return false;  // answered "Ungültiges JSON" by the session, no op runs
        ws::Connection& conn = c.conn;
        const hub::OutboxSender& outbox = senders_out.at(c.user_id);
        std::optional<Result<json>> result;
        if (!ratelimit::take(conn.ops_bucket)) {
            outbox.put(hub::Text{frames::error_reply(req->id, ErrorKind::RateLimited,
                                                     ratelimit::kRateLimitedMessage)});
        } else {
            conn.d_text = req->d_text;
            conn.request_id = req->id;
            conn.answers = &outbox;
            std::exception_ptr threw;
            auto fut = asio::co_spawn(
                io,
                [&]() -> asio::awaitable<Result<json>> {
                    try {
                        co_return co_await router::dispatch_op(conn, req->op, std::move(req->d),
                                                               req->d_fault);
                    } catch (...) {
                        threw = std::current_exception();
                    }
                    co_return std::unexpected(error::internal());
                },
                asio::use_future);
            settle();
            if (threw) {
                try {
                    std::rethrow_exception(threw);
                } catch (const std::exception& e) {
                    fail("op " + req->op + " threw: " + e.what());
                } catch (...) {
                    fail("op " + req->op + " threw");
                }
            }
            if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                fail("op " + req->op + " never finished");
            }
            auto r = fut.get();
            conn.d_text = {};
            conn.request_id.reset();
            conn.answers = nullptr;
            const bool answered = std::exchange(conn.answered, false);
            if (req->id && !answered) outbox.put(hub::Text{frames::reply_frame(req->id, r)});
            result = std::move(r);
        }
        check_answers(c, id, req->op);
        return result && *result;
    }

    // Exactly one answer to request `id`, on the connection that sent it, and it is well made;
    // every frame queued anywhere is valid JSON. A closed or kicked connection is ended as the
    // session ends it.
    void check_answers(Client& from, std::uint64_t id, const std::string& op) {
        int answers = 0;
        std::vector<std::int64_t> ended;
        // An event sent to many connections is one shared text: each is read once.
        std::set<const std::string*> read;
        for (auto& [user, c] : clients) {
            bool closed = c->kick->try_take();
            while (auto item = c->rx.try_receive()) {
                if (std::holds_alternative<hub::Close>(*item)) {
                    closed = true;
                    continue;
                }
                const std::string& text = *std::get<hub::Text>(*item).frame;
                if (c.get() != &from && !read.insert(&text).second) continue;
                auto frame = json_in::parse(text);
                if (!frame) fail("frame is no valid JSON after " + op + ": " + text);
                if (!frame->contains("re")) continue;
                if (c.get() != &from)
                    fail("answer on another connection after " + op + ": " + text);
                if ((*frame)["re"] != id)
                    fail("answer to another request after " + op + ": " + text);
                ++answers;
                if (showing()) std::fprintf(stderr, "  <- %s\n", text.substr(0, 400).c_str());
                check_answer(*frame, op, text);
            }
            if (closed) ended.push_back(user);
        }
        if (answers != 1) {
            fail("request " + op + " got " + std::to_string(answers) + " answers");
        }
        const auto errors = error_log().take();
        if ((internal || !errors.empty()) && !(internal && internal_expected(op, errors))) {
            fail("op " + op + (internal ? " answered INTERNAL" : " succeeded") +
                 (errors.empty() ? std::string(" without an ERROR logged")
                                 : "; server logged ERROR: " + errors.front()));
        }
        internal = false;
        for (auto user : ended) end_session(user);
        no_errors("at the end of a session");
    }

    void check_answer(const json& frame, const std::string& op, const std::string& text) {
        static const std::set<std::string> kCodes = [] {
            std::set<std::string> out;
            for (int k = 0; k < kErrorKindCount; ++k) {
                out.emplace(error::code_text(static_cast<ErrorKind>(k)));
            }
            return out;
        }();
        const auto ok = frame.find("ok");
        if (ok == frame.end() || !ok->is_boolean()) fail("answer without ok: " + text);
        if (*ok) {
            if (!frame.contains("d")) fail("answer without d after " + op + ": " + text);
            return;
        }
        const auto err = frame.find("err");
        if (err == frame.end() || !err->is_object()) fail("error answer without err: " + text);
        const auto code = err->find("code");
        const auto msg = err->find("msg");
        if (code == err->end() || !code->is_string() ||
            !kCodes.contains(code->get<std::string>())) {
            fail("error answer with an unknown code after " + op + ": " + text);
        }
        if (msg == err->end() || !msg->is_string() || msg->get_ref<const std::string&>().empty()) {
            fail("error answer without a message after " + op + ": " + text);
        }
        if (*code == "INTERNAL") internal = true;
    }

    // The end of a session: unregistered, its voice seat let go, its last disconnect announced.
    void end_session(std::int64_t user) {
        auto it = clients.find(user);
        if (it == clients.end()) return;
        close(*it->second);
        settle();
        clients.erase(it);
        senders_out.erase(user);
    }

    // A client signs in again with its token: the session ends if one is open, then the token
    // is looked up as a new session's sign-in does and, when it still holds, the hello is built.
    void sign_in_again(std::int64_t user) {
        end_session(user);
        const auto lifetime = auth::session_lifetime_ms(state->config.limits.session_days);
        auto fut = asio::co_spawn(io, auth::session_lookup_task(db, tokens.at(user), lifetime),
                                  asio::use_future);
        settle();
        auto found = fut.get();
        if (!found) fail("session lookup failed: " + found.error().message);
        if (!*found) return;  // signed out, banned, deleted or expired: no session
        auto c = open(**found);
        ready(*c);
        if (!c->hello) {
            const auto& e = c->hello.error();
            if (e.kind == ErrorKind::Internal || e.message.empty()) {
                fail("hello failed: " + error::to_text(e));
            }
        }
        clients[user] = std::move(c);
        settle();
        // The hello and whatever the sign-in sent: every frame must be valid JSON.
        for (auto& [id, other] : clients) {
            for (const auto& text : other->texts()) {
                if (!json_in::parse(text)) fail("frame is no valid JSON after a sign-in: " + text);
            }
        }
    }

    void play(Input& in) {
        std::uint64_t next_id = 1;
        for (std::size_t step = 0; step < kMaxSteps && !in.empty(); ++step) {
            const std::int64_t user = senders[in.byte() % senders.size()];
            const std::size_t pick = in.byte() % (router::kOpCount + 3);
            if (pick == router::kOpCount) {
                // The clock moves on, up to about 18 hours.
                clock.now += (static_cast<std::int64_t>(in.u16()) + 1) * 1000;
                if (showing()) std::fprintf(stderr, "clock %lld\n", (long long)clock.now);
                continue;
            }
            if (pick == router::kOpCount + 1) {
                if (showing()) std::fprintf(stderr, "sign-in of %lld\n", (long long)user);
                sign_in_again(user);
                no_errors("at a sign-in");
                refresh_pools();
                continue;
            }
            auto c = clients.find(user);
            if (c == clients.end()) continue;  // that user's session has ended
            std::string op;
            std::optional<std::string> d;
            if (pick == router::kOpCount + 2) {
                op = text_value(in);  // a name outside the table (or one inside it, by chance)
                d = "{}";
            } else {
                const auto& schema = *schema_by_op()[pick];
                op = schema.op;
                d = payload(in, pools, schema);
            }
            const std::uint64_t id = next_id++;
            std::string text = "{\"id\":" + std::to_string(id) + ",\"op\":" + render(op);
            if (d) text += ",\"d\":" + *d;
            text += "}";
            if (showing()) {
                std::fprintf(stderr, "%lld -> %s\n", (long long)user, text.substr(0, 400).c_str());
            }
            // Rows change only with a request that succeeded.
            if (request(*c->second, id, text)) refresh_pools();
        }
        // Whatever the steps started ends before the next input.
        settle();
        no_errors("after the last request");
    }

    bool internal = false;  // the answer being checked is INTERNAL
    std::int64_t guest = 0, pending = 0, banned = 0, slow = 0, dm = 0;
    std::array<std::int64_t, 3> senders{};
    std::map<std::int64_t, hub::TokenHash> tokens;
    std::map<std::int64_t, hub::OutboxSender> senders_out;
    Pools pools;

  private:
    sqlite3* pristine_ = nullptr;
};

World& world() {
    static World* w = [] {
        log::set_filter(*log::Filter::parse("warn"));
        (void)error_log();
        auto* made = new World();  // lives until the process ends
        no_errors("while setting up");
        return made;
    }();
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)schema_by_op();
    (void)world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    w.reset();
    Input in(data, size);
    w.play(in);
    return 0;
}
