// Headless server entry: kestrum-server <data-folder>.
#include <cstdio>

int main(int argc, char** argv) {
    const char* data_dir = argc > 1 ? argv[1] : "./data";
    std::printf("Datenordner: %s\n", data_dir);
    return 0;
}
