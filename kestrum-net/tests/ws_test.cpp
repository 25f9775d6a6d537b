// WebSocket connections against a scripted server (python3-websockets): the events and close
// codes of each ending, the table's open/send/close rules and the limits.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <nlohmann/json.hpp>

#include "net_test_util.hpp"
#include "ws.hpp"

namespace kestrum::net {
namespace {

using nlohmann::json;

// A sink that records events and can be told to refuse them (the web view is gone).
struct Channel {
    // Guards events and gone, which the connection reaches through the sink while the test thread
    // uses next and go_away.
    std::mutex m;
    std::condition_variable cv;
    std::deque<json> events;
    bool gone = false;

    // The returned function keeps a pointer to this channel, so a connection must have ended
    // before its channel is destroyed. Returning false tells the connection that nobody is
    // listening any more.
    EventSink sink() {
        return [this](const std::string& text) {
            std::lock_guard lock(m);
            if (gone) return false;
            // Parsed rather than kept as text, so comparisons do not depend on the order of
            // members.
            events.push_back(json::parse(text));
            cv.notify_all();
            return true;
        };
    }
    // Takes the oldest event and waits for it if necessary. When the limit passes it returns
    // nothing, so a missing event fails the comparison instead of hanging the test.
    std::optional<json> next(std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, limit, [&] { return !events.empty(); })) return std::nullopt;
        json e = events.front();
        events.pop_front();
        return e;
    }
    void go_away() {
        std::lock_guard lock(m);
        gone = true;
    }
};

// Compared as whole objects, so an unexpected extra member fails a test just as a missing one
// does.
json close_event(int code, const std::string& reason) {
    return json{{"kind", "close"}, {"code", code}, {"reason", reason}};
}
json message_event(const std::string& data) {
    return json{{"kind", "message"}, {"data", data}};
}

class WsTest : public ::testing::Test {
  protected:
    // The peer picks its own port and prints it as "port N"; substr(5) drops the "port " in front.
    // It has to run before open, which reads address.
    void start(const std::string& mode = "script") {
        peer.emplace(
            std::vector<std::string>{"/usr/bin/python3", QUENDRA_NET_TEST_DIR "/ws_peer.py", mode});
        auto l = peer->wait_for("port ");
        ASSERT_TRUE(l) << "ws_peer.py did not start (python3-websockets installed?)";
        address = "http://127.0.0.1:" + l->substr(5);
    }
    NetResult<void> open(const std::string& id, Channel& ch) {
        return rt.run(ws_open(state, id, address, std::nullopt, ch.sink()));
    }
    void send(const std::string& id, const std::string& text) {
        auto r = ws_send(state, id, text);
        ASSERT_TRUE(r) << r.error();
    }
    // Declared first and therefore destroyed last, after the state and the peer.
    test::Runtime rt;
    NetState state;
    std::optional<test::Child> peer;
    std::string address;
};

TEST_F(WsTest, MessagesInOrderBinaryIgnoredAndServerCloseCode) {
    start();
    Channel ch;
    ASSERT_TRUE(open("s#1", ch));
    send("s#1", "echo:one");
    send("s#1", "binary");
    send("s#1", "echo:two");
    // The next event after "one" is the text "after-binary", so nothing was passed on for the
    // binary message, and the connection stayed usable for "two".
    EXPECT_EQ(ch.next(), message_event("one"));
    EXPECT_EQ(ch.next(), message_event("after-binary"));
    EXPECT_EQ(ch.next(), message_event("two"));
    send("s#1", "close:4001:Tschüss");
    EXPECT_EQ(ch.next(), close_event(4001, "Tschüss"));
    // There is no wait in between: by the time the close event arrives, the connection must
    // already be refusing text.
    EXPECT_EQ(ws_send(state, "s#1", "x").error(), "not connected");
    // The server gets its own code back, which shows that its close frame was answered.
    EXPECT_EQ(peer->wait_for("closed"), "closed 4001");
}

TEST_F(WsTest, EndingsAndTheirCodes) {
    start();
    struct Case {
        std::string command;
        json event;
        // Left empty where the server's view is not checked.
        std::string server_sees;
    };
    // Neither code is ever sent in a close frame: 1006 stands for an ending without one, 1005 for
    // a close frame that carried no code.
    const std::vector<Case> cases = {
        {"drop", close_event(1006, "connection lost"), "closed 1006"},
        {"closenocode", close_event(1005, ""), ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Channel ch;
        const std::string id = "e#" + std::to_string(i);
        ASSERT_TRUE(open(id, ch));
        send(id, cases[i].command);
        EXPECT_EQ(ch.next(), cases[i].event) << cases[i].command;
        if (!cases[i].server_sees.empty()) {
            EXPECT_EQ(peer->wait_for("closed"), cases[i].server_sees);
        }
        EXPECT_FALSE(ws_send(state, id, "x"));
    }
}

TEST_F(WsTest, IncomingMessageLimit) {
    start();
    Channel ch;
    ASSERT_TRUE(open("b#1", ch));
    // 4194304 bytes, 4 MiB, is the largest message accepted. One byte more ends the connection,
    // and no part of the message is delivered.
    send("b#1", "big:4194304");
    auto at_limit = ch.next();
    ASSERT_TRUE(at_limit);
    EXPECT_EQ((*at_limit)["data"].get<std::string>().size(), 4194304u);
    send("b#1", "big:4194305");
    auto e = ch.next();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["kind"], "close");
    EXPECT_EQ((*e)["code"], 1006);
    EXPECT_FALSE((*e)["reason"].get<std::string>().empty());
}

TEST_F(WsTest, CloseAndSameIdReopen) {
    start();
    Channel first, second;
    ASSERT_TRUE(open("r#1", first));
    // Opening an id that is in use replaces its connection. The older one is closed and tells its
    // own channel, while the new one takes over the id.
    ASSERT_TRUE(open("r#1", second));
    // The first connection got a close frame without a status code.
    EXPECT_EQ(first.next(), close_event(1000, "closed"));
    // The channel is told 1000, but the frame had no code, so the server reports 1005.
    EXPECT_EQ(peer->wait_for("closed"), "closed 1005");
    send("r#1", "echo:to-second");
    EXPECT_EQ(second.next(), message_event("to-second"));
    ws_close(state, "r#1");
    EXPECT_EQ(second.next(), close_event(1000, "closed"));
    EXPECT_EQ(peer->wait_for("closed"), "closed 1005");
    // A second close of the same id has no effect: no further event and no error.
    ws_close(state, "r#1");
    EXPECT_EQ(ws_send(state, "r#1", "x").error(), "not connected");
}

// Our close frame gets a few seconds for the server's answer; a server that never answers
// still ends the connection with the close event.
TEST_F(WsTest, CloseEndsWhenTheServerNeverAnswers) {
    start("mute");
    Channel ch;
    ASSERT_TRUE(open("m#1", ch));
    ws_close(state, "m#1");
    // The wait has to stay longer than the time granted to the server for its answer, or the test
    // would give up before the event comes.
    EXPECT_EQ(ch.next(std::chrono::seconds(8)), close_event(1000, "closed"));
}

TEST_F(WsTest, GoneChannelEndsWithoutCloseFrame) {
    start();
    Channel ch;
    ASSERT_TRUE(open("g#1", ch));
    ch.go_away();
    // The missing listener is noticed only when an event is delivered, so the echo is needed to
    // bring about the ending.
    send("g#1", "echo:nobody");
    // 1006 on the server's side means that the connection was dropped without a close frame.
    EXPECT_EQ(peer->wait_for("closed"), "closed 1006");
    EXPECT_TRUE(ch.events.empty());
    EXPECT_EQ(ws_send(state, "g#1", "x").error(), "not connected");
}

TEST_F(WsTest, EndedEntriesArePrunedByTheNextOpen) {
    start();
    for (int i = 0; i < 5; ++i) {
        Channel ch;
        const std::string id = "p#" + std::to_string(i);
        ASSERT_TRUE(open(id, ch));
        send(id, "close:4000:bye");
        // Waiting for the close event also makes sure that the connection is done with ch before
        // the loop body destroys it.
        ASSERT_EQ(ch.next(), close_event(4000, "bye"));
    }
    Channel last;
    ASSERT_TRUE(open("p#last", last));
    {
        // The lock covers only the count and is released before ws_close works on the same table.
        std::lock_guard lock(state.sockets_mutex);
        EXPECT_EQ(state.sockets.size(), 1u);
    }
    // Ended before its channel goes out of scope.
    ws_close(state, "p#last");
    EXPECT_EQ(last.next(), close_event(1000, "closed"));
}

TEST_F(WsTest, TextAboveTheServerFrameLimitIsRefused) {
    start();
    Channel ch;
    ASSERT_TRUE(open("l#1", ch));
    // A text of exactly the limit still goes out; the limit is inclusive.
    EXPECT_TRUE(ws_send(state, "l#1", std::string(kMaxOutgoingText, 'a')));
    auto r = ws_send(state, "l#1", std::string(kMaxOutgoingText + 1, 'a'));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(kTextTooLarge)) << r.error();
    // Only the first text comes back. The refused one was not sent, and the connection survived
    // it, as the normal close below shows.
    EXPECT_EQ(ch.next(), message_event(std::string(kMaxOutgoingText, 'a')));
    ws_close(state, "l#1");
    EXPECT_EQ(ch.next(), close_event(1000, "closed"));
}

// The opening runs under its own time limit as a whole; the requests' connect limit is not
// part of it.
TEST_F(WsTest, OpeningIsBoundByItsOwnLimitOnly) {
    start();
    // A limit of zero would end at once any opening that used it, so success shows that it is not
    // applied.
    state.limits.connect = std::chrono::milliseconds(0);
    Channel ch;
    auto opened = open("c#1", ch);
    ASSERT_TRUE(opened) << to_json(opened.error());
    send("c#1", "echo:da");
    EXPECT_EQ(ch.next(), message_event("da"));
    ws_close(state, "c#1");
    EXPECT_EQ(ch.next(), close_event(1000, "closed"));
}

TEST_F(WsTest, RefusedUpgradeRefusedPortAndSilentServer) {
    start("reject");
    Channel ch;
    auto declined = open("x#1", ch);
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error().kind, NetError::Kind::Connect);
    // The HTTP status of the refused upgrade has to appear in the message.
    EXPECT_NE(declined.error().message.find("404"), std::string::npos) << declined.error().message;

    // The first peer is still running, but on another port; nothing listens on this one.
    address = "http://127.0.0.1:" + std::to_string(test::unused_port());
    auto refused = open("x#2", ch);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("connection refused: "))
        << to_json(refused.error());

    // Ends the old peer before the next one starts in another mode; start then sets address again.
    peer.reset();
    start("silent");
    // Kept short so the test does not have to sit through the default limit for a server that
    // never answers the upgrade.
    state.limits.ws_open = std::chrono::milliseconds(300);
    auto silent = open("x#3", ch);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), NetError::timeout());
    EXPECT_TRUE(ch.events.empty());
    std::lock_guard lock(state.sockets_mutex);
    // None of the three failed openings may leave an entry in the table or send an event to the
    // channel; the error returned is the whole report.
    EXPECT_TRUE(state.sockets.empty());
}

}  // namespace
}  // namespace kestrum::net
