// The desktop program `quendra`: the process preparation, then the desktop shell with its
// window (or headless when there is no display).
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "desktop.hpp"

namespace {

// Standard descriptors that are not open are opened on /dev/null, so that a later open()
// never lands on 0, 1 or 2.
void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st;
        if (::fstat(fd, &st) == 0) continue;
        int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) std::abort();
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    ::pthread_setname_np(::pthread_self(), "main");
}

}  // namespace

int main(int argc, char** argv) {
    prepare_process();
    // The embedded configuration carries the pages and the command-access tables; without it
    // the program cannot run.
    auto options = quendra::window::embedded_options();
    if (!options) {
        std::fprintf(stderr, "Quendra: die eingebaute Konfiguration ist fehlerhaft: %s\n",
                     options.error().c_str());
        return 101;
    }
    return quendra::window::run(argc, argv, std::move(*options));
}
