#include "reach/upnp.hpp"

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "reach/offload.hpp"
#include "transport/listener.hpp"

namespace quendra::reach {

namespace log = kestrum::log;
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
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

std::string msearch_request(const udp::endpoint& to, std::string_view target) {
    std::string r = "M-SEARCH * HTTP/1.1\r\nHost: ";
    r += to.address().to_string() + ":" + std::to_string(to.port());
    r += "\r\nST: ";
    r += target;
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
    std::string text = "Gateway response error " + std::to_string(code);
    if (const char* s = strupnperror(code)) text += std::string(": ") + s;
    return text;
}

namespace {

// The LOCATION header of an SSDP answer ("HTTP/1.1 200 OK" with headers).
std::optional<std::string> answer_location(std::string_view answer) {
    if (!answer.starts_with("HTTP/1.1 200") && !answer.starts_with("HTTP/1.0 200")) return {};
    std::size_t pos = 0;
    while (pos < answer.size()) {
        auto end = answer.find("\r\n", pos);
        if (end == std::string_view::npos) end = answer.size();
        auto line = answer.substr(pos, end - pos);
        pos = end + 2;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name != "location") continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        if (value.empty()) return {};
        return std::string(value);
    }
    return {};
}

// Blocking: fetches and reads the device description behind `url`.
std::expected<Gateway, std::string> fetch_gateway(const std::string& url) {
    int size = 0;
    int status = 0;
    char lanaddr[64] = {};
    std::unique_ptr<char, decltype(&std::free)> desc(
        static_cast<char*>(
            miniwget_getaddr(url.c_str(), &size, lanaddr, sizeof lanaddr, 0, &status)),
        &std::free);
    if (status > 0 && status != 200) return std::unexpected("HTTP error " + std::to_string(status));
    if (!desc) return std::unexpected("IO error: " + url + " could not be fetched");
    IGDdatas data{};
    parserootdesc(desc.get(), size, &data);
    if (data.first.servicetype[0] == '\0') return std::unexpected("Invalid response");
    UPNPUrls urls{};
    GetUPNPUrls(&urls, &data, url.c_str(), 0);
    Gateway gw{urls.controlURL ? urls.controlURL : "", data.first.servicetype};
    FreeUPNPUrls(&urls);
    if (gw.control_url.empty()) return std::unexpected("Invalid response");
    return gw;
}

// Blocking: GetExternalIPAddress; the address when the answer holds a readable one.
std::optional<std::string> fetch_external_ip(const Gateway& gw) {
    int size = 0;
    std::unique_ptr<char, decltype(&std::free)> buf(
        simpleUPnPcommand(-1, gw.control_url.c_str(), gw.service_type.c_str(),
                          "GetExternalIPAddress", nullptr, &size),
        &std::free);
    if (!buf) return {};
    NameValueParserData pdata{};
    ParseNameValue(buf.get(), size, &pdata);
    std::optional<std::string> out;
    if (!GetValueFromNameValueList(&pdata, "errorCode")) {
        if (const char* v = GetValueFromNameValueList(&pdata, "NewExternalIPAddress")) {
            boost::system::error_code ec;
            auto addr = asio::ip::make_address(v, ec);
            if (!ec) out = addr.to_string();
        }
    }
    ClearNameValueList(&pdata);
    return out;
}

// Blocking: AddPortMapping, the request UPNP_AddPortMapping sends. Its answer counts as
// success only when it is the action's response: libminiupnpc alone would take any answer
// without an error code (an error page, say) for a mapping.
int add_mapping(const Gateway& gw, std::uint16_t port, const std::string& client, const char* proto,
                const char* desc) {
    auto p = std::to_string(port);
    auto lease = std::to_string(kLeaseSeconds);
    UPNParg args[] = {{"NewRemoteHost", nullptr},
                      {"NewExternalPort", p.c_str()},
                      {"NewProtocol", proto},
                      {"NewInternalPort", p.c_str()},
                      {"NewInternalClient", client.c_str()},
                      {"NewEnabled", "1"},
                      {"NewPortMappingDescription", desc},
                      {"NewLeaseDuration", lease.c_str()},
                      {nullptr, nullptr}};
    int size = 0;
    std::unique_ptr<char, decltype(&std::free)> buf(
        simpleUPnPcommand(-1, gw.control_url.c_str(), gw.service_type.c_str(), "AddPortMapping",
                          args, &size),
        &std::free);
    if (!buf) return UPNPCOMMAND_HTTP_ERROR;
    NameValueParserData pdata{};
    ParseNameValue(buf.get(), size, &pdata);
    int result = UPNPCOMMAND_SUCCESS;
    if (const char* code = GetValueFromNameValueList(&pdata, "errorCode")) {
        result = UPNPCOMMAND_UNKNOWN_ERROR;
        std::sscanf(code, "%d", &result);
    } else if (std::string_view(buf.get(), static_cast<std::size_t>(std::max(size, 0)))
                   .find("AddPortMappingResponse") == std::string_view::npos) {
        result = UPNPCOMMAND_INVALID_RESPONSE;
    }
    ClearNameValueList(&pdata);
    return result;
}

int delete_mapping(const Gateway& gw, std::uint16_t port, const char* proto) {
    auto p = std::to_string(port);
    return UPNP_DeletePortMapping(gw.control_url.c_str(), gw.service_type.c_str(), p.c_str(), proto,
                                  nullptr);
}

}  // namespace

asio::awaitable<std::expected<Gateway, std::string>> search_gateway(const UpnpEnv& env) {
    auto fail = [](const std::string& why) {
        return std::unexpected("Kein UPnP-fähiger Router gefunden (" + why + ")");
    };
    auto ex = co_await asio::this_coro::executor;
    const auto& opt = env.search;
    udp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(opt.local.protocol(), ec);
    if (!ec) sock.bind(opt.local, ec);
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
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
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
        if (!location || std::ranges::find(tried, *location) != tried.end()) continue;
        tried.push_back(*location);
        // Named first: g++ 12 destroys some temporaries of a co_await expression twice.
        auto fetch = [url = *location] { return fetch_gateway(url); };
        std::expected<Gateway, std::string> fallback = std::unexpected("Invalid response");
        // The fetch counts against the whole search: past its end the fetch is left to finish
        // on the blocking pool and its result is dropped.
        auto fetching = offload(env.blocking, std::move(fetch), std::move(fallback));
        asio::steady_timer fetch_timer(ex, deadline);
        auto fetch_expiry = fetch_timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto fetched = co_await (std::move(fetching) || std::move(fetch_expiry));
        if (fetched.index() == 1) break;
        auto& gw = std::get<0>(fetched);
        if (gw) co_return *gw;
        last_error = gw.error();
    }
    co_return fail(last_error.value_or("No response within timeout"));
}

asio::awaitable<UpnpStatus> map_ports(const UpnpEnv& env, std::uint16_t port,
                                      std::optional<std::uint16_t> udp) {
    UpnpStatus st;
    auto lan = env.lan_ip ? env.lan_ip() : kestrum::listener::detect_lan_ip();
    if (!lan || !lan->is_v4()) {
        st.error = "Keine lokale IPv4-Adresse";
        co_return st;
    }
    auto gw = co_await search_gateway(env);
    if (!gw) {
        st.error = gw.error();
        co_return st;
    }
    auto read_ip = [g = *gw] { return fetch_external_ip(g); };
    auto ext = co_await offload(env.blocking, std::move(read_ip), std::optional<std::string>());
    if (ext) {
        st.external_ip = *ext;
        st.cgnat = is_cgnat(asio::ip::make_address(*ext));
    }
    auto client = lan->to_string();
    if (port == 0) {
        st.error =
            "Router hat die Weiterleitung abgelehnt (Can not add a mapping for local port 0)";
        co_return st;
    }
    auto map_tcp = [g = *gw, port, client] {
        return add_mapping(g, port, client, "TCP", "Quendra");
    };
    int tcp = co_await offload(env.blocking, std::move(map_tcp), UPNPCOMMAND_UNKNOWN_ERROR);
    if (tcp != UPNPCOMMAND_SUCCESS) {
        st.error = "Router hat die Weiterleitung abgelehnt (" + refusal_text(tcp) + ")";
        co_return st;
    }
    if (udp && *udp != 0) {
        auto map_udp = [g = *gw, u = *udp, client] {
            return add_mapping(g, u, client, "UDP", "Quendra (Sprache)");
        };
        co_await offload(env.blocking, std::move(map_udp), UPNPCOMMAND_UNKNOWN_ERROR);
    }
    st.mapped = true;
    co_return st;
}

asio::awaitable<void> unmap_ports(const UpnpEnv& env, std::uint16_t port,
                                  std::optional<std::uint16_t> udp) {
    auto gw = co_await search_gateway(env);
    if (!gw) co_return;
    auto delete_tcp = [g = *gw, port] { return delete_mapping(g, port, "TCP"); };
    co_await offload(env.blocking, std::move(delete_tcp), UPNPCOMMAND_UNKNOWN_ERROR);
    if (udp) {
        auto delete_udp = [g = *gw, u = *udp] { return delete_mapping(g, u, "UDP"); };
        co_await offload(env.blocking, std::move(delete_udp), UPNPCOMMAND_UNKNOWN_ERROR);
    }
}

asio::awaitable<void> run_upnp_task(UpnpEnv env, std::uint16_t port,
                                    std::optional<std::uint16_t> udp,
                                    std::function<void(UpnpStatus)> store, Sleep sleep) {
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
        store(std::move(result));
        if (!co_await sleep(kRenewInterval)) co_return;
    }
}

}  // namespace quendra::reach
