// The voice seats of a server.
#pragma once

#include <mutex>

namespace kestrum {

struct VoiceRoster {
    std::mutex mu;
};

}  // namespace kestrum
