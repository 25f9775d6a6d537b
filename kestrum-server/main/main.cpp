// Headless server entry: kestrum-server [DATA-FOLDER]. For now it loads and checks the data
// folder's server.toml and prints the result.
#include <cstdio>
#include <filesystem>
#include <string>

#include "config.hpp"

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "Aufruf: kestrum-server [DATENORDNER]\n");
        return 1;
    }
    const std::filesystem::path data_dir = argc > 1 ? argv[1] : "./data";
    const auto path = data_dir / "server.toml";
    auto config = kestrum::config::load(path);
    if (!config) {
        std::string text = config.error().text();
        if (text.empty() || text.back() != '\n') text += '\n';
        std::fputs(text.c_str(), stderr);
        return 1;
    }
    std::printf("Konfiguration %s ist gültig (bind %s, port %u)\n", path.c_str(),
                config->bind.c_str(), static_cast<unsigned>(config->port));
    return 0;
}
