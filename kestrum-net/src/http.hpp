// HTTP requests through a pinned client: the request target built from a path, one request
// with its whole answer in memory (capped), and the two commands on top of it. Redirects are
// not followed: a 3xx is an answer like any other.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client.hpp"
#include "error.hpp"

namespace kestrum::net {

struct NetRequest {
    std::string method;
    std::string path;
    std::optional<std::string> token;
    std::optional<std::string> content_type;
    std::optional<std::string> body;
};

struct NetResponse {
    std::uint16_t status = 0;
    std::string body;
};

// The answer of net_http and net_upload; written as {"status":n,"body":"…"}.
struct NetHttpReply {
    std::uint16_t status = 0;
    std::string body;  // decoded lossily
};
std::string to_json(const NetHttpReply& r);

// Whether `method` is an RFC 9110 token (standard or extension method, case kept).
bool valid_method(std::string_view method);
// Whether `token` can stand in a header value (no control character but tab, no DEL).
bool valid_header_value(std::string_view value);

// The origin-form target for `path` on the client's base: the path is percent-encoded like a
// WHATWG URL path, "?" starts the query, a fragment is dropped. An empty path, or one that
// begins with "?" or "#", asks for the root; other text without a leading "/" runs into the
// port ("builder error"). The full URL must keep the base's scheme, host and port (otherwise
// bad_url with the path).
struct Target {
    std::string target;  // "/path?query"
    std::string url;     // base_url + target
};
NetResult<Target> build_target(const PinnedClient& client, std::string_view path);

// One request, the whole answer read into memory (at most client.limits.max_body bytes).
boost::asio::awaitable<NetResult<NetResponse>> send_request(PinnedClient client, NetRequest req);

// The commands. Every argument is taken by value: the tasks outlive the caller's frame.
// net_bytes: the body on status 200, else a status error.
boost::asio::awaitable<NetResult<std::string>> net_bytes(NetState& state, std::string address,
                                                         std::optional<std::string> fingerprint,
                                                         std::string path,
                                                         std::optional<std::string> token);
// net_http: any status; a given body goes as application/json.
boost::asio::awaitable<NetResult<NetHttpReply>> net_http(NetState& state, std::string address,
                                                         std::optional<std::string> fingerprint,
                                                         std::string method, std::string path,
                                                         std::optional<std::string> token,
                                                         std::optional<std::string> body);

}  // namespace kestrum::net
