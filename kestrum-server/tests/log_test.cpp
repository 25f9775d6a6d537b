/*
 * Checks which events the logging filter lets through and how a captured event looks as a line.
 * The filter tests ask a Filter object directly about pairs of level and target, while the capture
 * test goes from the logging calls through the active filter into a ScopedCapture.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

namespace kestrum::log {
namespace {

TEST(LogFilter, DefaultQuietsLibraryComponents) {
    auto f = Filter::default_filter();
    EXPECT_TRUE(f.enabled(Level::Info, "kestrum_server::db"));
    EXPECT_FALSE(f.enabled(Level::Debug, "kestrum_server::db"));
    EXPECT_FALSE(f.enabled(Level::Info, "turn"));
    EXPECT_FALSE(f.enabled(Level::Info, "turn::allocation"));
    EXPECT_TRUE(f.enabled(Level::Warn, "turn::allocation"));
    EXPECT_TRUE(f.enabled(Level::Info, "turnstile"));  // a directive covers only its own subtree
}

TEST(LogFilter, ParseTable) {
    struct Case {
        const char* text;
        bool ok;
        Level level;
        const char* target;
        bool expect;
    };
    // A bare level applies to all targets and target=level overrides it for one subtree. With
    // "warn,kestrum_server::ws=trace" a trace event of kestrum_server::ws::x passes, while an info
    // event of kestrum_server::db is held to warn and stopped. For texts that do not parse, the
    // last three columns are not used.
    const Case cases[] = {
        {"debug", true, Level::Debug, "turn", true},
        {"warn,kestrum_server::ws=trace", true, Level::Trace, "kestrum_server::ws::x", true},
        {"warn,kestrum_server::ws=trace", true, Level::Info, "kestrum_server::db", false},
        {"", true, Level::Error, "x", false},  // no directive lets nothing through
        {"loud", false, Level::Error, "", false},
        {"info,a=", false, Level::Error, "", false},
        {"=info", false, Level::Error, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto f = Filter::parse(c.text);
        ASSERT_EQ(f.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(f->enabled(c.level, c.target), c.expect);
        }
    }
}

TEST(LogCapture, SeesEventsThatPassTheFilter) {
    ScopedCapture cap;
    info("kestrum_server::test", "hello", {{"user", 7}, {"name", "anna"}, {"ok", true}});
    debug("kestrum_server::test", "hidden");
    auto events = cap.sink().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(render_line(events[0]), "hello user=7 name=anna ok=true");
}

}  // namespace
}  // namespace kestrum::log
