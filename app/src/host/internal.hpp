// Shared inside the hosting module only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "hub/state.hpp"

namespace quendra::host {

inline constexpr std::string_view kTarget = "ombrisa_lib::host";

// The host folder of a registry entry: an absolute dir stands for itself.
std::filesystem::path host_dir(const std::filesystem::path& data_dir, const std::string& entry_dir);

// The stop signal of a hosted-server task: a watched flag that only ever turns true.
using StopSignal = kestrum::RestartSignal;

// The stop sender and the task of a hosted server. Dropping it stops the task as well.
struct ServerHandle {
    std::shared_ptr<StopSignal> stop;
    kestrum::task::Handle task;
    ~ServerHandle() {
        if (stop) stop->send(true);
    }
};

}  // namespace quendra::host
