// The HTTP front door against a running server: route table, cross-origin layer, body limit,
// root text, server information, the bearer header and the session check.
#include "api/http/http.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/hello.hpp"
#include "core/log.hpp"
#include "server_fixture.hpp"
#include "storage/auth.hpp"
#include "storage/db.hpp"

namespace kestrum {
namespace {

using testing::https_request;
using testing::TestServer;
using bverb = boost::beast::http::verb;

// The exact value expected in the vary header, on plain answers as well as on preflights. It is
// compared as a whole, so a different order or spacing of the names fails the tests.
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

struct RouteCase {
    bverb method;
    std::string target;
    int status;
    std::string allow;  // expected "allow" header (405 only)
    // True demands an empty body; false checks nothing about the body, so such a row says only
    // that the status and headers are right.
    bool empty_body;
};

// One running server answers the whole table. The requests carry neither a body nor an
// Authorization header, which is why the file and avatar routes stop at 401 and the device link at
// 400. An unknown path gives 404, while a known path with the wrong method gives 405 and names the
// methods it takes.
TEST(HttpRouter, AnswersTheRouterGivesByItself) {
    // The capture has to start before the server: a warning logged while the routes are being
    // built would otherwise be missed and the check below would pass for nothing.
    log::ScopedCapture capture;
    TestServer server;
    ASSERT_TRUE(server.ok());
    // Every route is registered once, where it is built.
    EXPECT_TRUE(capture.find("route registered twice").empty());
    const RouteCase cases[] = {
        {bverb::get, "/nope", 404, "", true},
        {bverb::get, "/api/v1/info/", 404, "", true},   // no trailing-slash variant
        {bverb::get, "/api/v1/files/", 404, "", true},  // a parameter is never empty
        {bverb::get, "/api/v1/avatars/1/x", 404, "", true},
        {bverb::get, "/api", 404, "", true},
        {bverb::get, "/api/v1/auth/login", 405, "POST", false},
        {bverb::head, "/api/v1/auth/login", 405, "POST", true},
        {bverb::put, "/api/v1/icon", 405, "GET, HEAD, POST", false},
        {bverb::get, "/api/v1/avatar", 405, "POST, DELETE", false},
        {bverb::delete_, "/api/v1/files/abc", 405, "GET, HEAD", false},
        {bverb::post, "/", 405, "GET, HEAD", false},
        {bverb::post, "/api/v1/ws", 405, "GET, HEAD", false},
        {bverb::head, "/", 200, "", true},
        {bverb::head, "/api/v1/info?x=1", 200, "", true},
        // The file routes want a session first.
        {bverb::get, "/api/v1/files/0123abcd", 401, "", false},
        {bverb::get, "/api/v1/avatars/7", 401, "", false},
        {bverb::delete_, "/api/v1/avatar", 401, "", false},
        {bverb::post, "/api/v1/avatar", 401, "", false},
        // The device link reads its body as JSON: an empty one is a bad request.
        {bverb::post, "/api/v1/auth/link", 400, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(boost::beast::http::to_string(c.method)) + " " + c.target);
        auto r = https_request(server.port(), c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        // Checked for each row, so the cross-origin headers must also be on the 404 and 405
        // answers that no handler produces.
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        EXPECT_EQ(r.header("vary"), kVary);
        // Rows with another status leave the expected value empty, and that blank is not compared
        // with anything.
        if (c.status == 405) {
            EXPECT_EQ(r.header("allow"), c.allow);
        }
        if (c.empty_body) {
            EXPECT_EQ(r.body, "");
        }
        if (c.status == 500) {
            auto j = nlohmann::json::parse(r.body);
            EXPECT_EQ(j["error"]["code"], "INTERNAL");
            EXPECT_EQ(j["error"]["msg"], "Interner Serverfehler");
        }
    }
}

// Uses curl rather than the request helper in order to see the raw header lines. The limiter is
// looked at once, after all three paths, so a token taken by any of them would show.
TEST(HttpRouter, PreflightOnAnyPathTakesNoRateToken) {
    TestServer server;
    ASSERT_TRUE(server.ok());
    // A route that takes a rate token when posted to, a path that no route serves, and the root:
    // the preflight answer must not depend on the route.
    for (std::string path : {"/api/v1/auth/login", "/nirgendwo/x", "/"}) {
        SCOPED_TRACE(path);
        auto out = testing::run_command(
            "curl -k -s -i -X OPTIONS -H 'Origin: https://example.org' "
            "-H 'Access-Control-Request-Method: POST' '" +
            server.url(path) + "'");
        // Header names are case-insensitive: lower-case each line up to its colon.
        bool in_name = true;
        // Only names are lowered, because the values are compared with their case intact. For
        // example "Vary: origin" becomes "vary: origin", while "GET,POST,DELETE" stays as it is. A
        // second colon within a value changes nothing, since only a newline starts a new name.
        for (auto& ch : out) {
            if (ch == '\n') {
                in_name = true;
            } else if (ch == ':') {
                in_name = false;
            } else if (in_name) {
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
        }
        // The status line has no colon, so the loop above lowers all of it; hence the lower-case
        // "http" here.
        EXPECT_NE(out.find("http/1.1 200"), std::string::npos) << out;
        // The line end is part of the search text, so the value must end there; a longer value
        // with the same beginning does not match.
        EXPECT_NE(out.find("access-control-allow-origin: *\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("access-control-allow-methods: GET,POST,DELETE\r\n"), std::string::npos);
        EXPECT_NE(out.find("access-control-allow-headers: authorization,content-type\r\n"),
                  std::string::npos);
        EXPECT_NE(out.find("vary: " + std::string(kVary) + "\r\n"), std::string::npos);
        EXPECT_EQ(out.find("access-control-allow-credentials"), std::string::npos);
        EXPECT_EQ(out.find("access-control-max-age"), std::string::npos);
        // With -i the headers come before the body and end in a blank line, so output that stops
        // right there has no body bytes.
        EXPECT_TRUE(out.ends_with("\r\n\r\n")) << "the body is empty";
    }
    EXPECT_EQ(server.state().auth_limiter.size(), 0u);
}

TEST(HttpRouter, RootTextByteForByte) {
    TestServer server;
    ASSERT_TRUE(server.ok());
    // The bearer value belongs to no session, and the root text must come back all the same.
    auto body = testing::run_command("curl -k -s -H 'Authorization: Bearer x' -H 'Accept: */*' '" +
                                     server.url("/") + "'");
    // The text is written out here on purpose: the comparison with kRootText further down would
    // still pass if the constant itself were changed.
    EXPECT_EQ(body, "Quendra-Server laeuft. Verbinde dich mit der Quendra-App.\n");
    // The query takes no part in matching the route, so this still reaches the root.
    auto r = https_request(server.port(), bverb::get, "/?a=b");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, std::string(http::kRootText));
}

TEST(HttpRouter, InfoReflectsTheCurrentSettings) {
    TestServer server;
    ASSERT_TRUE(server.ok());
    auto r = https_request(server.port(), bverb::get, "/api/v1/info");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(r.body)["name"], "Quendra-Server");

    // The snapshot is a copy. Changing its name has no effect on the server until replace_settings
    // puts the whole set back.
    auto s = lib::settings_snapshot(server.state());
    s.name = "Neuer Name";
    lib::replace_settings(server.state(), s);
    r = https_request(server.port(), bverb::get, "/api/v1/info");
    ASSERT_EQ(r.status, 200);
    auto j = nlohmann::json::parse(r.body);
    // Compares the whole object, so the route and hello::server_info must agree in each field. The
    // name check after it shows that the new settings were read, not an answer prepared at
    // startup.
    EXPECT_EQ(j, hello::server_info(server.state()));
    EXPECT_EQ(j["name"], "Neuer Name");
}

// Pins the limit from both sides: 65536 bytes are accepted and 65537 are refused with 413. The
// order matters too, as an oversized request must be turned away before it costs a rate token.
TEST(HttpRouter, BodyLimitRefusesBeforeHandlerAndRateToken) {
    TestServer server;
    ASSERT_TRUE(server.ok());
    // A valid login body padded with blanks to the exact size.
    auto body_of = [](std::size_t size) {
        std::string b = R"({"username":"niemand","password":"passwort123"})";
        // JSON allows blanks after the closing brace, so the padded text still parses. The sizes
        // used here are far above the text's own length; a smaller one would cut it off.
        b.resize(size, ' ');
        return b;
    };
    for (std::string path : {"/api/v1/auth/login", "/api/v1/auth/register"}) {
        SCOPED_TRACE(path);
        auto big = https_request(server.port(), bverb::post, path, body_of(65537));
        EXPECT_EQ(big.status, 413);
        EXPECT_EQ(big.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(big.header("access-control-allow-origin"), "*");
        EXPECT_FALSE(big.body.empty());
    }
    EXPECT_EQ(server.state().auth_limiter.size(), 0u) << "no rate token taken";

    auto fits = https_request(server.port(), bverb::post, "/api/v1/auth/login", body_of(65536));
    // This 401 shows that the body of exactly 65536 bytes was read and parsed and the login was
    // tried. The refused login still leaves one entry in the limiter, as checked below.
    EXPECT_EQ(fits.status, 401);
    EXPECT_EQ(nlohmann::json::parse(fits.body)["error"]["code"], "INVALID_CREDENTIALS");
    EXPECT_EQ(server.state().auth_limiter.size(), 1u);
}

TEST(HttpResponses, IntoResponse) {
    auto ok = http::into_response(nlohmann::json{{"b", 1}, {"a", "ü"}});
    EXPECT_EQ(ok.result_int(), 200u);
    EXPECT_EQ(ok[boost::beast::http::field::content_type], "application/json");
    // The keys come out sorted because nlohmann::json keeps objects in a sorted map, so "a"
    // precedes "b" although it was given second. The umlaut is written as UTF-8, not as an escape.
    EXPECT_EQ(ok.body(), R"({"a":"ü","b":1})");

    struct Case {
        ApiError e;
        unsigned status;
    };
    // The status follows from the error kind, not from the message; a taken user name is a plain
    // 400. The body has to equal error::http_body for the same error.
    const Case cases[] = {
        {error::make(ErrorKind::RateLimited, "Zu viele Anfragen, bitte kurz warten"), 429},
        {error::make(ErrorKind::InvalidCredentials, "x"), 401},
        {error::make(ErrorKind::AccountBanned, "y"), 403},
        {error::make(ErrorKind::UsernameTaken, "z"), 400},
        {error::internal(), 500},
    };
    for (const auto& c : cases) {
        auto res = http::into_response(std::unexpected(c.e));
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(res[boost::beast::http::field::content_type], "application/json");
        EXPECT_EQ(res.body(), error::http_body(c.e));
    }
}

serve::Request with_authorization(const std::vector<std::string>& values) {
    serve::Request req{boost::beast::http::verb::get, "/", 11};
    // insert adds a further field, where set would replace the earlier one; the rows with two
    // Authorization headers need both. An empty list gives a request without the header.
    for (const auto& v : values) req.insert(boost::beast::http::field::authorization, v);
    return req;
}

// The scheme must be "Bearer" in exactly this case, followed by one space. What follows is the
// token, inner blanks and tabs included: "Bearer  abc" with two spaces yields " abc". Other
// control characters and bytes from 0x7f up make the whole header count as absent.
TEST(HttpSessions, BearerTokenTable) {
    struct Case {
        std::vector<std::string> headers;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{"Bearer abc"}, "abc"},
        {{"bearer abc"}, std::nullopt},
        {{"BEARER abc"}, std::nullopt},
        {{"Bearer\tabc"}, std::nullopt},
        {{"Bearer"}, std::nullopt},
        // The HTTP layer drops blanks and tabs at the end of every header value (the parser
        // for received requests as well as the field store), so these arrive shortened.
        {{"Bearer "}, std::nullopt},
        {{"Bearer abc "}, "abc"},
        {{"Bearer abc\t"}, "abc"},
        {{"Bearer  abc"}, " abc"},
        {{"Bearer a\tb c"}, "a\tb c"},
        {{"Bearer abc\x80"}, std::nullopt},
        {{"Bearer \xc3\xa4"}, std::nullopt},
        {{"Bearer abc\x7f"}, std::nullopt},
        {{"Bearer abc\x01"}, std::nullopt},
        {{"Basic x", "Bearer abc"}, std::nullopt},  // only the first header counts
        {{"Bearer abc", "Bearer other"}, "abc"},
    };
    for (const auto& c : cases) {
        // The list is empty in the first row, so front() may only be called after this test.
        SCOPED_TRACE(c.headers.empty() ? "(none)" : c.headers.front());
        EXPECT_EQ(http::bearer_token(with_authorization(c.headers)), c.token);
    }
}

// A user with one session; returns the token.
std::string make_session(TestServer& server, const std::string& name, const std::string& status) {
    std::string token = auth::new_session_token();
    // The session is stored under the hash; the plain token exists only in the returned string.
    auto hash = auth::hash_token(token);
    // The lambda refers to this function's locals and parameters, so the await below must finish
    // before the function returns.
    auto work = [&](db::Sql& c) -> Result<void> {
        // A failed insert leaves the lambda here, so no session is added for a user that was not
        // created.
        TRY(
            c.execute("INSERT INTO users (username, password_hash, status, created_at) "
                      "VALUES (?1, '', ?2, ?3)",
                      name, status, db::now_ms()));
        // The row id must be read right after the user insert on the same connection; another
        // insert in between would tie the session to the wrong id.
        return auth::insert_session(c, c.last_insert_rowid(), hash, "");
    };
    // An ASSERT cannot be used in a function that returns a value. A failure is recorded and the
    // token is returned anyway.
    EXPECT_TRUE(server.runtime().await(db::call(server.state().db, std::move(work))));
    return token;
}

// All three users have a stored session, so the refusals for bert and carla come from their status
// and not from a missing row.
TEST(HttpSessions, AuthenticateTable) {
    TestServer server;
    ASSERT_TRUE(server.ok());
    const std::string token = make_session(server, "anna", "active");
    const std::string banned = make_session(server, "bert", "banned");
    const std::string pending = make_session(server, "carla", "pending");
    // This message means that no token could be read from the header. The next one means that a
    // token was read but leads to no session of an active user, which includes tokens altered by
    // an extra space or letter.
    constexpr std::string_view kLogin = "Anmeldung erforderlich";
    constexpr std::string_view kInvalid = "Sitzung ungültig oder abgelaufen";
    struct Case {
        std::string header;
        std::string_view refusal;  // empty: signed in as anna
    };
    const Case cases[] = {
        {"Bearer " + token, ""},
        {"bearer " + token, kLogin},
        {"Bearer\t" + token, kLogin},
        {"Bearer " + token + "\x80", kLogin},
        {"Bearer ", kLogin},  // arrives as "Bearer": trailing blanks are dropped
        {"Bearer  " + token, kInvalid},
        {"Bearer " + token + "\tx", kInvalid},
        {"Bearer x" + token, kInvalid},
        {"Bearer unknown", kInvalid},
        {"Bearer " + banned, kInvalid},
        {"Bearer " + pending, kInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        auto req = with_authorization({c.header});
        auto r = server.runtime().await(http::authenticate(server.state(), req));
        if (c.refusal.empty()) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->username, "anna");
            EXPECT_EQ(r->status, UserStatus::Active);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), error::make(ErrorKind::Unauthorized, c.refusal));
        }
    }
    auto none = server.runtime().await(http::authenticate(server.state(), with_authorization({})));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, kLogin);
    // The signed-in user is read by the check itself: a change made a moment ago shows.
    server.sql("UPDATE users SET display_name='Anna N.', status_text='da' WHERE username='anna'");
    auto fresh = server.runtime().await(
        http::authenticate(server.state(), with_authorization({"Bearer " + token})));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->display_name, "Anna N.");
    EXPECT_EQ(fresh->status_text, "da");
}

// The lifetime counts from last_seen, and each accepted check moves that forward. An age of one
// millisecond below the lifetime passes; an age equal to it is refused.
TEST(HttpSessions, SlidingLifetimeBoundary) {
    TestServer server;
    ASSERT_TRUE(server.ok());
    const std::string token = make_session(server, "anna", "active");
    // The query result ends in a newline, which stoll ignores. There is one session, so there is
    // one row.
    const std::int64_t created = std::stoll(server.sql("SELECT last_seen FROM sessions"));
    // Thirty days in milliseconds, 2592000000, which does not fit in 32 bits; the LL suffix keeps
    // the product in 64 bits.
    const std::int64_t lifetime = 30LL * 86400000;
    auto req = with_authorization({"Bearer " + token});

    db::set_clock_for_testing([&] { return created + lifetime - 1; });
    auto passes = server.runtime().await(http::authenticate(server.state(), req));
    EXPECT_TRUE(passes);
    // Proves that the check moved last_seen. The refusal below could not show it, because a
    // session left at its old time would be expired by then as well.
    EXPECT_EQ(std::stoll(server.sql("SELECT last_seen FROM sessions")), created + lifetime - 1);

    const std::int64_t moved = created + lifetime - 1;
    db::set_clock_for_testing([&] { return moved + lifetime; });
    auto refused = server.runtime().await(http::authenticate(server.state(), req));
    // Reset before the assertion: a failing ASSERT returns at once and would leave later tests
    // with a clock that refers to this test's dead locals.
    db::set_clock_for_testing({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Sitzung ungültig oder abgelaufen");
}

// Logout answers 200 and {} whether or not it deletes anything, so the row count is what tells the
// cases apart.
TEST(HttpSessions, LogoutOverTheWireReadsOnlyAProperBearerHeader) {
    TestServer server;
    ASSERT_TRUE(server.ok());
    const std::string token = make_session(server, "anna", "active");
    auto sessions = [&] { return server.sql("SELECT count(*) FROM sessions"); };
    // Header values that carry no token: nothing is deleted and the answer is {}.
    const std::string no_token[] = {"bearer " + token, "BEARER " + token, "Bearer\t" + token,
                                    "Bearer " + token + "\x80", "Token " + token};
    for (const auto& v : no_token) {
        SCOPED_TRACE(v);
        auto r = https_request(server.port(), bverb::post, "/api/v1/auth/logout", "",
                               {{"Authorization", v}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{}");
        // The single session must survive each of these headers, which also means that the next
        // value starts from the same state.
        EXPECT_EQ(sessions(), "1\n");
    }
    auto none = https_request(server.port(), bverb::post, "/api/v1/auth/logout");
    EXPECT_EQ(none.body, "{}");
    for (int i = 0; i < 2; ++i) {  // the second time the token matches nothing: still {}
        auto r = https_request(server.port(), bverb::post, "/api/v1/auth/logout", "",
                               {{"Authorization", "Bearer " + token}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{}");
        EXPECT_EQ(sessions(), "0\n");
    }
    EXPECT_EQ(server.state().auth_limiter.size(), 0u) << "logout takes no rate token";
}

}  // namespace
}  // namespace kestrum
