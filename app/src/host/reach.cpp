/*
 * Provides two interchangeable ways to give a server run its outside access: one that starts
 * nothing, and one that wraps a reach::Reach. The network variant copies the request into a
 * ReachConfig, adds two callbacks that load and save the tunnel ports through the shared
 * RelayFile, and passes both to reach::Reach::start along with the running server. The resulting
 * session forwards stop and the snapshot queries to that Reach, so it holds no status of its own.
 */
#include "host/reach.hpp"

#include "host/host.hpp"
#include "reach/reach.hpp"

namespace quendra::host {

namespace {

class NoSession : public ReachSession {
  public:
    boost::asio::awaitable<void> stop() override { co_return; }
    std::optional<UpnpStatus> upnp() const override { return std::nullopt; }
    std::optional<RelayStatus> relay() const override { return std::nullopt; }
};

class NoReachability : public Reachability {
  public:
    std::shared_ptr<ReachSession> start(ReachRequest) override {
        return std::make_shared<NoSession>();
    }
};

// One run's reach::Reach; the tunnels keep their public ports in the host's relay.json.
class NetworkSession : public ReachSession {
  public:
    explicit NetworkSession(std::shared_ptr<reach::Reach> reach) : reach_(std::move(reach)) {}
    boost::asio::awaitable<void> stop() override {
        auto stopping = reach_->stop();
        co_await std::move(stopping);
    }
    std::optional<UpnpStatus> upnp() const override { return reach_->snapshot().upnp; }
    std::optional<RelayStatus> relay() const override { return reach_->snapshot().relay; }

  private:
    std::shared_ptr<reach::Reach> reach_;
};

class NetworkReachability : public Reachability {
  public:
    explicit NetworkReachability(kestrum::Runtime runtime) : runtime_(std::move(runtime)) {}
    std::shared_ptr<ReachSession> start(ReachRequest r) override {
        reach::ReachConfig config{r.bind, r.tcp_port, r.udp_port, r.udp_wanted, r.tls, r.relay};
        reach::RelayStore store;
        // Both callbacks capture the RelayFile pointer by value, so the file object outlives the
        // request. Each call goes through RelayFile's own lock, and a load reads the file afresh
        // instead of using a port remembered from the start.
        store.stored_port = [file = r.relay_file](reach::TunnelKind kind) {
            auto s = file->read();
            return kind == reach::TunnelKind::Server ? s.port : s.turn_port;
        };
        store.store_port = [file = r.relay_file](reach::TunnelKind kind,
                                                 std::optional<std::uint16_t> port) {
            return file->update_port(kind == reach::TunnelKind::Server, port);
        };
        return std::make_shared<NetworkSession>(
            reach::Reach::start(runtime_, std::move(config), std::move(store), r.server));
    }

  private:
    kestrum::Runtime runtime_;
};

}  // namespace

std::shared_ptr<Reachability> no_reachability() {
    return std::make_shared<NoReachability>();
}

std::shared_ptr<Reachability> network_reachability(kestrum::Runtime runtime) {
    return std::make_shared<NetworkReachability>(std::move(runtime));
}

}  // namespace quendra::host
