// The autostart task's end when the shell ends. Once the gate is closed the task starts no
// further host, and closing waits for a start under way, so that stopping every host after
// it leaves none running: a retry that comes due while the hosts are being stopped would
// otherwise start a server that nothing stops any more.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "host/host.hpp"

namespace quendra::host {

class AutostartGate {
  public:
    // Before a start: false once the gate is closed; true marks that start as under way.
    bool enter();
    // After that start, whatever its outcome.
    void leave();
    // Refuses every later start and waits for the one under way to end. It blocks, so it is
    // called only from a thread that the start does not need (never one of the runtime).
    void close();

  private:
    std::mutex mu_;
    std::condition_variable idle_;
    bool closed_ = false;
    bool busy_ = false;
};

// autostart_hosts, starting no host once `gate` is closed.
boost::asio::awaitable<void> autostart_hosts(std::shared_ptr<HostManager> manager, Sleep sleep,
                                             std::shared_ptr<AutostartGate> gate);

}  // namespace quendra::host
