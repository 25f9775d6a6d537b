/*
 * Keeps a relay tunnel up for a host and reports its state. run_tunnel loops over connect,
 * publish, serve and wait, and records the steps in a RelaySlot that both tunnel kinds may share.
 * RelaySlot locks for each call and get returns a copy, so readers hold no lock while they use the
 * status. The port store carries the public port from one attempt to the next.
 */
#include "reach/tunnel.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace quendra::reach {

namespace log = kestrum::log;

std::string_view kind_name(TunnelKind kind) {
    return kind == TunnelKind::Server ? "Server" : "Turn";
}

nlohmann::ordered_json to_json(const RelayStatus& s) {
    auto opt = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["address"] = opt(s.address);
    j["connecting"] = s.connecting;
    j["error"] = opt(s.error);
    j["turn_address"] = opt(s.turn_address);
    return j;
}

void RelaySlot::update(TunnelKind kind, Moment moment, const std::string& text) {
    std::lock_guard lock(mu_);
    if (!status_) status_.emplace();
    auto& s = *status_;
    if (kind == TunnelKind::Turn) {
        if (moment == Moment::Connected)
            s.turn_address = text;
        else
            s.turn_address.reset();
        // Leaving here keeps the Turn tunnel away from address, connecting and error, which
        // describe the Server tunnel alone.
        return;
    }
    switch (moment) {
        case Moment::BeforeAttempt:
            s.connecting = true;
            s.error.reset();
            break;
        case Moment::Failed:
            s.connecting = false;
            s.error = text;
            break;
        case Moment::Connected:
            s.address = text;
            s.connecting = false;
            s.error.reset();
            break;
        case Moment::Ended:
            // The tunnel will retry, so connecting turns true while error holds the end text until
            // the next BeforeAttempt clears it.
            s.connecting = true;
            s.error = text;
            break;
    }
}

void RelaySlot::set(std::optional<RelayStatus> status) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
}

std::optional<RelayStatus> RelaySlot::get() const {
    std::lock_guard lock(mu_);
    return status_;
}

asio::awaitable<void> run_tunnel(TunnelArgs a) {
    if (!a.sleep) a.sleep = steady_sleep;
    // Without a store nothing is remembered: any port, and every write counts as failed.
    if (!a.store.stored_port) a.store.stored_port = [](TunnelKind) { return std::nullopt; };
    if (!a.store.store_port)
        a.store.store_port = [](TunnelKind, std::optional<std::uint16_t>) { return false; };
    const auto slot_name = std::string(kind_name(a.kind));
    auto delay = kFirstDelay;
    // Set when a refused port could not be removed from the file: ask for any port until a
    // granted port has been stored, so a refused port is never asked for again without a wait.
    bool ask_any = false;
    for (;;) {
        auto stored = a.store.stored_port(a.kind);
        a.slot->update(a.kind, RelaySlot::Moment::BeforeAttempt);
        // Port 0 asks the relay for any port.
        std::uint16_t requested = ask_any ? 0 : stored.value_or(0);
        auto client = co_await TunnelClient::connect(a.target, requested, a.timeouts);
        if (!client) {
            const auto& text = client.error();
            if (requested != 0 && text.find("already in use") != std::string::npos) {
                if (!a.store.store_port(a.kind, std::nullopt)) ask_any = true;
                // Retries without a wait. This cannot spin on the same port: either the store has
                // dropped it or ask_any turns the next request into 0, and a refusal of 0 takes
                // the waiting path below.
                continue;
            }
            log::warn(kTargetTunnel, "Internet-Relay nicht erreichbar",
                      {{"error", text}, {"slot", slot_name}});
            a.slot->update(a.kind, RelaySlot::Moment::Failed, text);
        } else {
            auto port = (*client)->remote_port();
            // Writes when the port changed or an earlier removal failed. If 5000 was stored and
            // 5000 is granted, the file stays untouched. A failed write leaves ask_any as it was.
            if ((!stored || *stored != port || ask_any) && a.store.store_port(a.kind, port))
                ask_any = false;
            auto address = a.target.relay_host + ":" + std::to_string(port);
            log::info(kTargetTunnel, "Internet-Relay verbunden",
                      {{"address", address}, {"slot", slot_name}});
            if (a.kind == TunnelKind::Turn && a.set_turn_public) a.set_turn_public(address);
            a.slot->update(a.kind, RelaySlot::Moment::Connected, address);
            delay = kFirstDelay;
            auto end = co_await (*client)->serve();
            // Lets go of the finished client now, not after the wait below.
            client->reset();
            auto text = end.value_or("Verbindung zum Relay beendet");
            log::warn(kTargetTunnel, "Internet-Relay getrennt – neuer Versuch",
                      {{"error", text}, {"slot", slot_name}});
            if (a.kind == TunnelKind::Turn && a.set_turn_public) a.set_turn_public(std::nullopt);
            a.slot->update(a.kind, RelaySlot::Moment::Ended, text);
        }
        if (!co_await a.sleep(delay)) co_return;
        // Doubles up to the cap: 2, 4, 8, 16, 32, then min(64, 60) = 60.
        delay = std::min(delay * 2, kMaxDelay);
    }
}

}  // namespace quendra::reach
