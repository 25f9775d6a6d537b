/*
 * Checks the table that leads from op names to handlers, and the dispatch built on it, without a
 * server or database. The tests look names up directly or send an op through run, which drives
 * dispatch_op to its end and hands back the result. They rely on Op values running from 0 to
 * kOpCount - 1, since loop counters are cast to Op. A new op needs its name in kExpectedNames too,
 * or the count check fails.
 */
#include "api/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <set>

#include "core/log.hpp"
#include "storage/db.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The op names as clients send them, grouped by the module that serves them.
const std::string_view kExpectedNames[] = {
    // messaging
    "message.send", "message.edit", "message.delete", "message.history", "message.search",
    "channel.ack", "typing", "reaction.add", "reaction.remove", "message.pin", "message.pins",
    "message.forward", "poll.create", "poll.vote", "poll.end", "mention.list",
    // administration
    "channel.create", "channel.update", "channel.delete", "channel.overrides",
    "channel.set_override", "category.create", "category.update", "category.delete", "role.create",
    "role.update", "role.delete", "member.set_roles", "member.list_status", "member.approve",
    "member.reject", "member.ban", "member.kick", "member.timeout", "member.unban", "invite.create",
    "invite.list", "invite.delete", "server.settings", "server.update", "server.stats",
    "server.logs", "server.restart", "audit.list", "backup.create", "backup.list", "backup.restore",
    // people and devices
    "user.update", "user.presence", "user.password", "user.get", "user.delete_account", "dm.open",
    "relationship.request", "relationship.remove", "relationship.block", "relationship.unblock",
    "p2p.signal", "e2e.publish", "e2e.keys", "dm.prefs", "dm.clear", "user.read_receipts",
    "device.link_create", "device.list", "device.revoke",
    // voice and relay
    "voice.join", "voice.leave", "voice.update", "voice.moderate", "voice.move", "voice.sound",
    "voice.react", "rtc.signal",
    // the router's own
    "ping"};

// Blocks until the coroutine has finished: io.run() returns once no work is left, so fut.get()
// need not wait and rethrows what the coroutine threw. conn and the text behind op stay valid
// because the caller is still waiting here.
Result<json> run(ws::Connection& conn, std::string_view op, json d = nullptr) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, router::dispatch_op(conn, op, std::move(d)), asio::use_future);
    io.run();
    return fut.get();
}

TEST(Router, EveryNameReachesItsOwnHandlerAndNothingElse) {
    // This size check and the unique insert into ops together make the match one to one: kOpCount
    // names with no op seen twice leave no op out.
    ASSERT_EQ(std::size(kExpectedNames), router::kOpCount);
    std::set<router::Handler> handlers;
    std::set<router::Op> ops;
    for (std::string_view name : kExpectedNames) {
        auto op = router::find_op(name);
        ASSERT_TRUE(op) << name;
        EXPECT_EQ(router::op_name(*op), name);
        EXPECT_TRUE(ops.insert(*op).second) << name;
        if (*op == router::Op::Ping) {
            EXPECT_EQ(router::handler_for(*op), nullptr);
            continue;
        }
        ASSERT_NE(router::handler_for(*op), nullptr) << name;
        // insert reports false for a pointer already in the set, so two ops wired to one handler
        // fail here. Ping has no handler, hence kOpCount - 1 below.
        EXPECT_TRUE(handlers.insert(router::handler_for(*op)).second) << name;
    }
    EXPECT_EQ(handlers.size(), router::kOpCount - 1);
}

TEST(Router, PingAnswersTheWallClock) {
    // A fixed time lets the answer be compared as exact text; it is cleared below so that the last
    // ping meets the real clock.
    db::set_clock_for_testing([] { return std::int64_t{1700000000123}; });
    ws::Connection conn;
    for (json d : {json(nullptr), json{{"x", 1}}, json::array({1, 2})}) {
        auto r = run(conn, "ping", d);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->dump(), R"({"t":1700000000123})");
    }
    db::set_clock_for_testing({});
    auto real = run(conn, "ping");
    ASSERT_TRUE(real);
    EXPECT_NEAR(static_cast<double>((*real)["t"].get<std::int64_t>()),
                static_cast<double>(db::now_ms()), 60000.0);
}

TEST(Router, UnknownOpsAnswerWithTheTextAsSent) {
    // Lookup is exact in case, spaces and length. The explicit length 5 keeps the NUL byte;
    // without it the string would be plain "ping", a valid op. The 21-byte entry is one byte
    // longer than the longest real names, such as relationship.request with 20.
    const std::string cases[] = {
        "PING",
        " ping",
        "ping ",
        "",
        "auth",
        "message.pi",
        "message.pinss",
        "Message.send",
        "abc",
        std::string("ping\0", 5),
        "user.delete_accountxx",  // 21 bytes
        std::string(4096, 'x'),
        "gr\xc3\xbc\xc3\x9f",
    };
    ws::Connection conn;
    log::ScopedCapture capture;
    for (const auto& op : cases) {
        EXPECT_FALSE(router::find_op(op)) << op;
        auto r = run(conn, op, json{{"d", 1}});
        ASSERT_FALSE(r) << op;
        EXPECT_EQ(r.error().kind, ErrorKind::BadRequest);
        EXPECT_EQ(r.error().message, "Unbekannte Operation: " + op);
    }
    EXPECT_TRUE(capture.sink().events().empty());  // the router logs nothing itself
    EXPECT_EQ(router::find_op("message.pin"), router::Op::MessagePin);
    EXPECT_EQ(router::find_op("message.pins"), router::Op::MessagePins);
}

TEST(Router, ARepeatedKeyInsideDRefusesEveryOpThatReadsD) {
    ws::Connection conn;
    const std::string_view fault = "duplicate field `content`";
    for (std::size_t i = 0; i < router::kOpCount; ++i) {
        const auto op = static_cast<router::Op>(i);
        asio::io_context io;
        // d is a harmless empty object; the refusal comes only from the fault text passed beside
        // it, and conn has no state set that a handler could work on.
        auto fut = asio::co_spawn(
            io, router::dispatch_op(conn, router::op_name(op), json::object(), fault),
            asio::use_future);
        io.run();
        auto r = fut.get();
        if (op == router::Op::Ping) {
            EXPECT_TRUE(r);
            continue;
        }
        ASSERT_FALSE(r) << router::op_name(op);
        EXPECT_EQ(r.error(), error::bad_request("Ungültige Anfrage: duplicate field `content`"))
            << router::op_name(op);
    }
}

TEST(Router, NamesKeepToTheirLengthBounds) {
    for (std::size_t i = 0; i < router::kOpCount; ++i) {
        auto name = router::op_name(static_cast<router::Op>(i));
        EXPECT_GE(name.size(), router::kMinOpName) << name;
        EXPECT_LE(name.size(), router::kMaxOpName) << name;
    }
}

}  // namespace
}  // namespace kestrum
