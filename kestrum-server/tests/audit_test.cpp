// The audit trail against a real server's database.
#include "storage/audit.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/log.hpp"
#include "hub/state.hpp"
#include "server_fixture.hpp"

namespace kestrum {
namespace {

using testing::TestServer;

// The log event is checked right after record returns, while the row is polled for, because it is
// written on the executor after the call.
TEST(Audit, WritesOneInfoEventAtOnceAndOneRowInTheBackground) {
    // Declared before the server, so the capture is still in place while the server shuts down.
    log::ScopedCapture logs;
    TestServer server;
    auto alice = server.add_user("alice");
    auto& state = server.state();
    const audit::Actor actor{alice.id, alice.name};
    audit::record(state.db, state.runtime.executor, actor, "role.create", "Moderatoren",
                  "geheimes Detail");
    auto events = logs.find("audit", "kestrum_server::ws");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(log::field(events[0], "actor"), "alice");
    EXPECT_EQ(log::field(events[0], "action"), "role.create");
    EXPECT_EQ(log::field(events[0], "target"), "Moderatoren");
    // The detail belongs in the database row alone: "geheim" is a piece of "geheimes Detail", so a
    // field carrying the detail would be caught.
    for (const auto& f : events[0].fields) EXPECT_EQ(f.value.find("geheim"), std::string::npos);
    // Renders the whole table, one line per row, so a single comparison also proves that no second
    // row exists. A failed query gives "error", which never equals the expected text.
    auto rows = [&] {
        auto r = server.with_db([&](db::Sql& c) -> Result<std::string> {
            std::string out;
            auto st = TRY(c.prepare("SELECT actor_id, action, target, detail FROM audit_log"));
            while (TRY(st.step())) {
                out += std::to_string(TRY(st.int64(0))) + "|" + TRY(st.text(1)) + "|" +
                       TRY(st.text(2)) + "|" + TRY(st.text(3)) + "\n";
            }
            return out;
        });
        return r ? *r : std::string("error");
    };
    std::string expected = std::to_string(alice.id) + "|role.create|Moderatoren|geheimes Detail\n";
    EXPECT_TRUE(testing::eventually([&] { return rows() == expected; })) << rows();

    // A closed database loses the row but still logs the event and fails nothing.
    server.state().db.close();
    audit::record(state.db, state.runtime.executor, actor, "member.kick", "bob", "");
    // The capture keeps earlier events, so 2 is the first record plus this one.
    EXPECT_EQ(logs.find("audit", "kestrum_server::ws").size(), 2u);
    EXPECT_TRUE(logs.find("failed to write audit log").empty());
}

}  // namespace
}  // namespace kestrum
