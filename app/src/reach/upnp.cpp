/*
 * Opens ports on a home router and renews them. run_upnp_task repeats map_ports, which finds the
 * gateway with search_gateway, asks it for its external address, then requests the TCP mapping and
 * after it the UDP one. search_gateway sends SSDP requests over UDP and passes each new LOCATION
 * to fetch_gateway, whose Gateway tells soap where to post its actions. The HTTP requests of both
 * go through exchange_within, which bounds the caller's wait. No gateway is remembered between
 * calls, so each renewal and each unmap_ports searches again. Failures are mostly passed up as
 * values and end as text in UpnpStatus.
 */
#include "reach/upnp.hpp"

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <memory>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "transport/listener.hpp"

namespace quendra::reach {

namespace log = kestrum::log;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using namespace boost::asio::experimental::awaitable_operators;

nlohmann::ordered_json to_json(const UpnpStatus& s) {
    nlohmann::ordered_json j;
    j["mapped"] = s.mapped;
    j["external_ip"] = s.external_ip ? nlohmann::ordered_json(*s.external_ip) : nullptr;
    j["cgnat"] = s.cgnat;
    j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nullptr;
    return j;
}

bool is_cgnat(const asio::ip::address& addr) {
    if (!addr.is_v4()) return false;
    auto b = addr.to_v4().to_bytes();
    if (addr.to_v4().to_uint() == 0) return true;
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 100 && b[1] >= 64 && b[1] <= 127);
}

asio::awaitable<bool> steady_sleep(std::chrono::seconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    // as_tuple delivers a cancelled wait as an error code instead of an exception, which is what
    // lets this function answer false.
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

std::string msearch_request(const udp::endpoint& to, std::string_view target) {
    std::string r = "M-SEARCH * HTTP/1.1\r\nHost: ";
    r += to.address().to_string() + ":" + std::to_string(to.port());
    r += "\r\nST: ";
    r += target;
    // The quotes belong to the value of the Man header, and the empty line at the end closes the
    // request.
    r += "\r\nMan: \"ssdp:discover\"\r\nMX: 3\r\n\r\n";
    return r;
}

std::string refusal_text(int code) {
    switch (code) {
        case 606:
            return "The client is not authorized to map this port.";
        case 716:
            return "External port number 0 (any port) is considered invalid by the gateway.";
        case 718:
            return "The requested mapping conflicts with a mapping assigned to another client.";
        case 724:
            return "The gateway requires that the requested internal and external ports are the "
                   "same.";
        case 725:
            return "The gateway only supports permanent leases (ie. a `lease_duration` of 0).";
        case UPNPCOMMAND_HTTP_ERROR:
            return "HTTP error";
        case UPNPCOMMAND_INVALID_RESPONSE:
            return "Invalid response";
        case UPNPCOMMAND_INVALID_ARGS:
            return "Invalid arguments";
        case UPNPCOMMAND_MEM_ALLOC_ERROR:
            return "Out of memory";
        case UPNPCOMMAND_UNKNOWN_ERROR:
            return "Unknown error";
        default:
            break;
    }
    // Codes without a text of their own keep their number in the message: 501 gives "Gateway
    // response error 501", followed by the library's description if it has one, since strupnperror
    // may return null.
    std::string text = "Gateway response error " + std::to_string(code);
    if (const char* s = strupnperror(code)) text += std::string(": ") + s;
    return text;
}

namespace {

// The LOCATION header of an SSDP answer ("HTTP/1.1 200 OK" with headers).
std::optional<std::string> answer_location(std::string_view answer) {
    // An answer with another status is dropped whole, even if it carries a LOCATION header.
    if (!answer.starts_with("HTTP/1.1 200") && !answer.starts_with("HTTP/1.0 200")) return {};
    std::size_t pos = 0;
    while (pos < answer.size()) {
        auto end = answer.find("\r\n", pos);
        if (end == std::string_view::npos) end = answer.size();
        auto line = answer.substr(pos, end - pos);
        // Skips the line break. For a last line without one, end is the answer's size, so pos
        // lands beyond it and the loop stops.
        pos = end + 2;
        auto colon = line.find(':');
        // The status line "HTTP/1.1 200 OK" has no colon and is passed over here like any
        // malformed line.
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        // Header names are case-insensitive in HTTP, so "LOCATION" and "Location" must both match.
        // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative
        // values.
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name != "location") continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        // The first location header decides: an empty one ends the search instead of letting a
        // later one count.
        if (value.empty()) return {};
        return std::string(value);
    }
    return {};
}

// Every answer of a device is read to at most this size: a router's description and its SOAP
// answers are a few kilobytes, and a device that answers without end must not fill memory.
constexpr std::size_t kMaxAnswer = std::size_t(1) << 20;
constexpr std::uint32_t kMaxAnswerHead = 16 * 1024;
// The time limit of one SOAP request, from the connect to the end of its answer.
constexpr std::chrono::seconds kSoapLimit{10};

using Clock = std::chrono::steady_clock;

// "http://host[:port]/path", the form of the description and control addresses.
struct HttpUrl {
    std::string host;  // an IPv6 address without its brackets
    std::uint16_t port = 80;
    std::string target;
};

std::optional<HttpUrl> split_url(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size()) return {};
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return {};
    url.remove_prefix(scheme.size());
    const auto slash = url.find('/');
    // Without a slash the count is npos, so the whole rest becomes the authority and the target
    // falls back to "/".
    auto authority = url.substr(0, slash);
    HttpUrl out;
    out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    std::string_view port;
    // An IPv6 host contains colons itself, so its end is found by the closing bracket, and only a
    // colon right after that bracket starts a port.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return {};
        out.host = std::string(authority.substr(1, close - 1));
        auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return {};
            port = rest.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (out.host.empty()) return {};
    if (!port.empty()) {
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return {};
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Tested after each digit, so value cannot overflow however long the text is: 70000 is
            // refused at its fifth digit.
            if (value > 65535) return {};
        }
        out.port = static_cast<std::uint16_t>(value);
    }
    return out;
}

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
};
// Why an exchange failed: in transport (including its time limit), or an answer past the
// size limits.
enum class HttpFailure { Transport, TooLarge };
using HttpResult = std::expected<HttpAnswer, HttpFailure>;

// One request over a new connection, its answer read to at most kMaxAnswer bytes of body. The
// stream's deadline closes the connection at `deadline`, so the exchange always ends.
asio::awaitable<HttpResult> exchange(HttpUrl url, http::request<http::string_body> req,
                                     Clock::time_point deadline) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    const auto service = std::to_string(url.port);
    auto [rec, results] = co_await resolver.async_resolve(url.host, service, use_tuple);
    if (rec) co_return std::unexpected(HttpFailure::Transport);
    beast::tcp_stream stream(ex);
    // One absolute deadline covers connect, write and read together, so a slow step leaves less
    // time for the next. The name lookup above comes before it; there the timer in exchange_within
    // bounds the caller's wait.
    stream.expires_at(deadline);
    auto [cec, ep] = co_await stream.async_connect(results, use_tuple);
    (void)ep;
    if (cec) co_return std::unexpected(HttpFailure::Transport);
    // Sets Content-Length from the body, so it must run after the body is filled and before the
    // write.
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
    (void)wn;
    if (wec) co_return std::unexpected(HttpFailure::Transport);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(kMaxAnswerHead);
    parser.body_limit(kMaxAnswer);
    auto [rdec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
    (void)rn;
    // Kept apart from transport errors because the callers translate it differently: fetch_gateway
    // and soap both report an oversized answer as an invalid response.
    if (rdec == http::error::body_limit || rdec == http::error::header_limit ||
        rdec == http::error::buffer_overflow)
        co_return std::unexpected(HttpFailure::TooLarge);
    if (rdec) co_return std::unexpected(HttpFailure::Transport);
    auto msg = parser.release();
    co_return HttpAnswer{msg.result_int(), std::move(msg.body())};
}

// Runs an exchange apart from the caller: the caller resumes with its result, or at
// `deadline`, or at once when it is cancelled; a late exchange ends by itself at its deadline.
asio::awaitable<HttpResult> exchange_within(HttpUrl url, http::request<http::string_body> req,
                                            Clock::time_point deadline) {
    using Channel =
        asio::experimental::concurrent_channel<void(boost::system::error_code, HttpResult)>;
    auto ex = co_await asio::this_coro::executor;
    // Room for one result lets the exchange deliver without a waiting receiver. The completion
    // handler shares ownership, so the channel still exists when the exchange finishes after the
    // caller has left.
    auto ch = std::make_shared<Channel>(ex, 1);
    auto op = exchange(std::move(url), std::move(req), deadline);
    asio::co_spawn(ex, std::move(op), [ch](std::exception_ptr e, HttpResult r) {
        // After an exception r is a default-constructed HttpResult, which holds an answer with
        // status 0 and an empty body. Without this line it would pass for a success.
        if (e) r = std::unexpected(HttpFailure::Transport);
        ch->try_send(boost::system::error_code{}, std::move(r));
    });
    asio::steady_timer timer(ex, deadline);
    auto receiving = ch->async_receive(asio::as_tuple(asio::use_awaitable));
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The first to complete wins and the other wait is cancelled; index 0 is the channel and index
    // 1 the timer. Only the receive is cancelled, not the spawned exchange, which goes on by
    // itself.
    auto got = co_await (std::move(receiving) || std::move(expiry));
    if (got.index() == 1) co_return std::unexpected(HttpFailure::Transport);
    auto [ec, result] = std::get<0>(std::move(got));
    if (ec) co_return std::unexpected(HttpFailure::Transport);
    co_return std::move(result);
}

std::string host_field(const HttpUrl& url) {
    auto host = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
    if (url.port != 80) host += ":" + std::to_string(url.port);
    return host;
}

// Fetches and reads the device description behind `url`, ending by `deadline`.
asio::awaitable<std::expected<Gateway, std::string>> fetch_gateway(std::string url,
                                                                   Clock::time_point deadline) {
    auto where = split_url(url);
    if (!where) co_return std::unexpected("InvalidUri Error: " + url);
    http::request<http::string_body> req{http::verb::get, where->target, 11};
    req.set(http::field::host, host_field(*where));
    req.set(http::field::connection, "close");
    auto fetched = co_await exchange_within(*where, std::move(req), deadline);
    if (!fetched) {
        if (fetched.error() == HttpFailure::TooLarge) co_return std::unexpected("Invalid response");
        co_return std::unexpected("IO error: " + url + " could not be fetched");
    }
    if (fetched->status != 200)
        co_return std::unexpected("HTTP error " + std::to_string(fetched->status));
    const auto& desc = fetched->body;
    // A 200 answer without a body has nothing to parse and is reported like a failed fetch.
    if (desc.empty()) co_return std::unexpected("IO error: " + url + " could not be fetched");
    IGDdatas data{};
    parserootdesc(desc.data(), static_cast<int>(desc.size()), &data);
    // The struct starts zeroed, so an empty service type means that the parser found no connection
    // service in the description.
    if (data.first.servicetype[0] == '\0') co_return std::unexpected("Invalid response");
    UPNPUrls urls{};
    // Builds the control address from the description and the address it was fetched from. The
    // strings it allocates belong to urls, so they are copied into gw before FreeUPNPUrls releases
    // them.
    GetUPNPUrls(&urls, &data, url.c_str(), 0);
    Gateway gw{urls.controlURL ? urls.controlURL : "", data.first.servicetype};
    FreeUPNPUrls(&urls);
    if (gw.control_url.empty()) co_return std::unexpected("Invalid response");
    co_return gw;
}

// One SOAP action on the gateway's WAN connection service, in the form libminiupnpc sends;
// the answer's body, or one of libminiupnpc's negative codes.
using SoapArgs = std::vector<std::pair<std::string_view, std::string>>;

asio::awaitable<std::expected<std::string, int>> soap(const Gateway& gw, std::string_view action,
                                                      SoapArgs args) {
    auto where = split_url(gw.control_url);
    if (!where) co_return std::unexpected(UPNPCOMMAND_INVALID_ARGS);
    std::string inner;
    for (const auto& [name, value] : args) {
        // Names and values enter the XML unescaped, so callers must pass text without markup
        // characters. The callers here pass port numbers, an IP address and fixed words.
        inner += "<" + std::string(name) + ">" + value + "</" + std::string(name) + ">";
    }
    const std::string act(action);
    std::string body =
        "<?xml version=\"1.0\"?>\r\n<s:Envelope "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        act + " xmlns:u=\"" + gw.service_type + "\">" + inner + "</u:" + act +
        "></s:Body></s:Envelope>\r\n";
    http::request<http::string_body> req{http::verb::post, where->target, 11};
    req.set(http::field::host, host_field(*where));
    req.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
    // The header names the service type and action joined by "#", inside quotes; both must agree
    // with the element in the body.
    req.set("SOAPAction", "\"" + gw.service_type + "#" + act + "\"");
    req.set(http::field::connection, "close");
    req.set(http::field::cache_control, "no-cache");
    req.set(http::field::pragma, "no-cache");
    req.body() = std::move(body);
    // The limit starts anew with each action, so map_ports can spend up to three of these limits
    // after its search.
    auto answered = co_await exchange_within(*where, std::move(req), Clock::now() + kSoapLimit);
    if (!answered)
        co_return std::unexpected(answered.error() == HttpFailure::TooLarge
                                      ? UPNPCOMMAND_INVALID_RESPONSE
                                      : UPNPCOMMAND_HTTP_ERROR);
    // The HTTP status is not looked at, because a gateway sends a UPnP error as a fault with
    // status 500. The body goes back to the caller, which looks for errorCode in it.
    if (answered->body.empty()) co_return std::unexpected(UPNPCOMMAND_HTTP_ERROR);
    co_return std::move(answered->body);
}

// GetExternalIPAddress; the address when the answer holds a readable one.
asio::awaitable<std::optional<std::string>> fetch_external_ip(const Gateway& gw) {
    auto answer = co_await soap(gw, "GetExternalIPAddress", SoapArgs{});
    if (!answer) co_return std::nullopt;
    NameValueParserData pdata{};
    ParseNameValue(answer->data(), static_cast<int>(answer->size()), &pdata);
    std::optional<std::string> out;
    // The error code is checked first, so an address inside a fault answer is not used.
    if (!GetValueFromNameValueList(&pdata, "errorCode")) {
        if (const char* v = GetValueFromNameValueList(&pdata, "NewExternalIPAddress")) {
            boost::system::error_code ec;
            auto addr = asio::ip::make_address(v, ec);
            // Returns the parsed address written out again, not the router's text. map_ports
            // relies on this when it calls the throwing form of make_address on the result.
            if (!ec) out = addr.to_string();
        }
    }
    ClearNameValueList(&pdata);
    co_return out;
}

// The outcome of an action that answers nothing but its response: success only for the
// action's response itself, since an answer without an error code may be any page.
int action_result(const std::string& answer, std::string_view action) {
    NameValueParserData pdata{};
    ParseNameValue(answer.data(), static_cast<int>(answer.size()), &pdata);
    int result = UPNPCOMMAND_SUCCESS;
    if (const char* code = GetValueFromNameValueList(&pdata, "errorCode")) {
        // Set before sscanf, which leaves it alone when the text is no number: "718" gives 718,
        // while "abc" stays an unknown error.
        result = UPNPCOMMAND_UNKNOWN_ERROR;
        std::sscanf(code, "%d", &result);
    } else if (answer.find(std::string(action) + "Response") == std::string::npos) {
        result = UPNPCOMMAND_INVALID_RESPONSE;
    }
    // ParseNameValue allocates the list and code points into it, so it is freed only after the
    // last use.
    ClearNameValueList(&pdata);
    return result;
}

// AddPortMapping with equal external and internal port and our lease.
asio::awaitable<int> add_mapping(const Gateway& gw, std::uint16_t port, const std::string& client,
                                 const char* proto, const char* desc) {
    // One number serves as external and internal port, so a client outside reaches the host under
    // the port it listens on.
    const auto p = std::to_string(port);
    // Named first: g++ 12 mishandles a braced list inside a co_await expression.
    SoapArgs args = {{"NewRemoteHost", ""},
                     {"NewExternalPort", p},
                     {"NewProtocol", proto},
                     {"NewInternalPort", p},
                     {"NewInternalClient", client},
                     {"NewEnabled", "1"},
                     {"NewPortMappingDescription", desc},
                     {"NewLeaseDuration", std::to_string(kLeaseSeconds)}};
    auto answer = co_await soap(gw, "AddPortMapping", std::move(args));
    if (!answer) co_return answer.error();
    co_return action_result(*answer, "AddPortMapping");
}

asio::awaitable<int> delete_mapping(const Gateway& gw, std::uint16_t port, const char* proto) {
    // The gateway finds a mapping by remote host, external port and protocol, so these must equal
    // what add_mapping sent.
    SoapArgs args = {
        {"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", proto}};
    auto answer = co_await soap(gw, "DeletePortMapping", std::move(args));
    if (!answer) co_return answer.error();
    co_return action_result(*answer, "DeletePortMapping");
}

}  // namespace

asio::awaitable<std::expected<Gateway, std::string>> search_gateway(const UpnpEnv& env) {
    auto fail = [](const std::string& why) {
        return std::unexpected("Kein UPnP-fähiger Router gefunden (" + why + ")");
    };
    auto ex = co_await asio::this_coro::executor;
    // env is held by reference across every suspension, so the caller has to keep it alive until
    // the search ends.
    const auto& opt = env.search;
    udp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(opt.local.protocol(), ec);
    if (!ec) sock.bind(opt.local, ec);
    // The requests leave through one socket, so the answers to them arrive there too. The first
    // send error stops the loop and fails the search.
    for (auto target : kSearchTargets) {
        if (ec) break;
        sock.send_to(asio::buffer(msearch_request(opt.target, target)), opt.target, 0, ec);
    }
    if (ec) co_return fail("IO error: " + ec.message());

    auto deadline = std::chrono::steady_clock::now() + opt.whole;
    std::vector<std::string> tried;
    std::optional<std::string> last_error;
    std::array<char, 2048> buf;
    for (;;) {
        // Rounds down to whole milliseconds, so a remainder below 1 ms counts as none and ends the
        // search.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // The wait is cut to what is left of the search: with the defaults, after 3.5 s it lasts
        // 500 ms instead of 2 s.
        asio::steady_timer timer(ex, std::min(left, opt.each_wait));
        udp::endpoint from;
        auto answer =
            sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
        auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto got = co_await (std::move(answer) || std::move(expiry));
        if (got.index() == 1) break;  // a wait without an answer ends the search
        auto [rec, n] = std::get<0>(got);
        if (rec) {
            last_error = "IO error: " + rec.message();
            break;
        }
        auto location = answer_location(std::string_view(buf.data(), n));
        // A router may answer several of the targets with the same location. Each location is
        // fetched once, and one that failed is not tried again.
        if (!location || std::ranges::find(tried, *location) != tried.end()) continue;
        tried.push_back(*location);
        // The fetch counts against the whole search: it ends with the search's deadline.
        auto fetching = fetch_gateway(*location, deadline);
        auto gw = co_await std::move(fetching);
        if (gw) co_return *gw;
        // Leaves before last_error is set, so a fetch cut off by the deadline does not replace an
        // earlier error; with none, the timeout text is used.
        if (Clock::now() >= deadline) break;
        last_error = gw.error();
    }
    co_return fail(last_error.value_or("No response within timeout"));
}

asio::awaitable<UpnpStatus> map_ports(const UpnpEnv& env, std::uint16_t port,
                                      std::optional<std::uint16_t> udp) {
    UpnpStatus st;
    auto lan = env.lan_ip ? env.lan_ip() : kestrum::listener::detect_lan_ip();
    // The address is sent to the gateway as the internal client of an IPv4 mapping, so without an
    // IPv4 address no search is started.
    if (!lan || !lan->is_v4()) {
        st.error = "Keine lokale IPv4-Adresse";
        co_return st;
    }
    auto gw = co_await search_gateway(env);
    if (!gw) {
        st.error = gw.error();
        co_return st;
    }
    auto reading = fetch_external_ip(*gw);
    auto ext = co_await std::move(reading);
    // Filled in before any mapping is tried, so a refused mapping still tells the external
    // address. If the gateway gives none, cgnat stays false and the mapping is attempted anyway.
    if (ext) {
        st.external_ip = *ext;
        st.cgnat = is_cgnat(asio::ip::make_address(*ext));
    }
    auto client = lan->to_string();
    // Tested after the search and the address query, so even this refusal carries external_ip and
    // cgnat.
    if (port == 0) {
        st.error =
            "Router hat die Weiterleitung abgelehnt (Can not add a mapping for local port 0)";
        co_return st;
    }
    auto map_tcp = add_mapping(*gw, port, client, "TCP", "Quendra");
    int tcp = co_await std::move(map_tcp);
    if (tcp != UPNPCOMMAND_SUCCESS) {
        st.error = "Router hat die Weiterleitung abgelehnt (" + refusal_text(tcp) + ")";
        co_return st;
    }
    // The UDP result is dropped on purpose of the status: mapped and error speak of the TCP port,
    // so a refused UDP mapping still ends with mapped true.
    if (udp && *udp != 0) {
        auto map_udp = add_mapping(*gw, *udp, client, "UDP", "Quendra (Sprache)");
        co_await std::move(map_udp);
    }
    st.mapped = true;
    co_return st;
}

asio::awaitable<void> unmap_ports(const UpnpEnv& env, std::uint16_t port,
                                  std::optional<std::uint16_t> udp) {
    auto gw = co_await search_gateway(env);
    if (!gw) co_return;
    auto delete_tcp = delete_mapping(*gw, port, "TCP");
    // The result is not examined, so a failed TCP removal does not keep the UDP removal from being
    // tried.
    co_await std::move(delete_tcp);
    if (udp) {
        auto delete_udp = delete_mapping(*gw, *udp, "UDP");
        co_await std::move(delete_udp);
    }
}

asio::awaitable<void> run_upnp_task(UpnpEnv env, std::uint16_t port,
                                    std::optional<std::uint16_t> udp,
                                    std::function<void(UpnpStatus)> store, Sleep sleep) {
    // env, store and sleep are taken by value and live in this coroutine's frame, which keeps the
    // references passed to map_ports valid.
    if (!sleep) sleep = steady_sleep;
    for (;;) {
        auto result = co_await map_ports(env, port, udp);
        if (result.mapped) {
            log::info(kTargetHost, "Router-Weiterleitung per UPnP eingerichtet",
                      {{"port", port},
                       {"external", result.external_ip.value_or("none")},
                       {"cgnat", result.cgnat}});
        } else {
            log::warn(kTargetHost, "Router-Weiterleitung per UPnP nicht möglich",
                      {{"port", port}, {"error", result.error.value_or("")}});
        }
        // Called after each attempt, failed ones too, and without a check for an empty function,
        // so store must be set. The move empties result, so the logging has to come before it.
        store(std::move(result));
        // The wait of 3300 s is 300 s shorter than the lease of 3600 s, so a renewal starts before
        // the mapping expires. A failed attempt waits just as long before the next.
        if (!co_await sleep(kRenewInterval)) co_return;
    }
}

}  // namespace quendra::reach
