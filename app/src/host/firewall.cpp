/*
 * Produces the firewall record as JSON text for two commands. Each command hands its probe to a
 * coroutine helper that runs it on the thread pool and turns an escaping exception into an error
 * value.
 */
#include "host/firewall.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <nlohmann/json.hpp>

namespace quendra::host {
namespace asio = boost::asio;

FirewallStatus check_firewall() {
    return {};
}

std::expected<FirewallStatus, std::string> open_firewall() {
    return FirewallStatus{};
}

std::string serialize_firewall_status(const FirewallStatus& s) {
    // The ordered type keeps insertion order; plain json would sort the keys and put "allow"
    // first.
    nlohmann::ordered_json o;
    o["supported"] = s.supported;
    o["allow"] = s.allow;
    o["block"] = s.block;
    o["network"] = s.network;
    o["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
    // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler
    // would throw.
    return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Runs `probe` on the pool; an exception that escapes it is its failure text.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> on_pool(
    asio::thread_pool::executor_type pool, F probe) {
    using R = std::invoke_result_t<F>;
    try {
        // The coroutine reads `probe` through this closure, so `body` must stay alive until the
        // co_await below finishes.
        auto body = [probe]() -> asio::awaitable<R> { co_return probe(); };
        auto running = asio::co_spawn(pool, body(), asio::use_awaitable);
        co_return co_await std::move(running);
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

asio::awaitable<std::string> firewall_check(asio::thread_pool::executor_type pool) {
    auto probing = on_pool(pool, [] { return check_firewall(); });
    auto probed = co_await std::move(probing);
    co_return serialize_firewall_status(probed.value_or(FirewallStatus{}));
}

asio::awaitable<std::expected<std::string, std::string>> firewall_open(
    asio::thread_pool::executor_type pool) {
    auto probing = on_pool(pool, [] { return open_firewall(); });
    auto probed = co_await std::move(probing);
    if (!probed) co_return std::unexpected(probed.error());
    // The outer layer held a thrown exception, this inner one the probe's own returned failure.
    if (!*probed) co_return std::unexpected(probed->error());
    co_return serialize_firewall_status(**probed);
}

}  // namespace quendra::host
