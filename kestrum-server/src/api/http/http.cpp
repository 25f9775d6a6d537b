/*
 * Matches requests against a table of path patterns, runs the handler found there and gives the
 * answer its cross-origin headers. The table hands the server two callables over one shared path
 * list: a planner that sees only the request head and decides how the body is read, and a call
 * that answers the complete request. Apart from OPTIONS, a complete request passes through
 * dispatch, guarded and route in that order, while a streamed handler runs from inside the plan
 * and goes through guarded alone. Routes have to be registered before requests arrive, because
 * lookups keep pointers into the list.
 */
#include "api/http/http.hpp"

#include <algorithm>
#include <exception>

#include "api/hello.hpp"
#include "api/http/http_files.hpp"
#include "api/ops/ops_devices.hpp"
#include "core/log.hpp"
#include "hub/state.hpp"
#include "transport/ws.hpp"

namespace kestrum::http {

namespace {

using serve::Reply;
using serve::Request;
using serve::Response;
using verb = bhttp::verb;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// "/a/b" -> {"a", "b"}; "/" -> {""}. Nullopt for a target that is not an origin-form path.
std::optional<std::vector<std::string_view>> split_path(std::string_view target) {
    // The query is cut off first, so "/a/b?x=/c" gives {"a", "b"}. The pieces are views into the
    // caller's text, which has to outlive them.
    auto q = target.find('?');
    if (q != std::string_view::npos) target = target.substr(0, q);
    if (target.empty() || target.front() != '/') return std::nullopt;
    target.remove_prefix(1);
    std::vector<std::string_view> out;
    for (;;) {
        auto slash = target.find('/');
        // For the last piece slash is npos and substr takes the rest. Empty pieces are kept, so
        // "/a/" gives {"a", ""} and does not match the pattern "/a".
        out.push_back(target.substr(0, slash));
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    return out;
}

// Owning copies, since the table outlives the pattern text. A pattern without a leading slash
// gives an empty list, which no request path can equal, because split_path yields at least one
// segment.
std::vector<std::string> split_pattern(std::string_view pattern) {
    std::vector<std::string> out;
    if (auto parts = split_path(pattern)) {
        for (auto p : *parts) out.emplace_back(p);
    }
    return out;
}

bool is_param(std::string_view segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Whether the path matches; the parameter's segment (if the pattern has one) goes to `param`.
bool match(const RouteTable::Path& p, const std::vector<std::string_view>& segs,
           std::string& param) {
    // Equal counts make the indexing below valid and mean that a parameter covers exactly one
    // segment.
    if (p.segments.size() != segs.size()) return false;
    std::string_view found;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        if (is_param(p.segments[i])) {
            if (segs[i].empty()) return false;
            // If a pattern has several parameters, the last one is kept.
            found = segs[i];
        } else if (p.segments[i] != segs[i]) {
            return false;
        }
    }
    // Written only on a full match, so a failed attempt leaves the caller's text alone. A pattern
    // without a parameter clears it.
    param.assign(found);
    return true;
}

void add_cors(Response& res) {
    res.set(bhttp::field::access_control_allow_origin, "*");
    auto existing = res[bhttp::field::vary];
    if (existing.empty()) {
        res.set(bhttp::field::vary, kVary);
    } else {
        // The old value is copied before set replaces the field it points into; "accept" becomes
        // "accept, origin, ...".
        std::string merged(existing);
        merged += ", ";
        merged += kVary;
        res.set(bhttp::field::vary, merged);
    }
}

Response preflight() {
    Response res = serve::make_response(bhttp::status::ok);
    // These lists are the same for every path. A route for another method, or one that needs
    // another request header beyond the basic ones, has to be named here before browsers will send
    // it cross-origin.
    res.set(bhttp::field::access_control_allow_methods, "GET,POST,DELETE");
    res.set(bhttp::field::access_control_allow_headers, "authorization,content-type");
    return res;
}

// A GET entry stands for HEAD too, as it does in route: entries for GET and POST give "GET, HEAD,
// POST".
std::string allow_header(const RouteTable::Path& p) {
    std::string out;
    auto add = [&out](std::string_view m) {
        if (!out.empty()) out += ", ";
        out += m;
    };
    for (const auto& e : p.entries) {
        add(bhttp::to_string(e.method));
        if (e.method == verb::get) add("HEAD");
    }
    return out;
}

const RouteTable::Entry* find_entry(const RouteTable::Path& p, verb method) {
    for (const auto& e : p.entries) {
        if (e.method == method) return &e;
    }
    return nullptr;
}

Response too_large() {
    // The number in the text is kBodyLimit written out, so the two have to change together.
    return serve::make_response(bhttp::status::payload_too_large,
                                "Anfrage zu groß: höchstens 65536 Bytes", kTextPlain);
}

asio::awaitable<Reply> route(std::shared_ptr<const std::vector<RouteTable::Path>> paths,
                             std::shared_ptr<ServerState> state, Request& req,
                             serve::tcp::endpoint peer) {
    auto segs = split_path(req.target());
    const RouteTable::Path* path = nullptr;
    std::string param;
    if (segs) {
        for (const auto& p : *paths) {
            // The first matching pattern wins, in the order added, so a literal path has to be
            // registered before a pattern whose parameter would also accept it. The choice rests
            // on the path alone: a method missing there gives 405 even if a later matching pattern
            // has it.
            if (match(p, *segs, param)) {
                path = &p;
                break;
            }
        }
    }
    if (!path) co_return serve::make_response(bhttp::status::not_found);

    const bool head = req.method() == verb::head;
    // entry points into the list that the paths parameter keeps alive for the whole coroutine,
    // including the time the handler is suspended.
    const RouteTable::Entry* entry = find_entry(*path, head ? verb::get : req.method());
    if (!entry) {
        Response res = path->refusal.empty()
                           ? serve::make_response(bhttp::status::method_not_allowed)
                           : serve::make_response(bhttp::status::method_not_allowed, path->refusal,
                                                  kTextPlain);
        res.set(bhttp::field::allow, allow_header(*path));
        co_return res;
    }
    // The server bounds the read already; this keeps the rule for a request built in memory.
    if (entry->body == Body::Whole && req.body().size() > kBodyLimit) co_return too_large();
    // state and param are handed over, but req stays a reference, so the caller has to keep the
    // request alive until this coroutine ends.
    RouteRequest args{std::move(state), req, peer, std::move(param)};
    auto pending = entry->handler(std::move(args));
    // For HEAD the server sends the GET answer's header alone.
    co_return co_await std::move(pending);
}

// The reply of a handler with the cross-origin headers; a handler that throws answers INTERNAL
// (the exception is logged).
asio::awaitable<Reply> guarded(asio::awaitable<Reply> pending) {
    // Stays empty when the handler throws, which is how the step after the catch knows to build
    // the error reply. Only exceptions derived from std::exception are turned into an answer.
    std::optional<Reply> reply;
    try {
        reply.emplace(co_await std::move(pending));
    } catch (const std::exception& e) {
        log::error(kTarget, "request handler failed", {{"error", e.what()}});
    }
    if (!reply) reply.emplace(into_response(std::unexpected(error::internal())));
    // When head_of gives null, the reply passes on unchanged.
    if (auto* res = serve::head_of(*reply)) add_cors(*res);
    co_return std::move(*reply);
}

asio::awaitable<Reply> dispatch(std::shared_ptr<const std::vector<RouteTable::Path>> paths,
                                std::shared_ptr<ServerState> state, Request& req,
                                serve::tcp::endpoint peer) {
    // Answered before the table is consulted, so OPTIONS on an unknown path gets 200 and not 404.
    // The headers are added here because this branch does not go through guarded.
    if (req.method() == verb::options) {
        Response res = preflight();
        add_cors(res);
        co_return res;
    }
    // Named, because g++ 12 mishandles temporaries that span a co_await.
    auto pending = guarded(route(std::move(paths), std::move(state), req, peer));
    co_return co_await std::move(pending);
}

// The server's own limit, whose 413 leaves with the cross-origin headers like every answer.
serve::BodyPlan own_limit() {
    return {{}, std::nullopt, [] {
                Response res = serve::make_response(bhttp::status::payload_too_large);
                add_cors(res);
                return res;
            }};
}

// How the server reads a request's body: a header-first route's handler, or the limit of a
// body read whole (the server's own for routes that ignore the body and paths of no route).
serve::BodyPlan plan_body(std::shared_ptr<const std::vector<RouteTable::Path>> paths,
                          std::shared_ptr<ServerState> state, const serve::RequestHead& head) {
    auto segs = split_path(head.target());
    if (!segs) return own_limit();
    std::string param;
    for (const auto& p : *paths) {
        if (!match(p, *segs, param)) continue;
        const bool is_head = head.method() == verb::head;
        // The same lookup as in route, HEAD mapping included, so that the plan and the later
        // answer agree on the entry.
        const RouteTable::Entry* entry = find_entry(p, is_head ? verb::get : head.method());
        if (!entry) return own_limit();
        if (entry->body == Body::Whole) {
            return {{}, kBodyLimit, [] {
                        Response res = too_large();
                        add_cors(res);
                        return res;
                    }};
        }
        if (!entry->stream || is_head) return own_limit();
        // paths, state and param are copied because this function's locals are gone when the
        // handler runs. The coroutine reads its captures through the closure, so the plan has to
        // stay alive until the coroutine has finished.
        auto streamed = [paths, state, handler = entry->stream,
                         param](serve::StreamRequest r) -> asio::awaitable<Reply> {
            StreamRouteRequest args{state, r, param};
            auto pending = guarded(handler(std::move(args)));
            co_return co_await std::move(pending);
        };
        return {std::move(streamed), std::nullopt, {}};
    }
    return own_limit();
}

// A JSON route: the handler's result through into_response.
template <class F>
RouteHandler json_route(F f) {
    // r lives in this coroutine's frame, so references that f passes on from it, such as *r.state,
    // stay valid until the inner coroutine is done.
    return [f](RouteRequest r) -> asio::awaitable<Reply> {
        auto pending = f(r);
        auto result = co_await std::move(pending);
        co_return into_response(result);
    };
}

}  // namespace

RouteTable& RouteTable::add(verb method, std::string pattern, Body body, RouteHandler handler) {
    return insert(std::move(pattern), Entry{method, body, std::move(handler), {}});
}

RouteTable& RouteTable::add_streamed(verb method, std::string pattern, StreamRouteHandler handler) {
    // Only the header-first path runs a streamed route; the whole-body path refuses it.
    auto refuse = [](RouteRequest) -> asio::awaitable<Reply> {
        co_return into_response(std::unexpected(error::internal()));
    };
    return insert(std::move(pattern),
                  Entry{method, Body::Streamed, std::move(refuse), std::move(handler)});
}

RouteTable& RouteTable::insert(std::string pattern, Entry entry) {
    auto segments = split_pattern(pattern);
    // Patterns are compared by text, parameter names included. "/a/{x}" and "/a/{y}" become two
    // paths, and the later one is never reached, so methods of one path have to use the same
    // parameter name.
    auto it = std::find_if(paths_->begin(), paths_->end(),
                           [&](const Path& p) { return p.segments == segments; });
    if (it == paths_->end()) {
        paths_->push_back(Path{std::move(segments), {}, {}});
        it = std::prev(paths_->end());
    }
    if (find_entry(*it, entry.method)) {
        // Every route is registered once; a second one is a wiring mistake and changes nothing.
        log::error(kTarget, "route registered twice",
                   {{"method", std::string(bhttp::to_string(entry.method))}, {"path", pattern}});
        return *this;
    }
    it->entries.push_back(std::move(entry));
    return *this;
}

RouteTable& RouteTable::refuse_other_methods(std::string pattern, std::string text) {
    auto segments = split_pattern(pattern);
    // Works only on a pattern already in the table; for an unknown one nothing happens. insert
    // keeps the segment lists unique, so the text is moved at most once.
    for (auto& p : *paths_) {
        if (p.segments == segments) p.refusal = std::move(text);
    }
    return *this;
}

serve::App RouteTable::app(std::shared_ptr<ServerState> state) const {
    // The same vector and not a copy: the table and both callables share it, and it lives as long
    // as the last of them.
    std::shared_ptr<const std::vector<Path>> paths = paths_;
    auto call = [paths, state](Request& req, const serve::tcp::endpoint& peer) {
        return dispatch(paths, state, req, peer);
    };
    auto planner = [paths, state](const serve::RequestHead& head) {
        return plan_body(paths, state, head);
    };
    return serve::App(std::move(call), std::move(planner));
}

serve::Response into_response(const Result<nlohmann::json>& result) {
    if (!result) {
        return serve::make_response(
            static_cast<bhttp::status>(error::http_status(result.error().kind)),
            error::http_body(result.error()), kJson);
    }
    // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler of
    // dump would throw instead.
    return serve::make_response(
        bhttp::status::ok, result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
        kJson);
}

serve::Response root() {
    return serve::make_response(bhttp::status::ok, std::string(kRootText), kTextPlain);
}

serve::Response info(const ServerState& state) {
    return into_response(hello::server_info(state));
}

serve::App router(std::shared_ptr<ServerState> state, std::shared_ptr<const ws::Api> session_api) {
    RouteTable table;
    using B = Body;
    table.add(verb::get, "/", B::Ignored,
              [](RouteRequest) -> asio::awaitable<Reply> { co_return root(); });
    table.add(verb::get, "/api/v1/info", B::Ignored,
              [](RouteRequest r) -> asio::awaitable<Reply> { co_return info(*r.state); });
    table.add(verb::post, "/api/v1/auth/register", B::Whole, json_route([](RouteRequest& r) {
                  return register_account(*r.state, r.peer.address(), r.request.body());
              }));
    table.add(verb::post, "/api/v1/auth/login", B::Whole, json_route([](RouteRequest& r) {
                  return login(*r.state, r.peer.address(), r.request.body());
              }));
    table.add(verb::post, "/api/v1/auth/logout", B::Ignored,
              json_route([](RouteRequest& r) { return logout(*r.state, r.request); }));
    table.add(verb::post, "/api/v1/auth/link", B::Whole, json_route([](RouteRequest& r) {
                  return ops_devices::link_device(*r.state, r.peer.address(), r.request.body());
              }));
    // Uploads and downloads: files, avatars, the server icon.
    add_file_routes(table);
    // GET /api/v1/ws: the WebSocket upgrade; other methods get the table's 405 with the
    // upgrade checks' text.
    table.add(verb::get, std::string(ws::kPath), B::Ignored,
              [api = std::move(session_api)](RouteRequest r) {
                  return ws::handle_websocket(std::move(r.state), api, r.request, r.peer);
              });
    // Has to follow the add above, since it changes only paths that are already in the table.
    table.refuse_other_methods(std::string(ws::kPath), std::string(serve::kUpgradeMethodRefusal));
    return table.app(std::move(state));
}

}  // namespace kestrum::http
