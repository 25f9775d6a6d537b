/*
 * Supplies the stateless helpers that handlers and the server share: access to a reply's header,
 * construction of string responses, and the decision whether a request may become a WebSocket. The
 * upgrade check builds its refusals through the same response builder and only returns them, so
 * sending is left to the caller.
 */
#include "transport/serve.hpp"

#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <cctype>

namespace kestrum::serve {

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from `b` as `a`
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char above 0x7F can
               // be.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

Response* head_of(Reply& reply) {
    // The pointer refers into `reply` itself, so it dangles once the reply is destroyed or takes
    // another alternative.
    if (auto* r = std::get_if<Response>(&reply)) return r;
    if (auto* r = std::get_if<StreamedReply>(&reply)) return &r->head;
    return nullptr;
}

Response make_response(http::status status, std::string body, std::string_view content_type) {
    // Beast encodes the HTTP version as major * 10 + minor, so 11 is HTTP/1.1.
    Response res{status, 11};
    if (!content_type.empty()) res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    return res;
}

std::optional<Response> check_upgrade(const Request& req) {
    auto refuse = [](http::status st, std::string_view text) {
        return make_response(st, std::string(text), kTextPlain);
    };
    if (req.method() != http::verb::get) {
        return refuse(http::status::method_not_allowed, kUpgradeMethodRefusal);
    }
    bool connection_upgrade = false;
    // Beast keeps fields of the same name adjacent, so walking on from the first match covers a
    // repeated Connection header.
    for (auto it = req.find(http::field::connection);
         it != req.end() && it->name() == http::field::connection; ++it) {
        // "keep-alive, Upgrade" yields two tokens, and the second matches regardless of case.
        for (auto token : http::token_list{it->value()}) {
            if (iequals(token, "upgrade")) connection_upgrade = true;
        }
    }
    if (!connection_upgrade) {
        return refuse(http::status::bad_request, "Connection header did not include 'upgrade'");
    }
    auto upgrade = req.find(http::field::upgrade);
    // The whole value is compared, so a list such as "websocket, h2c" is refused.
    if (upgrade == req.end() || !iequals(upgrade->value(), "websocket")) {
        return refuse(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
    }
    // Only the key's presence is checked here, not its content.
    if (req.find(http::field::sec_websocket_key) == req.end()) {
        return refuse(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
    }
    auto version = req.find(http::field::sec_websocket_version);
    if (version == req.end() || version->value() != "13") {
        return refuse(http::status::bad_request,
                      "`Sec-WebSocket-Version` header did not include '13'");
    }
    // Only an HTTP/1.1 connection can be switched to another protocol.
    if (req.version() < 11) {
        return refuse(http::status::upgrade_required,
                      "WebSocket request couldn't be upgraded since no upgrade state was present");
    }
    return std::nullopt;
}

}  // namespace kestrum::serve
