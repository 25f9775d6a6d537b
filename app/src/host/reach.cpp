#include "host/reach.hpp"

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

}  // namespace

std::shared_ptr<Reachability> no_reachability() {
    return std::make_shared<NoReachability>();
}

}  // namespace quendra::host
