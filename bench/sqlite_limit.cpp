// sqlite_limit [--rows N] [--bytes B] [--dir FOLDER]: rows per second of one-transaction
// message inserts on this disk, with the server's database settings and schema.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include "storage_limit.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::int64_t rows = 20000;
    std::size_t bytes = 120;
    fs::path dir = fs::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Takes the option's argument and moves i past it, so the loop does not read the value as
        // an option. When nothing follows, the program exits with 2.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s braucht einen Wert\n", argv[i]);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--rows") {
            rows = std::atoll(value());
        } else if (a == "--bytes") {
            bytes = static_cast<std::size_t>(std::atoll(value()));
        } else if (a == "--dir") {
            dir = value();
        } else {
            std::fprintf(stderr,
                         "Unbekannte Option %s\nAufruf: sqlite_limit [--rows N] [--bytes B] "
                         "[--dir ORDNER]\n",
                         argv[i]);
            return 2;
        }
    }
    // atoll gives 0 for text that is no number, so "--rows abc" ends here. A negative --bytes
    // wraps to a huge size_t (-5 becomes 18446744073709551611) and fails the upper bound.
    if (rows < 1 || bytes < 1 || bytes > 4000) {
        std::fprintf(stderr, "--rows muss mindestens 1 sein, --bytes zwischen 1 und 4000\n");
        return 2;
    }
    // The process id in the name keeps simultaneous runs in one folder apart.
    const fs::path file = dir / ("sqlite_limit-" + std::to_string(::getpid()) + ".db");
    auto run = kestrum::bench::measure_storage_limit(file, rows, bytes);
    std::error_code ec;
    // The write-ahead log and shared-memory files sit beside the database under its name plus a
    // suffix. A file that is absent does not count as an error here.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix, ec);
    if (!run.error.empty()) {
        std::fprintf(stderr, "sqlite_limit: %s\n", run.error.c_str());
        return 1;
    }
    std::printf("sqlite_limit: %lld rows of %zu bytes in %.3f s: %.0f rows/s\n",
                static_cast<long long>(run.figures.rows), run.figures.content_bytes,
                run.figures.seconds, run.figures.rows_per_sec);
    return 0;
}
