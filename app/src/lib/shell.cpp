#include "lib/shell.hpp"

#include <thread>

namespace quendra::lib {
namespace fs = std::filesystem;

CaptureBar::CaptureBar(std::chrono::milliseconds tick) : tick_(tick) {}

void CaptureBar::set_active(bool active) {
    flags_->active.store(active);
    if (!active || flags_->started.exchange(true)) return;
    flags_->count.fetch_add(1);
    std::thread([flags = flags_, tick = tick_] {
        for (;;) {
            while (flags->active.load()) std::this_thread::sleep_for(tick);
            flags->started.store(false);
            // Switched on again between the last check and the line above: this thread stays
            // the keep-alive one, unless another has taken over.
            if (!flags->active.load() || flags->started.exchange(true)) return;
            flags->count.fetch_add(1);
        }
    }).detach();
}

Shell::Shell(boost::asio::any_io_executor executor, TokenKey& key,
             std::function<fs::path()> data_dir, std::unique_ptr<platform::Opener> opener)
    : executor(std::move(executor)),
      data_dir(data_dir),
      key(key),
      secrets(data_dir, key),
      opener(std::move(opener)) {}

bool inside_folder(const fs::path& path, const fs::path& folder) {
    auto strip = [](const fs::path& p) {
        std::vector<std::string> parts;
        for (const auto& c : p) parts.push_back(c.string());
        // A trailing "/" adds an empty last component.
        while (!parts.empty() && parts.back().empty()) parts.pop_back();
        return parts;
    };
    auto p = strip(path);
    auto f = strip(folder);
    for (const auto& c : p) {
        // The system reads a path only up to a NUL byte, so "..\0" would name the parent.
        if (c == ".." || c.find('\0') != std::string::npos) return false;
    }
    if (p.size() < f.size()) return false;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (p[i] != f[i]) return false;
    }
    return true;
}

}  // namespace quendra::lib
