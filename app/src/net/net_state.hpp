// The shell's client networking state, registered once at start-up and kept until the program
// ends: the networking library's state (the cached pinned clients and the open WebSocket
// connections) and the blocking pool on which downloads do their file work.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include "client.hpp"

namespace quendra::net_cmd {

struct NetState {
    kestrum::net::NetState net;
    // Opening, writing and renaming part files; a write never blocks a runtime thread.
    boost::asio::thread_pool files{2};
};

}  // namespace quendra::net_cmd
