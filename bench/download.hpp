// The download figure: one file fetched over HTTPS with curl from kestrum-server (uploaded
// first through its files route) and from `openssl s_server -WWW` serving the same bytes, in
// the same run, their fetches alternating; MiB/s of each (the median of five fetches).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrum::bench {

struct DownloadOptions {
    std::filesystem::path server;  // the kestrum-server binary
    std::filesystem::path work;    // a folder of its own, removed afterwards
    std::size_t bytes = 100u << 20;
};

struct DownloadFigures {
    // The median of each server's fetches.
    double server_mib_per_sec = 0;
    double openssl_mib_per_sec = 0;
    // Every fetch, in the order made.
    std::vector<double> server_fetches;
    std::vector<double> openssl_fetches;
    std::string skipped;  // set when the server has no files routes
    std::string error;
};

DownloadFigures measure_download(const DownloadOptions& o);

}  // namespace kestrum::bench
