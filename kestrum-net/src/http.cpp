#include "http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "connection.hpp"
#include "exchange.hpp"

namespace kestrum::net {

namespace http = beast::http;

std::string to_json(const NetHttpReply& r) {
    return "{\"status\":" + std::to_string(r.status) +
           ",\"body\":" + nlohmann::json(r.body).dump() + "}";
}

bool valid_method(std::string_view method) {
    if (method.empty()) return false;
    for (unsigned char c : method) {
        if (std::isalnum(c)) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) ==
            std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

namespace {

bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Percent-encodes what a WHATWG URL encodes in a path or a (special) query. A WHATWG URL also
// keeps \ ^ | [ ] and a stray '%' as they are, which cannot stand in a request target: those
// are encoded too (a path's \ is a '/', as in a special URL), so such a path is sent, not
// refused.
std::string encode_part(std::string_view s, bool query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\\' && !query) {
            out += '/';
            continue;
        }
        bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '#' ||
                      c == '\\' || c == '^' || c == '|' || c == '[' || c == ']' || c == '`' ||
                      c == '{' || c == '}';
        if (query) {
            encode = encode || c == '\'';
        } else {
            encode = encode || c == '?';
        }
        if (c == '%') encode = i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2]);
        if (encode) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Whether base + text (text not beginning with "/") still forms a URL: otherwise the text ran
// into the port. A URL that does form here names another origin (such as "@host").
bool forms_url(const std::string& joined) {
    auto u = boost::urls::parse_absolute_uri(joined);
    if (!u || u->encoded_host().empty()) return false;
    // Boost.URL reads "h:9000x/y" as port 9000 and path "x/y"; WHATWG sees no URL there.
    const auto path = u->encoded_path();
    if (!path.empty() && !path.starts_with('/')) return false;
    if (!u->has_port()) return true;
    const auto p = u->port();
    return p.size() <= 5 && (p.empty() || std::stoul(std::string(p)) <= 65535);
}

}  // namespace

NetResult<Target> build_target(const PinnedClient& client, std::string_view path) {
    std::string rooted;
    if (!path.starts_with('/') && !path.starts_with('\\')) {
        // Appended as it stands: an empty path, a query or a fragment keep the base and ask
        // for its root; other text makes no URL, or one of another origin, refused below.
        if (path.empty() || path.front() == '?' || path.front() == '#') {
            rooted = "/" + std::string(path);
            path = rooted;
        } else if (!forms_url(client.base_url + std::string(path))) {
            return std::unexpected(classify_error(client, Failure::at(Failure::Stage::Build)));
        } else {
            return std::unexpected(NetError::bad_url(std::string(path)));
        }
    }
    // A fragment is never sent.
    path = path.substr(0, path.find('#'));
    const auto q = path.find('?');
    Target t;
    t.target = encode_part(path.substr(0, q), false);
    if (q != std::string_view::npos) t.target += "?" + encode_part(path.substr(q + 1), true);
    t.url = client.base_url + t.target;
    // The whole URL must still name the same origin.
    auto full = boost::urls::parse_absolute_uri(t.url);
    auto base = boost::urls::parse_absolute_uri(client.base_url);
    if (!full || !base || full->scheme() != base->scheme() ||
        full->encoded_host_and_port() != base->encoded_host_and_port() || full->has_userinfo()) {
        return std::unexpected(NetError::bad_url(std::string(path)));
    }
    return t;
}

asio::awaitable<NetResult<NetResponse>> send_request(PinnedClient client, NetRequest req) {
    if (!valid_method(req.method)) co_return std::unexpected(NetError::bad_url(req.method));
    auto target = build_target(client, req.path);
    if (!target) co_return std::unexpected(target.error());
    if (req.token && !valid_header_value(*req.token)) {
        co_return std::unexpected(classify_error(client, Failure::at(Failure::Stage::Build)));
    }
    http::request<http::string_body> r;
    const auto verb = http::string_to_verb(req.method);
    if (verb == http::verb::unknown) {
        r.method_string(req.method);
    } else {
        r.method(verb);
    }
    r.target(target->target);
    r.version(11);
    r.set(http::field::host, client.authority);
    if (req.token) r.set(http::field::authorization, "Bearer " + *req.token);
    if (req.content_type) r.set(http::field::content_type, *req.content_type);
    if (req.body) {
        r.body() = std::move(*req.body);
        r.prepare_payload();
    }
    const bool head = verb == http::verb::head;
    auto answer = co_await exchange(client, std::move(r), Timing::fixed(client.limits.request),
                                    target->url, client.limits.max_body, head);
    if (!answer) co_return std::unexpected(classify_error(client, answer.error()));
    co_return std::move(*answer);
}

asio::awaitable<NetResult<std::string>> net_bytes(NetState& state, std::string address,
                                                  std::optional<std::string> fingerprint,
                                                  std::string path,
                                                  std::optional<std::string> token) {
    auto client = get_client(state, address, fingerprint);
    if (!client) co_return std::unexpected(client.error());
    NetRequest req;
    req.method = "GET";
    req.path = std::move(path);
    req.token = std::move(token);
    auto answer = co_await send_request(*client, std::move(req));
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->status != 200) co_return std::unexpected(NetError::status_error(answer->status));
    co_return std::move(answer->body);
}

asio::awaitable<NetResult<NetHttpReply>> net_http(NetState& state, std::string address,
                                                  std::optional<std::string> fingerprint,
                                                  std::string method, std::string path,
                                                  std::optional<std::string> token,
                                                  std::optional<std::string> body) {
    auto client = get_client(state, address, fingerprint);
    if (!client) co_return std::unexpected(client.error());
    NetRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.token = std::move(token);
    if (body) {
        req.content_type = "application/json";
        req.body = std::move(body);
    }
    auto answer = co_await send_request(*client, std::move(req));
    if (!answer) co_return std::unexpected(answer.error());
    co_return NetHttpReply{answer->status, decode_lossy(answer->body)};
}

}  // namespace kestrum::net
