// The embedded asset table against the web client's build it was made from, checked with the
// real `brotli` and `openssl` tools, and the policy header of each page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "config/context.hpp"
#include "config_test_util.hpp"

namespace fs = std::filesystem;
using namespace quendra::lib;
using quendra::test::run_command;
using quendra::test::shell_quoted;
using quendra::test::slurp;
using quendra::test::TempDir;

namespace {

// Set when the tests are compiled, but the files are read when they run. If the client is rebuilt
// without embedding it again, the comparisons below see new files against old bytes and fail.
const fs::path kDist = QUENDRA_WEB_DIST;

// Every file of the client's build, as table paths.
std::set<std::string> dist_paths() {
    std::set<std::string> out;
    // The leading slash and the forward slashes of generic_string give the form of the table keys:
    // assets/a.js below kDist becomes "/assets/a.js". A missing directory makes the iterator
    // throw.
    for (const auto& e : fs::recursive_directory_iterator(kDist))
        if (e.is_regular_file()) out.insert("/" + fs::relative(e.path(), kDist).generic_string());
    return out;
}

// Gives each test the table that is built into the program. The skip in SetUp also keeps the test
// body from running, so the bodies can count on entries being there.
class EmbeddedAssets : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!table.client_present())
            GTEST_SKIP() << "built without a web client: run `make web` and rebuild";
    }
    AssetTable table;
};

// The table does no path clean-up. "/" finds nothing here although serve answers it with the index
// page, so that mapping belongs to serve and not to lookup.
TEST_F(EmbeddedAssets, LookupIsExactCaseSensitiveAndWantsTheLeadingSlash) {
    struct Case {
        std::string_view path;
        bool found;
    } cases[] = {
        {"/index.html", true},  {"/ink.html", true},   {"index.html", false},
        {"/Index.html", false}, {"/index.htm", false}, {"/index.html/", false},
        {"/", false},           {"", false},           {"//index.html", false},
    };
    for (const Case& c : cases) EXPECT_EQ(table.lookup(c.path).has_value(), c.found) << c.path;
}

// Compares three things for each entry: the file on disk, the result of lookup and the output of
// the brotli tool on the stored bytes. The tool is an independent decoder, so an error shared by
// the embedding step and lookup would still show.
TEST_F(EmbeddedAssets, EveryFileOfTheBuildRoundTripsThroughTheBrotliTool) {
    TempDir tmp;
    std::set<std::string> seen;
    for (const auto& [path, stored] : table.entries()) {
        seen.insert(std::string(path));
        // The slash has to go first: joining a path with an absolute one on the right would
        // discard kDist.
        const fs::path file = kDist / fs::path(std::string(path.substr(1)));
        const std::string want = slurp(file);
        // The stored bytes are the compressed stream, not the file.
        EXPECT_NE(std::string(stored.begin(), stored.end()), want) << path;

        auto got = table.lookup(path);
        ASSERT_TRUE(got) << path;
        EXPECT_EQ(*got, want) << path;

        const fs::path br = tmp.path() / "entry.br";
        {
            // The inner block closes the stream, so the bytes are on disk before the tool reads
            // them.
            std::ofstream out(br, std::ios::binary);
            out.write(reinterpret_cast<const char*>(stored.data()),
                      static_cast<std::streamsize>(stored.size()));
        }
        EXPECT_EQ(run_command("brotli -d -c " + shell_quoted(br)), want) << path;
    }
    // Comparing whole sets finds files that were not embedded as well as entries without a file.
    EXPECT_EQ(seen, dist_paths());
}

TEST_F(EmbeddedAssets, ScriptHashesAreOpensslDigestsOfTheFiles) {
    std::vector<std::string> want;
    for (const std::string& p : dist_paths()) {
        if (!p.ends_with(".js")) continue;
        std::string b64 = run_command("openssl dgst -sha256 -binary " +
                                      shell_quoted(kDist / p.substr(1)) + " | base64");
        while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
        want.push_back("'sha256-" + b64 + "'");
    }
    ASSERT_FALSE(want.empty());
    std::sort(want.begin(), want.end());
    // The script hashes form one list for the whole client, so a script path and an unknown path
    // get the same answer as the two pages. The comparison is against a sorted list, so the order
    // counts too.
    for (std::string_view page : {"/index.html", "/ink.html", "/assets/not-a-page.js", "/x"}) {
        std::vector<std::string_view> got = table.hash_sources(page);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), want) << page;
    }
    // 8 characters for the opening quote and "sha256-", 44 for the base64 of 32 bytes, and 1 for
    // the closing quote make 53. A failed openssl run with no output would give 9.
    for (const std::string& h : want) EXPECT_EQ(h.size(), 53u) << h;
}

TEST_F(EmbeddedAssets, PagesGetTheirPolicyAndAFreshNoncePerLoad) {
    const std::string base = content_security_policy();
    auto ctx = generate_context(table);
    ASSERT_TRUE(ctx) << ctx.error();

    std::string script_src = "script-src 'self'";
    for (std::string_view h : table.hash_sources("/index.html")) script_src += " " + std::string(h);
    // Builds the wanted header by editing the base policy as text, apart from the code under test.
    // If the base no longer contains one of the two directives, find returns npos and replace
    // throws, so the test fails instead of comparing an unedited text.
    auto expected = [&](std::string_view style_extra) {
        std::string p = base;
        p.replace(p.find("script-src 'self'"), std::string_view("script-src 'self'").size(),
                  script_src);
        // Browsers ignore 'unsafe-inline' in a directive that also has a nonce. The index page is
        // therefore expected without one, and its inline styles keep working.
        std::string style = "style-src 'self' 'unsafe-inline'";
        p.replace(p.find(style), style.size(), style + std::string(style_extra));
        return p;
    };

    auto index = ctx->serve("/index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->mime, "text/html");
    EXPECT_EQ(index->policy, expected(""));
    EXPECT_EQ(index->body, slurp(kDist / "index.html"));
    auto root = ctx->serve("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->body, index->body);
    EXPECT_EQ(root->policy, index->policy);

    // The ink page's style element carries the nonce that its policy names.
    std::set<std::string> nonces;
    // Loads the page several times, because one load could not tell a fresh nonce from a constant
    // one. The number in the body must be the one in the header of the same load, or the browser
    // would drop the style element.
    for (int load = 0; load < 3; ++load) {
        auto ink = ctx->serve("/ink.html");
        ASSERT_TRUE(ink);
        EXPECT_EQ(ink->body.find(kStyleNoncePlaceholder), std::string::npos);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(ink->body, m, std::regex("<style nonce=\"([0-9]+)\">")));
        EXPECT_EQ(ink->policy, expected(" 'nonce-" + m[1].str() + "'"));
        nonces.insert(m[1].str());
    }
    EXPECT_EQ(nonces.size(), 3u);

    // With a fixed source the whole text is known.
    auto ink =
        ctx->serve("/ink.html", [] { return std::optional<std::uint64_t>(18446744073709551615u); });
    // The number is the largest 64-bit value, so a conversion through a signed type would show up
    // as a different text.
    ASSERT_TRUE(ink);
    EXPECT_EQ(ink->policy, expected(" 'nonce-18446744073709551615'"));
    // When the source gives no number, the page is not served at all, rather than served without a
    // nonce.
    EXPECT_EQ(ctx->serve("/ink.html", [] { return std::optional<std::uint64_t>(); }), std::nullopt);

    // Everything but a page goes out without a policy.
    std::string first_script;
    // Keeps the last script in the table; which one it is does not matter here.
    for (const auto& [path, stored] : table.entries())
        if (path.ends_with(".js")) first_script = path;
    auto script = ctx->serve(first_script);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->mime, "text/javascript");
    EXPECT_EQ(script->policy, std::nullopt);
    EXPECT_EQ(ctx->serve("/missing.js"), std::nullopt);
}

// A table of hand-made streams: what a damaged entry gives.
TEST(AssetTableStreams, DamagedOrTruncatedStreamsGiveNone) {
    AssetTable real;
    if (!real.client_present()) GTEST_SKIP() << "built without a web client";
    // The largest entry, so that decoding takes many 4096-byte steps.
    auto entries = real.entries();
    auto big = *std::max_element(entries.begin(), entries.end(), [](auto& a, auto& b) {
        return a.second.size() < b.second.size();
    });
    // Fails rather than skips: with a small entry the cases below would still pass but would no
    // longer cover decoding in several steps.
    if (big.second.size() <= 4096u) GTEST_FAIL() << "no entry above one decoder step";
    const std::string want = *real.lookup(big.first);

    std::vector<unsigned char> blob(big.second.begin(), big.second.end());
    const std::size_t n = blob.size();
    std::vector<unsigned char> damaged = blob;
    // Changes two neighbouring bytes in the middle and keeps the length, so the stream begins
    // intact and goes wrong part of the way through.
    damaged[n / 2] ^= 0xff;
    damaged[n / 2 + 1] ^= 0x5a;
    blob.insert(blob.end(), damaged.begin(), damaged.end());

    // Path, offset and length. The blob holds the good stream at 0 and the damaged copy at n, so
    // the first two records share their bytes and differ by the one that is cut off.
    const AssetRecord records[] = {
        {"/a-whole", 0, n},
        {"/b-truncated", 0, n - 1},
        {"/c-damaged", n, n},
        {"/d-empty", 0, 0},
    };
    AssetData data{records, blob, {}, {}, true};
    AssetTable t(data);
    auto whole = t.lookup("/a-whole");
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, want);
    EXPECT_EQ(t.lookup("/b-truncated"), std::nullopt);
    // Brotli streams have no checksum, so changed bytes can still decode to something. The test
    // therefore accepts either no result or a different text.
    auto damaged_out = t.lookup("/c-damaged");
    EXPECT_TRUE(!damaged_out || *damaged_out != want);  // a decoder error, or caught by length
    // A stream of no bytes is incomplete and gives none, not an empty file.
    EXPECT_EQ(t.lookup("/d-empty"), std::nullopt);
}

// Hashes come before nonces, and 'self' goes to the front of a directive that lacks it:
// "script-src https:" with nonce 7 becomes "script-src 'self' https: 'nonce-7'". A directive that
// is missing is added at the end and takes nothing over from default-src. Where there is nothing
// to add, the sources stay as they are, without a new 'self', and just the spacing and the last
// semicolon are tidied.
TEST(PagePolicy, AdditionsGoToTheirDirectiveWithSelf) {
    const std::string_view h[] = {"'sha256-a'", "'sha256-b'"};
    const std::uint64_t one[] = {7};
    struct Case {
        std::string_view base;
        std::span<const std::string_view> hashes;
        std::span<const std::uint64_t> scripts, styles;
        std::string_view want;
    } cases[] = {
        {"default-src 'self'; script-src 'self'",
         h,
         {},
         {},
         "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'"},
        {"script-src https:", {}, one, {}, "script-src 'self' https: 'nonce-7'"},
        {"default-src 'none'", {}, {}, one, "default-src 'none'; style-src 'self' 'nonce-7'"},
        {"default-src 'none';  style-src 'unsafe-inline' ;",
         {},
         {},
         {},
         "default-src 'none'; style-src 'unsafe-inline'"},
        {"style-src 'self' 'unsafe-inline'", h, one, one,
         "style-src 'self' 'unsafe-inline' 'nonce-7'; script-src 'self' 'sha256-a' 'sha256-b' "
         "'nonce-7'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(page_policy(c.base, c.hashes, c.scripts, c.styles), c.want) << c.base;
}

// The extension is compared with its case, so "/x.JS" gets the same fallback type as a path
// without an extension.
TEST(PagePolicy, ContentTypesByExtension) {
    struct Case {
        std::string_view path, type;
    } cases[] = {
        {"/index.html", "text/html"},
        {"/assets/main-x.js", "text/javascript"},
        {"/assets/s.css", "text/css"},
        {"/logo.png", "image/png"},
        {"/icon.svg", "image/svg+xml"},
        {"/sounds/bell.mp3", "audio/mpeg"},
        {"/sounds/CREDITS.md", "text/markdown"},
        {"/blob", "application/octet-stream"},
        {"/x.JS", "application/octet-stream"},
    };
    for (const Case& c : cases) EXPECT_EQ(mime_type(c.path), c.type) << c.path;
}

}  // namespace

namespace {

// The generator itself, on a small client of the test's own.
TEST(EmbedTool, PathsStreamsAndInlineScriptHashes) {
    TempDir tmp;
    const fs::path dist = tmp.path() / "dist";
    fs::create_directories(dist / "sub");
    const std::string inline_js = "console.log('inline')";
    // The page has one script with a src and one inline script in capital letters. Just the second
    // may give a page hash, and it has to be found whatever the case of its tag. Each unnamed
    // stream closes at the end of its statement, so the files are complete before the tool runs.
    std::ofstream(dist / "index.html")
        << "<!doctype html><script type=\"module\" src=\"/a.js\"></script>\n<SCRIPT>" << inline_js
        << "</SCRIPT>\n";
    std::ofstream(dist / "a.js") << "export const a = 1;\n";
    std::ofstream(dist / "sub" / "x.txt") << std::string(10000, 'x');
    const fs::path cpp = tmp.path() / "out.cpp", bin = tmp.path() / "out.bin";
    run_command(std::string(QUENDRA_EMBED_TOOL) + " " + shell_quoted(dist) + " " +
                shell_quoted(cpp) + " " + shell_quoted(bin));
    const std::string code = slurp(cpp);

    // Hashes exactly the bytes given. The text for a.js therefore includes its final newline,
    // while the inline text stops right before the closing tag.
    auto hash_of = [&](const std::string& text) {
        const fs::path f = tmp.path() / "hashed";
        std::ofstream(f, std::ios::binary) << text;
        std::string b64 =
            run_command("openssl dgst -sha256 -binary " + shell_quoted(f) + " | base64");
        b64.pop_back();
        return "'sha256-" + b64 + "'";
    };
    // The script asset's hash in the global list, the inline script's in the page's list.
    const std::string global = hash_of("export const a = 1;\n");
    const std::string page = hash_of(inline_js);
    std::smatch m;
    // The pattern allows a single string between the braces, so it also fails if the inline hash
    // slips into the global list.
    ASSERT_TRUE(
        std::regex_search(code, m, std::regex(R"(script_hashes\[\] = \{\s*\"([^\"]+)\",\s*\};)")))
        << code;
    EXPECT_EQ(m[1].str(), global);
    // The array ends with an empty string that the count of 1 in the next check leaves out.
    EXPECT_NE(code.find("page_hashes_0[] = {\"" + page + "\", \"\"}"), std::string::npos) << code;
    EXPECT_NE(code.find("{\"/index.html\", {page_hashes_0, 1}}"), std::string::npos) << code;
    EXPECT_NE(code.find("    true,\n"), std::string::npos);

    // Sorted paths, each slice of the blob one stream that the brotli tool decodes.
    std::regex rec(R"(\{\"(/[^\"]+)\", (\d+), (\d+)\})");
    std::vector<std::string> paths;
    const std::string blob = slurp(bin);
    // The iterator refers to both code and rec, so they have to outlive the loop.
    for (auto it = std::sregex_iterator(code.begin(), code.end(), rec);
         it != std::sregex_iterator(); ++it) {
        paths.push_back((*it)[1]);
        const fs::path slice = tmp.path() / "slice.br";
        std::ofstream(slice, std::ios::binary)
            << blob.substr(std::stoul((*it)[2]), std::stoul((*it)[3]));
        EXPECT_EQ(run_command("brotli -d -c " + shell_quoted(slice)),
                  slurp(dist / (*it)[1].str().substr(1)))
            << (*it)[1];
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/a.js", "/index.html", "/sub/x.txt"}));

    // Without a built client the table is empty and says so.
    run_command(std::string(QUENDRA_EMBED_TOOL) + " " + shell_quoted(tmp.path() / "none") + " " +
                shell_quoted(cpp) + " " + shell_quoted(bin) + " 2>/dev/null");
    // The second run writes to the same file, so this reads new output. The table still has its
    // usual form with a count of 0, and the flag that was true above is now false.
    const std::string empty = slurp(cpp);
    EXPECT_NE(empty.find("{records, 0}"), std::string::npos) << empty;
    EXPECT_NE(empty.find("    false,\n"), std::string::npos) << empty;
}

}  // namespace
