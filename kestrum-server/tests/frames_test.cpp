/*
 * Checks both directions of the JSON frame protocol: requests are parsed from text, replies and
 * events are rendered to text. A request is an object or a short array, and parse_request yields
 * its id, op and d together with the original text of d and any fault found inside it.
 * read_auth_request then takes the token from that parsed d. The tables mostly pair an input with
 * its exact outcome, so a new rule usually means a new row.
 */
#include "hub/frames.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "api/request.hpp"
#include "core/json_in.hpp"

namespace kestrum {
namespace {

using nlohmann::json;

// Builds a request whose nesting is exactly total_levels deep: 127 gives the object plus 126
// arrays and is accepted, 128 is one too many. The argument must be at least 2, since with no
// brackets d would have no value.
std::string nested_d(int total_levels) {
    // The request object is the first level; d holds the rest.
    int inner = total_levels - 1;
    return "{\"op\":\"x\",\"d\":" + std::string(static_cast<std::size_t>(inner), '[') +
           std::string(static_cast<std::size_t>(inner), ']') + "}";
}

// For rows with ok false the remaining fields are not looked at.
struct ReqCase {
    std::string text;
    bool ok;
    // Empty both when the id is absent and when it is null; the parser does not tell these apart.
    std::optional<std::uint64_t> id;
    std::string op;
    // An empty string means d is not compared, which the deeply nested rows use.
    std::string d;  // compact dump of d
};

TEST(ParseRequest, Table) {
    const ReqCase cases[] = {
        {R"({"id":1,"op":"ping"})", true, 1, "ping", "null"},
        {R"({"op":"ping"})", true, std::nullopt, "ping", "null"},
        {R"({"id":null,"op":"x","d":{"b":1,"a":[true]}})", true, std::nullopt, "x",
         R"({"a":[true],"b":1})"},
        {R"({"id":18446744073709551615,"op":"p"})", true, 18446744073709551615ull, "p", "null"},
        {R"({"id":0,"op":""})", true, 0, "", "null"},
        {R"({"d":5,"op":"\u0070ing","id":2})", true, 2, "ping", "5"},
        {R"({"op":" PING "})", true, std::nullopt, " PING ", "null"},
        // ids that are not digits-only within 64 bits
        {R"({"id":18446744073709551616,"op":"p"})", false, {}, "", ""},
        {R"({"id":-1,"op":"p"})", false, {}, "", ""},
        {R"({"id":-0,"op":"p"})", false, {}, "", ""},
        {R"({"id":1.5,"op":"p"})", false, {}, "", ""},
        {R"({"id":1.0,"op":"p"})", false, {}, "", ""},
        {R"({"id":1e2,"op":"p"})", false, {}, "", ""},
        {R"({"id":"1","op":"p"})", false, {}, "", ""},
        {R"({"id":true,"op":"p"})", false, {}, "", ""},
        {R"({"id":[1],"op":"p"})", false, {}, "", ""},
        // duplicates of the three keys; other keys are skipped, repeated or not
        {R"({"op":"a","op":"b"})", false, {}, "", ""},
        {R"({"id":1,"id":1,"op":"x"})", false, {}, "", ""},
        {R"({"op":"x","d":1,"d":1})", false, {}, "", ""},
        {R"({"op":"x","z":1})", true, std::nullopt, "x", "null"},
        {R"({"op":"x","z":1,"z":[2]})", true, std::nullopt, "x", "null"},
        {R"({"op":"x","z":{"a":1,"a":2}})", true, std::nullopt, "x", "null"},
        {R"({"op":"x","z":tru})", false, {}, "", ""},
        // a key repeated inside d: the request is read, the first value kept, the fault named
        {R"({"op":"x","d":{"a":1,"a":2}})", true, std::nullopt, "x", R"({"a":1})"},
        {R"([3,"x",[{"b":{"c":1,"c":[2]}},{"a":1,"a":2}]])", true, 3, "x",
         R"([{"b":{"c":1}},{"a":1}])"},
        {R"({"op":"x","d":{"a":1,"a":tru}})", false, {}, "", ""},
        // op
        {R"({"id":1})", false, {}, "", ""},
        {R"({})", false, {}, "", ""},
        {R"({"op":1})", false, {}, "", ""},
        {R"({"op":null})", false, {}, "", ""},
        // array form
        {R"([null,"ping"])", true, std::nullopt, "ping", "null"},
        {R"([4,"ping",{"a":1}])", true, 4, "ping", R"({"a":1})"},
        {R"([1])", false, {}, "", ""},
        {R"([])", false, {}, "", ""},
        {R"([1,"a",2,3])", false, {}, "", ""},
        {R"(["1","ping"])", false, {}, "", ""},
        {R"([null,5])", false, {}, "", ""},
        // other values
        {R"("ping")", false, {}, "", ""},
        {R"(1)", false, {}, "", ""},
        {R"(null)", false, {}, "", ""},
        {R"(true)", false, {}, "", ""},
        // white space and trailing data
        {" \r\n\t{\"op\":\"ping\"} \n\t\r", true, std::nullopt, "ping", "null"},
        {R"({"op":"ping"}{"op":"ping"})", false, {}, "", ""},
        {R"({"op":"ping"} x)", false, {}, "", ""},
        {R"([null,"ping"],)", false, {}, "", ""},
        {"", false, {}, "", ""},
        {"{\"op\":\"ping\"", false, {}, "", ""},
        // nesting: the request itself is the first level
        {nested_d(127), true, std::nullopt, "x", ""},
        {nested_d(128), false, {}, "", ""},
        {"[null,\"x\"," + std::string(126, '[') + std::string(126, ']') + "]", true, std::nullopt,
         "x", ""},
        {"[null,\"x\"," + std::string(127, '[') + std::string(127, ']') + "]", false, {}, "", ""},
        {"{\"op\":\"x\",\"z\":" + std::string(127, '[') + std::string(127, ']') + "}",
         false,
         {},
         "",
         ""},
    };
    for (const auto& c : cases) {
        auto r = request::parse_request(c.text);
        // Asserts instead of expecting, because the lines below read the result and would have
        // nothing to read after a failed parse.
        ASSERT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : ": " + r.error());
        if (!c.ok) continue;
        EXPECT_EQ(r->id, c.id) << c.text;
        EXPECT_EQ(r->op, c.op) << c.text;
        if (!c.d.empty()) {
            // Compares the parsed value, not the original text, so keys appear sorted and spaces
            // are gone.
            EXPECT_EQ(r->d.dump(), c.d) << c.text;
        }
    }
}

// A repeated key within d does not fail the parse; it is recorded in d_fault so that the code
// reading d can decide. A repeat inside an ignored key leaves d_fault empty. With several repeats
// the first one met is named: c comes before a in the last row.
TEST(ParseRequest, AKeyRepeatedInsideDIsNamedNotRejected) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"op":"x","d":{"a":1}})", ""},
        {R"({"op":"x","z":{"a":1,"a":2},"d":{"a":1}})", ""},
        {R"({"op":"x","d":{"a":1,"a":2}})", "duplicate field `a`"},
        {R"([3,"x",[{"b":{"c":1,"c":[2]}},{"a":1,"a":2}]])", "duplicate field `c`"},
    };
    for (const auto& [text, fault] : cases) {
        auto r = request::parse_request(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(r->d_fault, fault) << text;
    }
}

// The token may come as an object field or as the sole element of an array. Further object keys
// are ignored, but a second array element is refused. The text is taken as it is, so an empty or
// padded token is read successfully here; whether it is valid is not decided at this step.
TEST(ReadAuthRequest, Table) {
    struct Case {
        std::string d;
        // Empty where reading must fail; all these cases share one error, whatever was wrong with
        // d.
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {R"({"token":"abc"})", "abc"},
        {R"(["abc"])", "abc"},
        {R"({"token":"abc","x":1})", "abc"},
        {R"({"token":" a "})", " a "},
        {R"({"token":""})", ""},
        {R"({})", std::nullopt},
        {R"(null)", std::nullopt},
        {R"("abc")", std::nullopt},
        {R"(5)", std::nullopt},
        {R"(true)", std::nullopt},
        {R"([])", std::nullopt},
        {R"(["a","b"])", std::nullopt},
        {R"({"token":5})", std::nullopt},
        {R"({"token":null})", std::nullopt},
        {R"([5])", std::nullopt},
        {R"({"Token":"a"})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = request::read_auth_request(json::parse(c.d));
        if (c.token) {
            ASSERT_TRUE(r) << c.d;
            EXPECT_EQ(r->token, *c.token);
        } else {
            ASSERT_FALSE(r) << c.d;
            EXPECT_EQ(r.error(), error::bad_request("Token fehlt"));
        }
    }
    // Through a whole frame, the token given twice is read but refused as missing.
    auto twice = request::parse_request(R"({"op":"auth","d":{"token":"a","token":"b"}})");
    ASSERT_TRUE(twice);
    // The parsed d holds the first token, "a", and would be accepted by itself. Only the fault
    // passed alongside turns this into an error, so callers have to hand over both.
    EXPECT_EQ(request::read_auth_request(twice->d, twice->d_fault).error(),
              error::bad_request("Token fehlt"));
    // Both short forms combined: the request is an array and so is its d.
    auto both = request::parse_request(R"([1,"auth",["tok"]])");
    ASSERT_TRUE(both);
    auto auth = request::read_auth_request(both->d);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->token, "tok");
}

TEST(RequestFrames, KeepTheTextOfD) {
    struct Case {
        std::string frame;
        std::string d_text;
    };
    // The text separates what the parsed value cannot: an explicit null gives "null", a missing d
    // gives an empty text.
    const Case cases[] = {
        {R"({"op":"x","d": { "a" : [1, 2.50] } ,"id":1})", R"({ "a" : [1, 2.50] })"},
        {R"([1, "x",	"ä"	])", R"("ä")"},
        {R"({"d":null,"op":"x"})", "null"},
        {R"({"op":"x"})", ""},
        {R"([null,"x"])", ""},
    };
    for (const auto& c : cases) {
        auto r = request::parse_request(c.frame);
        ASSERT_TRUE(r) << c.frame;
        EXPECT_EQ(std::string(r->d_text), c.d_text) << c.frame;
    }
}

// Replies carry ok and the id of the request under re, which is null when there was no id; events
// carry ev and have neither. A failure replaces d with err, so a reply has one or the other.
TEST(Renderings, ReplyAndEventTexts) {
    struct Case {
        frames::Frame frame;
        std::string expected;
    };
    const Case cases[] = {
        {frames::reply_frame(3, json(nullptr)), R"({"d":null,"ok":true,"re":3})"},
        {frames::reply_frame(std::nullopt, json{{"t", 5}}), R"({"d":{"t":5},"ok":true,"re":null})"},
        {frames::reply_frame(18446744073709551615ull, json::array()),
         R"({"d":[],"ok":true,"re":18446744073709551615})"},
        {frames::reply_frame(1, json{{"z", 1}, {"a", {{"y", 1}, {"b", 2}}}}),
         R"({"d":{"a":{"b":2,"y":1},"z":1},"ok":true,"re":1})"},
        {frames::reply_frame(1, json("grüß\n\x01")),
         "{\"d\":\"grüß\\n\\u0001\",\"ok\":true,\"re\":1}"},
        {frames::error_reply(std::nullopt, ErrorKind::BadRequest, "Ungültiges JSON"),
         R"({"err":{"code":"BAD_REQUEST","msg":"Ungültiges JSON"},"ok":false,"re":null})"},
        {frames::error_reply(7, ErrorKind::PermissionDenied, "Keine Berechtigung"),
         R"({"err":{"code":"PERMISSION_DENIED","msg":"Keine Berechtigung"},"ok":false,"re":7})"},
        {frames::reply_frame(2, std::unexpected(error::internal())),
         R"({"err":{"code":"INTERNAL","msg":"Interner Serverfehler"},"ok":false,"re":2})"},
        {frames::event_frame("typing", json{{"user_id", 1}, {"channel_id", 2}}),
         R"({"ev":"typing","d":{"channel_id":2,"user_id":1}})"},
        {frames::event_frame("presence.update", json(nullptr)),
         R"({"ev":"presence.update","d":null})"},
    };
    for (const auto& c : cases) {
        // A frame can be empty, so it is checked before it is dereferenced.
        ASSERT_TRUE(c.frame);
        EXPECT_EQ(*c.frame, c.expected);
        EXPECT_TRUE(json_in::parse(*c.frame)) << *c.frame;  // valid strict JSON
    }
}

// The byte 0xff cannot occur in UTF-8, and the JSON library's dump throws on it by default. The
// renderer has to produce a parseable frame anyway; how the bad byte is replaced is left open
// here.
TEST(Renderings, InvalidUtf8InAResultDoesNotFail) {
    auto f = frames::reply_frame(1, json(std::string("a\xff")));
    ASSERT_TRUE(f);
    EXPECT_TRUE(json_in::parse(*f));
}

TEST(Vocabulary, EventsAndCloseCodes) {
    std::set<std::string_view> names;
    // A set drops repeats, so comparing its size with the array's length proves that no two events
    // share a name. Adding an event means raising both numbers.
    for (const auto& e : frames::ev::kEvents) names.insert(e.name);
    EXPECT_EQ(std::size(frames::ev::kEvents), 26u);
    EXPECT_EQ(names.size(), 26u);

    struct Case {
        frames::CloseReason c;
        std::uint16_t code;
        std::string_view reason;
    };
    // Codes are shared: 4001 covers two reasons and 4003 three, so only the reason text tells a
    // ban from a kick or a deleted account. Both parts are therefore pinned.
    const Case cases[] = {
        {frames::closing::kUnauthorized, 4001, "unauthorized"},
        {frames::closing::kSessionRevoked, 4001, "session revoked"},
        {frames::closing::kBanned, 4003, "banned"},
        {frames::closing::kKicked, 4003, "kicked"},
        {frames::closing::kAccountDeleted, 4003, "account deleted"},
        {frames::closing::kRateLimited, 4008, "rate limited"},
        {frames::closing::kRestart, 1012, "Server wird neu gestartet"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.c.code, c.code);
        EXPECT_EQ(c.c.reason, c.reason);
    }
}

}  // namespace
}  // namespace kestrum
