// Build-time tool: turns the web client's production build into the program's asset table.
//
//   quendra_embed_assets <dist folder> <out.cpp> <out.bin>
//
// Every file under the folder becomes one Brotli stream in out.bin; out.cpp pulls that blob in
// with .incbin and holds the sorted path table, the SHA-256 hash source of every ".js" file and
// the hash sources of each page's inline scripts. A missing folder gives an empty table (a
// build without the web client), marked so that the tests can tell.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Asset {
    std::string path;  // "/assets/x.js"
    std::string bytes;
    std::string compressed;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::cerr << "quendra_embed_assets: cannot read " << p << "\n";
        std::exit(1);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& in) {
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    if (size == 0) size = in.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        std::cerr << "quendra_embed_assets: Brotli compression failed\n";
        std::exit(1);
    }
    out.resize(size);
    return out;
}

std::string sha256(std::string_view bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return {reinterpret_cast<const char*>(d), sizeof d};
}

// The policy's hash source: 'sha256-<padded base64>'.
std::string hash_source(std::string_view bytes) {
    std::string digest = sha256(bytes);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(digest.data()),
                            static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), n) + "'";
}

std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// Hash sources of the inline <script> elements of a page (those without a src attribute).
std::vector<std::string> inline_script_hashes(const std::string& html) {
    std::vector<std::string> out;
    const std::string low = lower(html);
    std::size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        std::size_t tag_end = low.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::string_view tag(low.data() + pos, tag_end - pos);
        std::size_t close = low.find("</script", tag_end);
        if (close == std::string::npos) break;
        bool external = tag.find(" src=") != std::string_view::npos ||
                        tag.find("\tsrc=") != std::string_view::npos ||
                        tag.find("\nsrc=") != std::string_view::npos;
        if (!external) out.push_back(hash_source(html.substr(tag_end + 1, close - tag_end - 1)));
        pos = close;
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A C++ string literal for any text (paths and hash sources are ASCII, but be safe).
std::string literal(std::string_view s) {
    std::string r = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            r += '\\';
            r += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            r += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            r += buf;
        }
    }
    return r + "\"";
}

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string r;
    for (unsigned char c : bytes) {
        r += digits[c >> 4];
        r += digits[c & 15];
    }
    return r;
}

void write_file(const fs::path& p, const std::string& text) {
    fs::path tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            std::cerr << "quendra_embed_assets: cannot write " << tmp << "\n";
            std::exit(1);
        }
    }
    fs::rename(tmp, p);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: quendra_embed_assets <dist folder> <out.cpp> <out.bin>\n";
        return 2;
    }
    const fs::path dist = argv[1];
    const fs::path out_cpp = argv[2];
    const fs::path out_bin = fs::absolute(argv[3]);

    std::vector<Asset> assets;
    const bool present = fs::is_regular_file(dist / "index.html");
    if (present) {
        for (const auto& e : fs::recursive_directory_iterator(dist)) {
            if (!e.is_regular_file()) continue;
            std::string rel = fs::relative(e.path(), dist).generic_string();
            assets.push_back({"/" + rel, read_file(e.path()), {}});
        }
    } else {
        std::cerr << "quendra_embed_assets: " << dist
                  << " has no index.html; the program is built without the web client\n";
    }
    std::sort(assets.begin(), assets.end(),
              [](const Asset& a, const Asset& b) { return a.path < b.path; });

    // Highest quality: this runs only when the client changes. A few threads share the files;
    // each encoder at this quality needs several times its file's size in memory.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < assets.size();)
            assets[i].compressed = compress(assets[i].bytes);
    };
    std::vector<std::thread> workers;
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < n; ++i) workers.emplace_back(work);
    for (std::thread& t : workers) t.join();

    std::string blob;
    std::vector<std::string> script_hashes;
    for (const Asset& a : assets) {
        blob += a.compressed;
        if (ends_with(a.path, ".js")) script_hashes.push_back(hash_source(a.bytes));
    }
    std::sort(script_hashes.begin(), script_hashes.end());

    std::ostringstream cpp;
    cpp << "// Generated from the web client's build by quendra_embed_assets; do not edit.\n"
        << "// Blob SHA-256 " << hex(sha256(blob)) << " (a new blob changes this file, so no\n"
        << "// compiler cache can hand out an object with an old one).\n"
        << "#include \"config/asset_data.hpp\"\n\n"
        << "asm(\".section .rodata\\n\"\n"
        << "    \".balign 16\\n\"\n"
        << "    \"quendra_embedded_asset_blob:\\n\"\n"
        << "    \".incbin \\\"" << out_bin.generic_string() << "\\\"\\n\"\n"
        << "    \".byte 0\\n\"\n"
        << "    \".previous\\n\");\n"
        << "extern \"C\" const unsigned char quendra_embedded_asset_blob[];\n\n"
        << "namespace quendra::lib::embedded {\nnamespace {\n\n"
        << "const AssetRecord records[] = {\n";
    std::size_t offset = 0;
    for (const Asset& a : assets) {
        cpp << "    {" << literal(a.path) << ", " << offset << ", " << a.compressed.size()
            << "},\n";
        offset += a.compressed.size();
    }
    if (assets.empty()) cpp << "    {\"\", 0, 0},\n";
    cpp << "};\n\nconst std::string_view script_hashes[] = {\n";
    for (const auto& h : script_hashes) cpp << "    " << literal(h) << ",\n";
    if (script_hashes.empty()) cpp << "    \"\",\n";
    cpp << "};\n\n";

    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    for (const Asset& a : assets)
        if (ends_with(a.path, ".html")) pages.emplace_back(a.path, inline_script_hashes(a.bytes));
    for (std::size_t i = 0; i < pages.size(); ++i) {
        cpp << "const std::string_view page_hashes_" << i << "[] = {";
        for (const auto& h : pages[i].second) cpp << literal(h) << ", ";
        cpp << "\"\"};\n";
    }
    cpp << "const PageHashes pages[] = {\n";
    for (std::size_t i = 0; i < pages.size(); ++i)
        cpp << "    {" << literal(pages[i].first) << ", {page_hashes_" << i << ", "
            << pages[i].second.size() << "}},\n";
    if (pages.empty()) cpp << "    {\"\", {}},\n";
    cpp << "};\n\n}  // namespace\n\n"
        << "const AssetData data{\n"
        << "    {records, " << assets.size() << "},\n"
        << "    {quendra_embedded_asset_blob, " << blob.size() << "},\n"
        << "    {script_hashes, " << script_hashes.size() << "},\n"
        << "    {pages, " << pages.size() << "},\n"
        << "    " << (present ? "true" : "false") << ",\n"
        << "};\n\n}  // namespace quendra::lib::embedded\n";

    write_file(out_bin, blob);
    write_file(out_cpp, cpp.str());
    return 0;
}
