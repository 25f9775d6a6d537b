// The remote-control switch and the annotation overlay command as the window layer sees them:
// the switch logs each change once, and the overlay opens only over a target, through the
// window layer's handle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "shell_test_util.hpp"

namespace quendra::test {
namespace {
using nlohmann::json;

// A window layer that records what the overlay asked of it.
class RecordingWindows : public lib::HeadlessApp {
  public:
    // Calls done exactly once and before returning, so a test can check the answer right after the
    // command. An empty place asks for the overlay to go and is answered with false; fail_create
    // affects only calls that carry a place.
    void ink_window(std::optional<remotectl::ScreenRect> place,
                    std::function<void(std::expected<bool, std::string>)> done) override {
        calls.push_back(place);
        if (place && fail_create) {
            done(std::unexpected(std::string("window label `ink` already exists")));
        } else {
            done(place.has_value());
        }
    }
    std::vector<std::optional<remotectl::ScreenRect>> calls;
    bool fail_create = false;
};

// The member order matters: the harness takes its data directory from home, so home must be built
// before it and destroyed after it.
class WindowRemote : public ::testing::Test {
  protected:
    void SetUp() override { h.shell().app = windows; }
    // Sets the target directly under the state lock, without the remote_set_target command, so a
    // test can choose any rectangle without a real screen or window.
    void set_target(std::optional<remotectl::ScreenRect> r) {
        auto lock = h.shell().remote.lock_state();
        h.shell().remote.target() = r;
    }
    TempHome home;
    Harness h{home.data()};
    std::shared_ptr<RecordingWindows> windows = std::make_shared<RecordingWindows>();
};

// The steps share one log capture, so events_after is a running total: the repeated true must
// leave it at 1, and the final false raises it to 2.
TEST_F(WindowRemote, SwitchLogsEachChangeOnce) {
    kestrum::log::ScopedCapture logs;
    struct Step {
        bool allowed;
        std::size_t events_after;
    };
    // Off at start: false changes nothing; on twice logs once; off logs again.
    for (const auto& s : std::vector<Step>{{false, 0}, {true, 1}, {true, 1}, {false, 2}}) {
        auto a = h.call("remote_set_allowed", json{{"allowed", s.allowed}}.dump());
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.body, "null");
        EXPECT_EQ(h.shell().remote.allowed(), s.allowed);
        auto events = logs.find("Fernsteuerung umgeschaltet", "ombrisa_lib::remotectl");
        // Stops the test on a wrong count, because the checks below look only at the newest event.
        ASSERT_EQ(events.size(), s.events_after);
        if (!events.empty()) {
            EXPECT_EQ(kestrum::log::field(events.back(), "allowed"), s.allowed ? "true" : "false");
            EXPECT_EQ(events.back().level, kestrum::log::Level::Info);
        }
    }
    EXPECT_EQ(h.shell().remote.held_count(), 0u);
}

TEST_F(WindowRemote, InjectPostsNothingWhileControlIsOn) {
    ASSERT_TRUE(h.call("remote_set_allowed", R"({"allowed":true})").ok);
    // The batch mixes a command written as an object with one written as an array. The call must
    // succeed and still leave nothing held.
    auto a = h.call("remote_inject", R"({"cmds":[{"t":"m","x":0.5,"y":0.5},["b",0,true]]})");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(h.shell().remote.held_count(), 0u);
    EXPECT_TRUE(windows->calls.empty());
}

TEST_F(WindowRemote, OverlayWithoutTargetNeverReachesTheWindows) {
    // A null label, a label for a screen and a missing label are all accepted, yet none leaves a
    // target here, so showing the overlay answers false without asking the window layer.
    for (const char* label : {R"({"label":null})", R"({"label":"screen:1:2"})", "{}"}) {
        ASSERT_TRUE(h.call("remote_set_target", label).ok);
        auto a = h.call("ink_overlay", R"({"show":true})");
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.body, "false");
        EXPECT_EQ(h.answers_for_last_call(), 1);
    }
    EXPECT_TRUE(windows->calls.empty());
}

TEST_F(WindowRemote, OverlayOverATargetIsPlacedThenDestroyed) {
    // The size of 0 by -5 is deliberately unusable: the command must hand the rectangle on
    // unchanged, so the recorder sees -5.
    set_target(remotectl::ScreenRect{10, 20, 0, -5});
    auto shown = h.call("ink_overlay", R"({"show":true})");
    EXPECT_TRUE(shown.ok);
    EXPECT_EQ(shown.body, "true");
    auto hidden = h.call("ink_overlay", R"({"show":false})");
    EXPECT_TRUE(hidden.ok);
    EXPECT_EQ(hidden.body, "false");
    ASSERT_EQ(windows->calls.size(), 2u);
    ASSERT_TRUE(windows->calls[0]);
    EXPECT_EQ(windows->calls[0]->left, 10);
    EXPECT_EQ(windows->calls[0]->height, -5);  // raised to 1 by the placement
    // Hiding arrives as a call without a place, not as a missing call.
    EXPECT_FALSE(windows->calls[1]);

    // A failure in the window layer must reach the page as an error with its own text, and be
    // answered once only.
    windows->fail_create = true;
    auto failed = h.call("ink_overlay", R"({"show":true})");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(text_of(failed), "window label `ink` already exists");
    EXPECT_EQ(h.answers_for_last_call(), 1);
}

TEST_F(WindowRemote, OverlayWithoutAWindowLayerFailsOverATarget) {
    // The plain HeadlessApp replaces the recorder from SetUp. A target is set as well, since
    // without one the command would answer false before reaching the window layer.
    h.shell().app = std::make_shared<lib::HeadlessApp>();
    set_target(remotectl::ScreenRect{0, 0, 100, 100});
    auto a = h.call("ink_overlay", R"({"show":true})");
    EXPECT_FALSE(a.ok);
    // Hiding still succeeds here, although showing fails.
    EXPECT_EQ(h.call("ink_overlay", R"({"show":false})").body, "false");
}

}  // namespace
}  // namespace quendra::test
