#include "platform/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <thread>

extern char** environ;

namespace quendra::platform {

std::expected<void, int> spawn_detached(const std::vector<std::string>& argv,
                                        std::function<void(int status)> on_exit) {
    if (argv.empty()) return std::unexpected(EINVAL);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The viewer may outlive this program: it gets no descriptor beyond stdin, stdout and
    // stderr, so a hosted server's listening socket or connections never stay open in it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // This program ignores SIGPIPE for its sockets; an ignored signal survives exec, so the
    // viewer gets it back at its default and ends on a closed pipe as programs expect.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(rc);
    std::thread([pid, on_exit = std::move(on_exit)] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (on_exit) on_exit(status);
    }).detach();
    return {};
}

namespace {

class XdgOpener : public Opener {
  public:
    std::expected<void, int> open_folder(const std::filesystem::path& path) override {
        return spawn_detached({"xdg-open", path.string()});
    }
};

}  // namespace

std::unique_ptr<Opener> xdg_opener() {
    return std::make_unique<XdgOpener>();
}

}  // namespace quendra::platform
