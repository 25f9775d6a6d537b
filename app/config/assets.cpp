/*
 * Finds embedded files by path, unpacks them and gives each HTML page a content security policy
 * made for that one response. serve_asset drives the rest: it looks up and decompresses the body,
 * swaps nonce placeholders for fresh numbers, and passes those numbers with the script hashes to
 * page_policy. The numbers in the page and in the policy have to be the same, so both are made in
 * the same call. The table data is only read, and a missing file, a broken stream or a failed
 * nonce all end in an empty result.
 */
#include "config/assets.hpp"

#include <brotli/decode.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

namespace quendra::lib {

namespace {

// The decoder is fed and drained in steps of this size.
constexpr std::size_t kStep = 4096;

// Lets unique_ptr release the decoder on each of the return paths in decompress.
struct DecoderFree {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Gives the whole text or nothing: a truncated or damaged stream discards what was already
// unpacked. Bytes after the end of the Brotli stream are ignored, and empty input counts as
// truncated.
std::optional<std::string> decompress(std::span<const unsigned char> stream) {
    std::unique_ptr<BrotliDecoderState, DecoderFree> dec(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!dec) return std::nullopt;
    std::string out;
    out.reserve(stream.size());
    std::array<std::uint8_t, kStep> buf;
    const std::uint8_t* next_in = stream.data();
    std::size_t left = stream.size();  // not yet handed to the decoder
    std::size_t avail_in = 0;
    for (;;) {
        // More input is released only once the last step is used up. The decoder moves next_in
        // itself, so raising avail_in is enough: 10000 bytes go in as 4096, 4096 and 1808.
        if (avail_in == 0 && left > 0) {
            avail_in = std::min(kStep, left);
            left -= avail_in;
        }
        std::size_t avail_out = buf.size();
        std::uint8_t* next_out = buf.data();
        BrotliDecoderResult r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in,
                                                              &avail_out, &next_out, nullptr);
        // The decoder lowers avail_out by what it wrote, so the difference is the filled part. It
        // is taken before the result is examined, since the final call can deliver output too.
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
        switch (r) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                // The stream ended before the decoder did: a truncated stream.
                if (avail_in == 0 && left == 0) return std::nullopt;
                break;
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// One policy directive, such as script-src, with its sources in written order.
struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// Empty parts, as after a closing semicolon, are skipped. Order and repeated names are kept, and
// extend then changes only the first of them.
std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> out;
    while (!policy.empty()) {
        std::size_t semi = policy.find(';');
        std::string_view part = trim(policy.substr(0, semi));
        policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
        if (part.empty()) continue;
        Directive d;
        while (!part.empty()) {
            std::size_t sp = part.find(' ');
            std::string_view word = part.substr(0, sp);
            // Trimming the remainder lets several spaces in a row count as one separator.
            part = sp == std::string_view::npos ? std::string_view{} : trim(part.substr(sp + 1));
            if (d.name.empty())
                d.name = word;
            else
                d.sources.emplace_back(word);
        }
        out.push_back(std::move(d));
    }
    return out;
}

// Adds sources to a directive, creating it at the end if absent. A script-src of its own replaces
// default-src for scripts, so 'self' is put in to keep the program's own files loadable.
void extend(std::vector<Directive>& policy, std::string_view name,
            const std::vector<std::string>& added) {
    // Leaves the directive untouched when there is nothing to add. Browsers ignore 'unsafe-inline'
    // once a nonce or hash is present, so adding sources can also narrow a policy.
    if (added.empty()) return;
    auto it = std::find_if(policy.begin(), policy.end(),
                           [&](const Directive& d) { return d.name == name; });
    if (it == policy.end()) it = policy.insert(policy.end(), Directive{std::string(name), {}});
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
        it->sources.insert(it->sources.begin(), "'self'");
    it->sources.insert(it->sources.end(), added.begin(), added.end());
}

std::string nonce_source(std::uint64_t n) {
    return "'nonce-" + std::to_string(n) + "'";
}

}  // namespace

// Binary search, which relies on the records being sorted by path in byte order. The pointer leads
// into the embedded data and is null when the path is absent.
const AssetRecord* AssetTable::find(std::string_view path) const {
    auto recs = data_->records;
    auto it = std::lower_bound(recs.begin(), recs.end(), path,
                               [](const AssetRecord& r, std::string_view p) { return r.path < p; });
    if (it == recs.end() || it->path != path) return nullptr;
    return &*it;
}

// Unpacks anew on every call. An empty result means either an unknown path or a stream that could
// not be unpacked.
std::optional<std::string> AssetTable::lookup(std::string_view path) const {
    const AssetRecord* rec = find(path);
    if (!rec) return std::nullopt;
    return decompress(data_->blob.subspan(rec->offset, rec->size));
}

std::vector<std::pair<std::string_view, std::span<const unsigned char>>> AssetTable::entries()
    const {
    std::vector<std::pair<std::string_view, std::span<const unsigned char>>> out;
    out.reserve(data_->records.size());
    for (const AssetRecord& r : data_->records)
        out.emplace_back(r.path, data_->blob.subspan(r.offset, r.size));
    return out;
}

// Every page gets the hashes of all script files, and its own inline script hashes after them. The
// views point into the embedded data.
std::vector<std::string_view> AssetTable::hash_sources(std::string_view page) const {
    std::vector<std::string_view> out(data_->script_hashes.begin(), data_->script_hashes.end());
    for (const PageHashes& p : data_->pages)
        if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
    return out;
}

// Compares endings case-sensitively, so ".PNG" gets the general binary type.
std::string_view mime_type(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},     {".png", "image/png"},         {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"}, {".jpg", "image/jpeg"},        {".webp", "image/webp"},
        {".mp3", "audio/mpeg"},   {".ogg", "audio/ogg"},         {".wav", "audio/wav"},
        {".woff2", "font/woff2"}, {".json", "application/json"}, {".wasm", "application/wasm"},
        {".md", "text/markdown"}, {".txt", "text/plain"},
    };
    for (const auto& [ext, type] : kTypes)
        if (ends_with(path, ext)) return type;
    return "application/octet-stream";
}

// Hashes are inserted as they stand, so they must already be in source form. With the base
// "default-src 'self'", no hashes and the script nonce 7, the result is "default-src 'self';
// script-src 'self' 'nonce-7'", and no style-src appears.
std::string page_policy(std::string_view base, std::span<const std::string_view> script_hashes,
                        std::span<const std::uint64_t> script_nonces,
                        std::span<const std::uint64_t> style_nonces) {
    std::vector<Directive> policy = parse_policy(base);
    std::vector<std::string> scripts(script_hashes.begin(), script_hashes.end());
    for (std::uint64_t n : script_nonces) scripts.push_back(nonce_source(n));
    std::vector<std::string> styles;
    for (std::uint64_t n : style_nonces) styles.push_back(nonce_source(n));
    extend(policy, "script-src", scripts);
    extend(policy, "style-src", styles);

    std::string out;
    for (const Directive& d : policy) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const std::string& s : d.sources) out += " " + s;
    }
    return out;
}

std::optional<std::uint64_t> random_nonce() {
    std::uint64_t n = 0;
    // On failure there is no fallback number, because a guessable nonce would let injected scripts
    // run.
    if (::getentropy(&n, sizeof n) != 0) return std::nullopt;
    return n;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view base_policy,
                                       std::string_view path, const NonceSource& nonces) {
    // Done before the lookup so that the type, the ending test and the page hashes below all use
    // the real file name.
    if (path == "/") path = "/index.html";
    std::optional<std::string> body = table.lookup(path);
    if (!body) return std::nullopt;
    ServedAsset out{std::move(*body), mime_type(path), std::nullopt};
    if (!ends_with(path, ".html")) return out;

    // Each placeholder, wherever it stands, gets a number of its own.
    std::vector<std::uint64_t> script_nonces, style_nonces;
    std::string page;
    page.reserve(out.body.size());
    // A view into out.body, which must therefore stay unchanged until the loop is done; the new
    // text grows in page.
    std::string_view rest = out.body;
    for (;;) {
        std::size_t s = rest.find(kScriptNoncePlaceholder);
        std::size_t t = rest.find(kStyleNoncePlaceholder);
        // npos is the largest value, so the minimum is the nearer placeholder, or npos when
        // neither is left.
        std::size_t at = std::min(s, t);
        if (at == std::string_view::npos) break;
        std::optional<std::uint64_t> n = nonces();
        if (!n) return std::nullopt;
        bool script = at == s;
        (script ? script_nonces : style_nonces).push_back(*n);
        page.append(rest.substr(0, at));
        // Written in decimal, just as nonce_source writes it, since the browser compares the two
        // as text.
        page += std::to_string(*n);
        rest.remove_prefix(at + (script ? kScriptNoncePlaceholder : kStyleNoncePlaceholder).size());
    }
    page.append(rest);
    out.body = std::move(page);
    std::vector<std::string_view> hashes = table.hash_sources(path);
    out.policy = page_policy(base_policy, hashes, script_nonces, style_nonces);
    return out;
}

}  // namespace quendra::lib
