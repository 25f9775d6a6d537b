// The raw form of the embedded asset table, as the build-time generator writes it: the paths
// sorted in byte order, each with its slice of one blob of Brotli streams.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quendra::lib {

struct AssetRecord {
    std::string_view path;  // begins with "/"
    std::size_t offset;     // of its Brotli stream in the blob
    std::size_t size;       // compressed bytes
};

struct PageHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;  // of the page's inline scripts, sorted
};

struct AssetData {
    std::span<const AssetRecord> records;  // sorted by path
    std::span<const unsigned char> blob;
    std::span<const std::string_view> script_hashes;  // one per ".js" asset, sorted
    std::span<const PageHashes> pages;                // one per ".html" asset
    bool client_present;  // false when the build had no web client to embed
};

namespace embedded {
// The table generated from the web client's build.
extern const AssetData data;
}  // namespace embedded

}  // namespace quendra::lib
