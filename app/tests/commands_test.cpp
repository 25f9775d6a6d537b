// The command interface: names, the argument reading of every command with its exact English
// texts, the window check, and one answer per call also for tasks.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <set>

#include "shell_test_util.hpp"

namespace quendra::test {
namespace {

using nlohmann::json;

// The kind picks both the accepted sample and the refused ones. Text and Opt refuse the same wrong
// types, but Opt may also be null or left out.
enum class K { Text, Opt, Flag, U32, Value, Chan };
struct A {
    std::string key;
    K kind;
};
// The order of `args` matters: the tests expect the error to name the first argument that is wrong
// or missing.
struct Cmd {
    std::string name;
    std::string state;  // field name, "" for none
    bool task;
    std::vector<A> args;
};

// The command table as the web client sees it: arguments in the order they are taken.
const std::vector<Cmd>& table() {
    static const std::vector<Cmd> t = {
        {"app_info", "flags", false, {}},
        {"client_log", "", false, {{"level", K::Text}, {"message", K::Text}}},
        {"open_folder", "", false, {{"path", K::Text}}},
        {"capture_bar_hide", "", false, {{"active", K::Flag}}},
        {"set_tray_labels", "items", false, {{"open", K::Text}, {"quit", K::Text}}},
        {"quit_app", "", true, {}},
        {"config_load", "store", false, {}},
        {"config_save", "store", false, {{"config", K::Value}}},
        {"secret_get", "", false, {{"name", K::Text}}},
        {"secret_set", "", false, {{"name", K::Text}, {"value", K::Opt}}},
        {"file_save_begin", "", false, {{"path", K::Text}}},
        {"file_save_chunk", "", false, {}},
        {"file_save_end", "", false, {{"id", K::U32}, {"keep", K::Flag}}},
        {"host_list", "hosts", false, {}},
        {"host_status", "hosts", false, {{"id", K::Text}}},
        {"host_create", "hosts", true, {{"name", K::Text}, {"exposed", K::Flag}}},
        {"host_start", "hosts", true, {{"id", K::Text}}},
        {"host_stop", "hosts", true, {{"id", K::Text}}},
        {"host_restart", "hosts", true, {{"id", K::Text}}},
        {"host_set_relay", "hosts", true, {{"id", K::Text}, {"enabled", K::Flag}}},
        {"host_remove", "hosts", true, {{"id", K::Text}, {"deleteData", K::Flag}}},
        {"host_rename", "hosts", false, {{"id", K::Text}, {"name", K::Text}}},
        {"host_set_autostart", "hosts", false, {{"id", K::Text}, {"autostart", K::Flag}}},
        {"host_setup_done", "hosts", false, {{"id", K::Text}}},
        {"host_config", "hosts", false, {{"id", K::Text}}},
        {"host_config_save", "hosts", true, {{"id", K::Text}, {"config", K::Value}}},
        {"host_config_reset", "hosts", true, {{"id", K::Text}}},
        {"firewall_check", "", true, {}},
        {"firewall_open", "", true, {}},
        {"net_bytes",
         "state",
         true,
         {{"address", K::Text}, {"fingerprint", K::Opt}, {"path", K::Text}, {"token", K::Opt}}},
        {"net_http",
         "state",
         true,
         {{"address", K::Text},
          {"fingerprint", K::Opt},
          {"method", K::Text},
          {"path", K::Text},
          {"token", K::Opt},
          {"body", K::Opt}}},
        {"net_download",
         "state",
         true,
         {{"address", K::Text},
          {"fingerprint", K::Opt},
          {"path", K::Text},
          {"token", K::Text},
          {"dest", K::Text},
          {"downloadId", K::Text}}},
        {"net_upload", "state", true, {}},
        {"ws_open",
         "state",
         true,
         {{"id", K::Text}, {"address", K::Text}, {"fingerprint", K::Opt}, {"onEvent", K::Chan}}},
        {"ws_send", "state", false, {{"id", K::Text}, {"text", K::Text}}},
        {"ws_close", "state", false, {{"id", K::Text}}},
        {"remote_set_allowed", "", false, {{"allowed", K::Flag}}},
        {"remote_set_target", "", false, {{"label", K::Opt}}},
        {"remote_inject", "", false, {{"cmds", K::Value}}},
        {"ink_overlay", "", true, {{"show", K::Flag}}},
    };
    return t;
}

// The samples only have to get past the argument reader; "x" is no real path or id. The tests for
// missing and mistyped arguments never send a complete valid set, so they expect a refusal for
// each call.
json valid_value(const Cmd& c, const A& a) {
    switch (a.kind) {
        case K::Text:
            return "x";
        case K::Opt:
            return nullptr;
        case K::Flag:
            return false;
        case K::U32:
            return 77;
        case K::Chan:
            return "__CHANNEL__:3";
        case K::Value:
            // remote_inject gets a list, an empty one so that it holds no input command. The other
            // Value arguments get an empty object.
            return c.name == "remote_inject" ? json::array() : json::object();
    }
    return nullptr;
}

// The frame is spelled out here instead of being taken from the code under test, so a change of
// wording makes the tests fail.
std::string invalid_args(const std::string& key, const std::string& cmd,
                         const std::string& reason) {
    return "invalid args `" + key + "` for command `" + cmd + "`: " + reason;
}

struct Wrong {
    json value;
    std::string reason;
};
// Separates two refusals: "invalid type" for the wrong JSON type and "invalid value" for the right
// type with content that does not fit.
std::vector<Wrong> wrong_values(K kind) {
    switch (kind) {
        case K::Text:
        case K::Opt:
            // No null in this list, because an Opt argument accepts it.
            return {{5, "invalid type: integer `5`, expected a string"},
                    {true, "invalid type: boolean `true`, expected a string"},
                    {json::array(), "invalid type: array, expected a string"}};
        case K::Flag:
            return {{"yes", "invalid type: string \"yes\", expected a boolean"},
                    {nullptr, "invalid type: null, expected a boolean"},
                    {1, "invalid type: integer `1`, expected a boolean"}};
        case K::U32:
            // The two integers lie just outside the range: -1 is one below 0, and 4294967296 is
            // 2^32, one above the largest u32. The fraction and the quoted 7 fail by type instead.
            return {{-1, "invalid value: integer `-1`, expected u32"},
                    {4294967296ull, "invalid value: integer `4294967296`, expected u32"},
                    {1.5, "invalid type: floating point `1.5`, expected u32"},
                    {"7", "invalid type: string \"7\", expected u32"},
                    {nullptr, "invalid type: null, expected u32"}};
        case K::Chan:
            return {{5, "invalid type: integer `5`, expected a channel handle"},
                    {"chan", "invalid value: string \"chan\", expected a channel handle"}};
        case K::Value:
            // With no wrong samples, the mistyped test makes no call for a Value argument.
            return {};
    }
    return {};
}

class Commands : public ::testing::Test {
  protected:
    // Must be declared before `h`, which is built from its data folder. Members are destroyed in
    // reverse, so the folder also outlives the harness.
    TempHome home;
    Harness h{home.data()};
};

TEST_F(Commands, TableHoldsTheFortyCommandsWithTheirRunKind) {
    auto registered = lib::commands();
    // Has to be an ASSERT, because the loop uses one index for both lists and would run past the
    // shorter one.
    ASSERT_EQ(registered.size(), table().size());
    std::set<std::string> names;
    int tasks = 0;
    for (std::size_t i = 0; i < registered.size(); ++i) {
        EXPECT_EQ(registered[i].name, table()[i].name);
        EXPECT_EQ(registered[i].task, table()[i].task) << table()[i].name;
        names.insert(std::string(registered[i].name));
        // The flag adds 1 for a task and 0 otherwise.
        tasks += registered[i].task;
    }
    // The set drops repeats, so 40 here also proves that no name is registered twice.
    EXPECT_EQ(names.size(), 40u);
    EXPECT_EQ(tasks, 17);
}

TEST_F(Commands, UnknownNamesAreMatchedByteForByte) {
    // Covers a change of case, a trailing space, the empty name and a name in plugin form. For the
    // empty name the expected text has two spaces in a row.
    for (std::string name : {"Host_List", "host_list ", "", "APP_INFO", "plugin:dialog|save"}) {
        auto a = h.call(name, "{}");
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(text_of(a), "Command " + name + " not found");
    }
}

// A command name comes from the page's request path, where "%FF" is a byte of its own: the
// refusal still answers, its text with the replacement character in place of the bad bytes.
TEST_F(Commands, UnknownNamesThatAreNoUtf8StillGetTheirAnswer) {
    struct Case {
        std::string name;
        std::string shown;
    };
    // Each name has one bad byte: \xe9 and \xc3 open a longer UTF-8 sequence that never follows,
    // and \xff cannot occur in UTF-8. Each turns into a single U+FFFD, which is the bytes EF BF
    // BD.
    for (const Case& c : {Case{"caf\xe9", "caf\xef\xbf\xbd"}, Case{"\xff", "\xef\xbf\xbd"},
                          Case{"host_list\xc3", "host_list\xef\xbf\xbd"}}) {
        lib::Answer a;
        // The check for no exception matters because a JSON writer may throw on invalid UTF-8, and
        // the page would then get no answer.
        ASSERT_NO_THROW(a = h.call(c.name, "{}")) << c.shown;
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(text_of(a), "Command " + c.shown + " not found");
    }
}

TEST_F(Commands, MissingArgumentsNameKeyAndCommand) {
    for (const auto& c : table()) {
        json args = json::object();
        for (const auto& a : c.args) {
            // A missing Opt argument is no error, so there is nothing to call; it only joins the
            // valid ones for the next rounds.
            if (a.kind == K::Opt) {
                args[a.key] = valid_value(c, a);
                continue;
            }
            // Everything before `a` is valid, `a` is missing, later keys are there.
            json without = args;
            for (const auto& later : c.args) {
                // Comparing addresses singles out `a` itself, which works because both loops take
                // references into the same vector.
                if (&later != &a && !without.contains(later.key)) {
                    without[later.key] = valid_value(c, later);
                }
            }
            without.erase(a.key);
            // For host_rename the first round sends only the name and expects "id" to be reported;
            // the second sends only the id and expects "name".
            auto answer = h.call(c.name, without.dump());
            EXPECT_FALSE(answer.ok) << c.name;
            EXPECT_EQ(
                text_of(answer),
                invalid_args(a.key, c.name, "command " + c.name + " missing required key " + a.key))
                << c.name;
            EXPECT_EQ(h.answers_for_last_call(), 1) << c.name;
            args[a.key] = valid_value(c, a);
        }
    }
}

TEST_F(Commands, MistypedArgumentsCarryTheReadersReason) {
    for (const auto& c : table()) {
        json args = json::object();
        for (const auto& a : c.args) {
            for (const auto& w : wrong_values(a.kind)) {
                // Holds the valid earlier arguments and the bad one, while later keys are missing.
                // The expected text names the bad key, so this also proves that reading stops
                // there and does not report a later gap first.
                json bad = args;
                bad[a.key] = w.value;
                auto answer = h.call(c.name, bad.dump());
                EXPECT_FALSE(answer.ok) << c.name << " " << a.key;
                EXPECT_EQ(text_of(answer), invalid_args(a.key, c.name, w.reason)) << c.name;
            }
            // Restores a valid value before moving on, so the next argument is the only wrong one.
            args[a.key] = valid_value(c, a);
        }
    }
}

// The calls carry no arguments, yet the answer must name the state. For host_status that is
// `hosts`, not the missing id, so the state is looked up before the arguments are read.
TEST_F(Commands, StateThatWasNeverRegisteredIsNamed) {
    boost::asio::io_context ctx;
    lib::Shell bare(
        ctx.get_executor(), h.key(), [d = home.data()] { return d; },
        std::make_unique<RecordingOpener>());
    for (const auto& c : table()) {
        // Tasks are skipped because this context is never run, so their answer would not arrive
        // during the call.
        if (c.state.empty() || c.task) continue;
        // Fresh in each round, so a command that does not answer cannot pass on the text of the
        // one before.
        lib::Answer got;
        lib::Call call;
        call.name = c.name;
        lib::dispatch_command(bare, call, lib::Reply([&](lib::Answer a) { got = std::move(a); }));
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(text_of(got),
                  "state not managed for field `" + c.state + "` on command `" + c.name + "`");
    }
}

TEST_F(Commands, CommandsOfLaterPartsReadTheirArgumentsThenSayNotYet) {
    const std::set<std::string> built = {
        "app_info",          "client_log",      "open_folder",     "capture_bar_hide",
        "set_tray_labels",   "config_load",     "config_save",     "secret_get",
        "secret_set",        "file_save_begin", "file_save_chunk", "file_save_end",
        "remote_set_target", "remote_inject",   "net_bytes",       "net_http",
        "net_download",      "net_upload",      "ws_open",         "ws_send",
        "ws_close",          "quit_app",        "firewall_check",  "firewall_open"};
    const std::set<std::string> window_built = {"remote_set_allowed", "ink_overlay"};
    for (const auto& c : table()) {
        // A row of table() that is in neither set and has no "host_" prefix is expected to answer
        // with the text below, so a command that gets its real behaviour belongs in one of the
        // sets.
        if (built.contains(c.name) || window_built.contains(c.name) || c.name.starts_with("host_"))
            continue;
        json args = json::object();
        for (const auto& a : c.args) args[a.key] = valid_value(c, a);
        args["extra"] = "ignored";
        auto answer = h.call(c.name, args.dump());
        EXPECT_FALSE(answer.ok) << c.name;
        EXPECT_EQ(text_of(answer), "Diese Funktion ist in dieser Version noch nicht verfügbar")
            << c.name;
        EXPECT_EQ(h.answers_for_last_call(), 1);
    }
}

TEST_F(Commands, ArgumentTextThatIsNotJsonIsRefused) {
    // A lenient parser would accept the repeated key and keep one of the values. The refusal comes
    // before any single argument is read, so the text names the command but no key.
    auto a = h.call("secret_get", "{\"name\":\"a\",\"name\":\"b\"}");
    EXPECT_FALSE(a.ok);
    // Only the start is compared, which leaves the parser free to word its own reason.
    EXPECT_TRUE(text_of(a).starts_with("invalid args for command `secret_get`: ")) << a.body;
}

TEST_F(Commands, TaskWithMissingArgumentAnswersFromItsTask) {
    // host_start runs as a task, so its arguments are refused with the same text as for a direct
    // command, and still with a single answer.
    auto a = h.call("host_start", "{}");
    EXPECT_EQ(text_of(a),
              invalid_args("id", "host_start", "command host_start missing required key id"));
    EXPECT_EQ(h.answers_for_last_call(), 1);
}

TEST_F(Commands, TaskThatNeverRunsStillAnswersOnce) {
    // Both variables live outside the block because the reply is expected while the block is being
    // torn down.
    int answers = 0;
    lib::Answer got;
    {
        boost::asio::io_context stopped;
        lib::Shell s(
            stopped.get_executor(), h.key(), [d = home.data()] { return d; },
            std::make_unique<RecordingOpener>());
        lib::Call call;
        // quit_app takes no arguments and no state, so neither can cause an early refusal.
        call.name = "quit_app";
        lib::dispatch_command(s, call, lib::Reply([&](lib::Answer a) {
                                  ++answers;
                                  got = std::move(a);
                              }));
        // Also shows that a task is not run inside dispatch_command() itself.
        EXPECT_EQ(answers, 0);  // queued on a runtime that never runs
    }
    // Destroying the context drops the queued task together with its reply, and the dropped reply
    // must then send the cancelled answer by itself.
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(text_of(got), "Der Befehl wurde abgebrochen");
}

TEST_F(Commands, ReplyAnswersOnlyOnce) {
    int answers = 0;
    {
        lib::Reply r([&](lib::Answer) { ++answers; });
        r.ok_json("null");
        r.fail_text("again");
    }
    // Counted after the block, so the destructor of the reply is covered too: the second answer is
    // ignored, and the end of its life adds none.
    EXPECT_EQ(answers, 1);
}

TEST_F(Commands, RawHeadersCountOnlyWhenVisibleAscii) {
    // A tab is allowed inside a value. The DEL byte 0x7f and the bytes above it make the header
    // read as absent, the same result as for "e", which was never sent.
    lib::RawRequest r{"", {{"a", "7"}, {"b", "7\t8"}, {"c", "7\x7f"}, {"d", "\xc3\xa4"}}};
    EXPECT_EQ(r.header("a"), "7");
    EXPECT_EQ(r.header("b"), "7\t8");
    EXPECT_FALSE(r.header("c"));
    EXPECT_FALSE(r.header("d"));
    EXPECT_FALSE(r.header("e"));
}

}  // namespace
}  // namespace quendra::test
