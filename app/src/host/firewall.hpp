// The firewall answer for the web client. The shell cannot read or change the system firewall
// here (on Linux that needs administrator rights and differs between nftables, iptables, ufw
// and firewalld), so both the check and the opening report the check as not supported and
// change nothing; the web client then treats the firewall as open.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quendra::host {

struct FirewallStatus {
    bool supported = false;
    std::uint32_t allow = 0;  // rules that let the program through
    std::uint32_t block = 0;  // rules that block it
    std::string network;      // the network the rules were looked up for
    std::optional<std::string> error;
};

// The blocking probes.
FirewallStatus check_firewall();
std::expected<FirewallStatus, std::string> open_firewall();

// Compact JSON: supported, allow, block, network, error.
std::string serialize_firewall_status(const FirewallStatus& status);

// The commands: the probe runs on `pool`. The check never fails (a failed probe gives the
// default record); the opening fails with the probe's text.
boost::asio::awaitable<std::string> firewall_check(boost::asio::thread_pool::executor_type pool);
boost::asio::awaitable<std::expected<std::string, std::string>> firewall_open(
    boost::asio::thread_pool::executor_type pool);

}  // namespace quendra::host
