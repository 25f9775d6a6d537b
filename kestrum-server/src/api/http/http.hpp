// The HTTP application of one server: the route table (exact paths with {param} segments,
// 404 and 405 answers, HEAD for GET routes), the 64 KiB limit for bodies read whole, the
// cross-origin layer, and the routes of the front door: the root text, the server
// information, registration, login and logout, with the session check other routes use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "storage/store.hpp"
#include "transport/serve.hpp"

namespace kestrum {
struct ServerState;
}
namespace kestrum::ws {
struct Api;
}

namespace kestrum::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

inline constexpr std::string_view kTarget = "kestrum_server::http";
// Bodies that a handler reads whole may have at most this many bytes.
inline constexpr std::size_t kBodyLimit = 65536;
inline constexpr std::string_view kRootText =
    "Quendra-Server laeuft. Verbinde dich mit der Quendra-App.\n";

// ---- route table --------------------------------------------------------------------------

// What a route handler is given. `param` is the raw path segment matched by a {param}
// segment of the route's pattern (empty for patterns without one).
struct RouteRequest {
    std::shared_ptr<ServerState> state;
    serve::Request& request;
    serve::tcp::endpoint peer;
    std::string param;
};
using RouteHandler = std::function<asio::awaitable<serve::Reply>(RouteRequest)>;

// What a header-first route is given: the request with its body unread (read it through
// `request.body`).
struct StreamRouteRequest {
    std::shared_ptr<ServerState> state;
    serve::StreamRequest request;
    std::string param;
};
using StreamRouteHandler = std::function<asio::awaitable<serve::Reply>(StreamRouteRequest)>;

// How a route treats the request body: ignored, read whole (bounded by kBodyLimit, 413
// beyond it before the handler runs) or streamed by the handler under its own limits.
enum class Body { Ignored, Whole, Streamed };

// The routes of one server. Patterns are exact paths whose segments may be "{name}" (one
// non-empty segment). Each method of a pattern is added once; a second add of it is logged
// as an error and ignored.
class RouteTable {
  public:
    RouteTable& add(bhttp::verb method, std::string pattern, Body body, RouteHandler handler);
    // A Body::Streamed route whose handler reads the body itself, before any of it is read.
    RouteTable& add_streamed(bhttp::verb method, std::string pattern, StreamRouteHandler handler);
    // The plain-text body of the 405 answered to a method that a pattern added before does not
    // take (empty by default).
    RouteTable& refuse_other_methods(std::string pattern, std::string text);

    // The application: OPTIONS on any path is the preflight answer; then the route match
    // (404 empty, 405 with "allow", HEAD served by the GET handler without body), the body
    // limit and the handler; every answer leaves with the cross-origin headers. The body plan
    // gives the server the header-first handlers and bounds a body read whole by kBodyLimit
    // while it is read.
    serve::App app(std::shared_ptr<ServerState> state) const;

    struct Entry {
        bhttp::verb method;
        Body body;
        RouteHandler handler;
        StreamRouteHandler stream;  // set for header-first routes
    };
    struct Path {
        std::vector<std::string> segments;  // "{...}" marks a parameter
        std::vector<Entry> entries;         // in the order added
        std::string refusal;                // the 405 body for other methods
    };

  private:
    RouteTable& insert(std::string pattern, Entry entry);

    std::shared_ptr<std::vector<Path>> paths_ = std::make_shared<std::vector<Path>>();
};

// The application the start-up serves; it keeps the state for its whole life. GET /api/v1/ws
// hands the connection to the WebSocket session, which works through `session_api`.
serve::App router(std::shared_ptr<ServerState> state, std::shared_ptr<const ws::Api> session_api);

// ---- answers ------------------------------------------------------------------------------

// A value: 200 application/json, compact. An error: its kind's status and the error body.
serve::Response into_response(const Result<nlohmann::json>& result);

// GET /: the fixed root text.
serve::Response root();
// GET /api/v1/info: the server information of the current settings.
serve::Response info(const ServerState& state);

// ---- sessions -----------------------------------------------------------------------------

// The signed-in user of a request, loaded by that request's own session check.
using AuthUser = UserRecord;

// The token of the first "authorization" header: every byte 0x20..0x7E or tab, starting with
// exactly "Bearer "; the rest unchanged (possibly empty). None otherwise.
std::optional<std::string> bearer_token(const serve::Request& request);

// UNAUTHORIZED "Anmeldung erforderlich" without a token, UNAUTHORIZED "Sitzung ungültig oder
// abgelaufen" for a token of no live session of an active user; moves the session's
// last_seen. Logs nothing for a refused token.
asio::awaitable<Result<AuthUser>> authenticate(ServerState& state, const serve::Request& request);

// POST /api/v1/auth/logout: deletes the session of the bearer token (if any) and closes the
// WebSocket connections that authenticated with it; {} in every case but a database failure.
asio::awaitable<Result<nlohmann::json>> logout(ServerState& state, const serve::Request& request);

// ---- login and registration ---------------------------------------------------------------

// The device name of a new session: the cleaned text (at most 64 characters, one line), or
// the empty text when it does not pass.
std::string device_name(std::string_view device);

// POST /api/v1/auth/login with the body read whole.
asio::awaitable<Result<nlohmann::json>> login(ServerState& state, asio::ip::address ip,
                                              std::string_view body);

// POST /api/v1/auth/register with the body read whole.
asio::awaitable<Result<nlohmann::json>> register_account(ServerState& state, asio::ip::address ip,
                                                         std::string_view body);

// The highest-positioned role holding ADMINISTRATOR, if any.
Result<std::optional<std::int64_t>> owner_role_id(db::Sql& c);

// The user-name rules of registration on the trimmed name (three separate messages).
Result<void> check_username_rules(std::string_view name);

}  // namespace kestrum::http
