// Name lookups against a name server that never answers, for tests: the test binary runs one of
// its tests again inside a mount and network namespace of its own, whose resolv.conf names only
// 127.0.0.1, where the re-run binds that silent server itself. Nothing leaves the namespace.
#pragma once

#include <string>

namespace kestrum::bench {

// True inside the re-run (the environment variable `marker` is set).
bool in_silent_dns_namespace(const char* marker);

struct Rerun {
    std::string output;  // stdout and stderr together
    int status = -1;     // the exit status, -1 when it did not exit normally
};

// Runs this binary's test `gtest_filter` again with `marker` set, in a namespace whose only name
// server is 127.0.0.1:53, asked once with a timeout of `timeout_s` seconds.
Rerun rerun_with_silent_dns(const char* marker, const std::string& gtest_filter, int timeout_s);

// A UDP socket on 127.0.0.1:53 that takes queries and never answers, or -1. The caller closes it.
int bind_silent_name_server();

}  // namespace kestrum::bench
