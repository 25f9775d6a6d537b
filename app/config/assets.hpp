// The web client carried inside the program: a table of Brotli-compressed files made at build
// time from the client's production build, with the script hash sources that each page's
// content security policy lists, and the serving of one file to a web view (content type, the
// page's policy header, fresh nonces). Read-only; any number of threads may use it at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/asset_data.hpp"

namespace quendra::lib {

class AssetTable {
  public:
    // The table generated from the web client's build, or any other data of the same form.
    explicit AssetTable(const AssetData& data = embedded::data) : data_(&data) {}

    // The file's bytes, decompressed anew on every call; none when no key equals the path
    // (case-sensitive, with its leading "/") or when the stored stream does not decode.
    std::optional<std::string> lookup(std::string_view path) const;

    // Every entry in the table's order (sorted by path), with its stored compressed bytes.
    std::vector<std::pair<std::string_view, std::span<const unsigned char>>> entries() const;

    // The hash sources of a page's policy: the hash of every script asset, sorted, then the
    // hashes of the page's own inline scripts (none for a path that is not a page).
    std::vector<std::string_view> hash_sources(std::string_view page) const;

    // False when the program was built without a web client (an empty table).
    bool client_present() const { return data_->client_present; }

  private:
    const AssetRecord* find(std::string_view path) const;
    const AssetData* data_;
};

// A page marks an inline element for its nonce with one of these as the nonce attribute's
// value; serving replaces every occurrence with its own fresh number.
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUENDRA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUENDRA_STYLE_NONCE__";

// The content type of a path by its extension; "application/octet-stream" when unknown.
std::string_view mime_type(std::string_view path);

// The base policy extended for one page: the hash sources and script nonces go to script-src,
// the style nonces to style-src ("'nonce-N'"); a directive that receives anything gets
// "'self'" first if it lacks it, and a missing one is added at the end.
std::string page_policy(std::string_view base, std::span<const std::string_view> script_hashes,
                        std::span<const std::uint64_t> script_nonces,
                        std::span<const std::uint64_t> style_nonces);

// A fresh 64-bit random number from the system's secure source; none when it fails.
std::optional<std::uint64_t> random_nonce();
using NonceSource = std::function<std::optional<std::uint64_t>()>;

struct ServedAsset {
    std::string body;
    std::string_view mime;
    std::optional<std::string> policy;  // the "Content-Security-Policy" value, pages only
};

// One file as a web view receives it. "/" serves "/index.html". A page (a path ending in
// ".html") gets its nonce placeholders replaced and its policy made from `base_policy`. None
// for an unknown path, a stream that does not decode or a nonce that cannot be drawn.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view base_policy,
                                       std::string_view path,
                                       const NonceSource& nonces = random_nonce);

}  // namespace quendra::lib
