// Addresses, fingerprints, the client cache, request targets, error forms and classification,
// text decoding, part paths and the progress event rules, without any network.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

#include "client.hpp"
#include "error.hpp"
#include "http.hpp"
#include "net_test_util.hpp"
#include "transfer.hpp"
#include "ws.hpp"

namespace kestrum::net {
namespace {

// One row serves two tests: the client's own result is compared with base_url and tls, and Node's
// reading of the URL with node_href. tls is not looked at in rows that expect a refusal.
struct AddressCase {
    std::string address;
    std::string base_url;  // empty: bad_url
    bool tls = true;
    bool by_rule = false;        // refused by our own rule, not by the URL parse: not cross-checked
    std::string node_href = {};  // Node's canonical form where it differs from base_url + "/"
};

// Without a scheme the result is https, without a port it is 7878, and a path after the host is
// dropped. Several colons without brackets are read as one IPv6 host, so "fe80::1:9000" gets port
// 7878 and not 9000; only the bracketed "[::1]:9000" carries a port. The base URL keeps numbers as
// written, such as port 0009000 or host 127.1, while the range is still checked: 0000065536 is
// refused.
const std::vector<AddressCase> kAddresses = {
    {"myserver", "https://myserver:7878"},
    {"192.168.1.20", "https://192.168.1.20:7878"},
    {"192.168.1.20:9000", "https://192.168.1.20:9000"},
    {"http://10.0.0.5:8080/", "http://10.0.0.5:8080", false},
    {"quendra://myserver/some/path", "https://myserver:7878"},
    {"ombrisa://myserver:9000", "https://myserver:9000"},
    {"::1", "https://[::1]:7878"},
    {"[::1]", "https://[::1]:7878"},
    {"[::1]:9000", "https://[::1]:9000"},
    {"fe80::1:9000", "https://[fe80::1:9000]:7878"},
    {" \t myserver:7878//\u00A0 \n", "https://myserver:7878"},
    // Schemes are case-sensitive: "HTTPS:" is then a host with an empty port, which is refused.
    {"HTTPS://myserver", "", true, true},
    {"https://myserver", "https://myserver:7878"},
    {"my server", ""},
    {"  my server ", ""},
    {"", ""},
    {"   ", ""},
    {"/", ""},
    {"https:///x", ""},
    {"myserver:99999", ""},
    {"myserver:abc", ""},
    {"myserver:0009000", "https://myserver:0009000", true, false, "https://myserver:9000/"},
    {"myserver:0000065536", ""},
    {"[::1", ""},
    {"https://user@host", "", true, true},
    {"host?x=1", "", true, true},
    {"host#frag", "", true, true},
    {"ho^st", ""},
    // A host that ends in a number is an IPv4 address in one of its written forms, or no host.
    {"127.1", "https://127.1:7878", true, false, "https://127.0.0.1:7878/"},
    {"0x7f.0.0.1:9000", "https://0x7f.0.0.1:9000", true, false, "https://127.0.0.1:9000/"},
    {"010.0.0.1", "https://010.0.0.1:7878", true, false, "https://8.0.0.1:7878/"},
    {"4294967295", "https://4294967295:7878", true, false, "https://255.255.255.255:7878/"},
    {"1.2.3.4.", "https://1.2.3.4.:7878", true, false, "https://1.2.3.4:7878/"},
    {"server.example", "https://server.example:7878"},
    {"1.2.3.0xg", "https://1.2.3.0xg:7878"},
    {"10.0.0.300", ""},
    {"1.2.3.4.5", ""},
    {"192.168.1.08:9000", ""},
    {"4294967296", ""},
    {"myserver.123", ""},
    {"myserver.0x1f", ""},
};

TEST(Address, NormalisesToTheBaseUrlOrRefuses) {
    for (const auto& c : kAddresses) {
        NetState state;
        auto client = get_client(state, c.address, std::nullopt);
        if (c.base_url.empty()) {
            ASSERT_FALSE(client) << c.address;
            EXPECT_EQ(client.error(), NetError::bad_url(c.address)) << c.address;
            // A refused address must not leave an entry behind in the cache.
            EXPECT_TRUE(state.clients.empty());
        } else {
            ASSERT_TRUE(client) << c.address;
            EXPECT_EQ(client->base_url, c.base_url) << c.address;
            EXPECT_EQ(client->tls, c.tls) << c.address;
            // The TLS config exists exactly when the address uses TLS; a plain http client has a
            // null pointer.
            EXPECT_EQ(client->tls_config != nullptr, c.tls);
        }
    }
    // A host written as a number is connected to as the address it stands for.
    const std::pair<std::string, std::string> hosts[] = {
        {"127.1", "127.0.0.1"},    {"0x7F.0.0.1:9000", "127.0.0.1"},
        {"010.0.0.1", "8.0.0.1"},  {"1.2.3.4.", "1.2.3.4"},
        {"[::1]:9000", "::1"},     {"myserver", "myserver"},
        {"1.2.3.0xg", "1.2.3.0xg"}};
    for (const auto& [address, host] : hosts) {
        NetState state;
        auto client = get_client(state, address, std::nullopt);
        ASSERT_TRUE(client) << address;
        EXPECT_EQ(client->host, host) << address;
    }
}

// The base URLs formed from the table parse (or fail) as Node's WHATWG URL parser says.
TEST(Address, BaseUrlValidityAgreesWithNodeUrl) {
    std::vector<std::string> urls, hrefs;
    for (const auto& c : kAddresses) {
        auto n = normalize_address(c.address);
        // Rows that our own rules refuse are left out because Node may well accept them. A row
        // such as "my server" can still reach Node, which then has to reject it too.
        if (!n || c.by_rule) continue;
        urls.push_back((n->tls ? "https://" : "http://") + n->host_port);
        // Pushed for every URL so that both lists share their indexes. For a URL that Node rejects
        // the entry is a filler that is never compared.
        hrefs.push_back(c.node_href.empty() ? urls.back() + "/" : c.node_href);
    }
    // Prints exactly one line for each argument, the canonical URL or ERR, so output line i
    // belongs to urls[i].
    std::string cmd =
        "node -e 'for (const u of process.argv.slice(1)) { try { console.log(new URL(u).href) } "
        "catch { console.log(\"ERR\") } }'";
    // The single quotes keep spaces and characters such as ^ from the shell, so a table row that
    // gets here must not contain a single quote itself.
    for (const auto& u : urls) cmd += " '" + u + "'";
    int status = -1;
    const std::string out = test::sh(cmd, &status);
    ASSERT_EQ(status, 0) << "node is needed for this test";
    std::istringstream lines(out);
    for (std::size_t i = 0; i < urls.size(); ++i) {
        const std::string& u = urls[i];
        std::string href;
        // If Node printed too few lines, href stays empty. That is not "ERR", so the row counts as
        // accepted and the comparison with the expected URL fails.
        std::getline(lines, href);
        const bool node_ok = href != "ERR";
        EXPECT_EQ(valid_base_url(u), node_ok) << u << " node: " << href;
        if (node_ok) {
            EXPECT_EQ(href, hrefs[i]);
        }
    }
}

// Only hex digits survive, in upper case: "ab:cd:ef:01" gives "ABCDEF01" and "zz12" gives "12".
// Text without a single hex digit is the same as no pin at all, not an empty pin.
TEST(Address, FingerprintNormalisation) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt}, {"", std::nullopt},     {"::: - ::", std::nullopt},
        {"ab:cd:ef:01", "ABCDEF01"},  {"AB CD-ef", "ABCDEF"}, {"zz12", "12"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(normalize_fingerprint(in), out) << in.value_or("<none>");
    }
}

TEST(ClientCache, KeysAreRawPairsAndSharedCopies) {
    NetState state;
    auto a = get_client(state, "myserver", std::nullopt);
    auto b = get_client(state, "myserver", "");
    auto c = get_client(state, "myserver:7878", std::nullopt);
    auto d = get_client(state, "myserver", "ab:cd");
    auto e = get_client(state, "myserver", "ABCD");
    ASSERT_TRUE(a && b && c && d && e);
    EXPECT_EQ(a->tls_config, b->tls_config);  // absent and empty share an entry
    // Compares the pointers: two clients from the same cache entry share one TLS config.
    // "myserver" and "myserver:7878" lead to the same base URL but are separate keys, because the
    // address is used as written.
    EXPECT_NE(a->tls_config, c->tls_config);
    EXPECT_EQ(a->base_url, c->base_url);
    // The pin is part of the key before it is normalised, so "ab:cd" and "ABCD" have separate
    // entries although both end up as the pin ABCD.
    EXPECT_NE(d->tls_config, e->tls_config);
    EXPECT_EQ(d->pin, e->pin);
    // Five calls, four entries, since only a and b share one.
    EXPECT_EQ(state.clients.size(), 4u);
    // Asking for a client makes no TLS handshake, so no certificate has been seen yet.
    EXPECT_EQ(last_seen(*a->seen), std::nullopt);
}

// Texts may hold NUL: a pair never takes the entry of another pair that reads alike.
TEST(ClientCache, PairsWithNulCharactersKeepTheirOwnEntries) {
    using namespace std::string_literals;
    NetState state;
    // Joined with a NUL between address and pin, both pairs would give the same text, "myserver/",
    // NUL, "ab", NUL, "CD", and the second call would get a client with the wrong pin. The s
    // suffix is needed because a plain C string would end at the first NUL.
    auto first = get_client(state, "myserver/\0ab"s, "CD"s);
    auto second = get_client(state, "myserver/"s, "ab\0CD"s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->pin, "CD");
    EXPECT_EQ(second->pin, "ABCD");
    EXPECT_EQ(state.clients.size(), 2u);
}

TEST(ClientCache, MoreThan64EntriesAreClearedOnANewKey) {
    NetState state;
    // When h64 arrives the cache holds 64 entries, which is not yet more than 64, so it is added
    // as the 65th and nothing is cleared.
    for (int i = 0; i < 65; ++i) ASSERT_TRUE(get_client(state, "h" + std::to_string(i), {}));
    EXPECT_EQ(state.clients.size(), 65u);
    ASSERT_TRUE(get_client(state, "h3", {}));  // present: nothing changes
    EXPECT_EQ(state.clients.size(), 65u);
    // Now 65 entries are present and the key is new: the whole cache is emptied first and then
    // holds this client alone.
    ASSERT_TRUE(get_client(state, "new", {}));
    EXPECT_EQ(state.clients.size(), 1u);
}

TEST(Request, TargetsStayOnTheBaseOrigin) {
    NetState state;
    auto client = get_client(state, "127.0.0.1:9000", {});
    ASSERT_TRUE(client);
    struct Case {
        std::string path, target;  // empty target: the error below
        // Rows with a target never read this; the default only spares them from naming an error.
        NetError error = NetError::bad_url("");
    };
    // Expected where base and path together do not parse as a URL.
    const NetError builder = NetError::connect("builder error");
    const std::vector<Case> cases = {
        {"/api/v1/info", "/api/v1/info"},
        {"/a b?x=1 2", "/a%20b?x=1%202"},
        {"/files/%C3%A4?name=%20", "/files/%C3%A4?name=%20"},
        {"/x#frag", "/x"},
        {"/\xC3\xA4", "/%C3%A4"},
        // Kept by a WHATWG URL but not valid in a request target: sent encoded, not refused.
        {"/find?q=a|b^c[1]{2}`", "/find?q=a%7Cb%5Ec%5B1%5D%7B2%7D%60"},
        {"/x[1]|y^", "/x%5B1%5D%7Cy%5E"},
        {"/a\\b?c\\d", "/a/b?c%5Cd"},
        {"/100%?p=5%&q=%4", "/100%25?p=5%25&q=%254"},
        // Joined without a "/": an empty path, a query or a fragment keep the base's root.
        {"", "/"},
        {"?x=1", "/?x=1"},
        {"#frag", "/"},
        {"\\x", "/x"},
        // Text that runs into the port makes no URL.
        {"evil.example/x", "", builder},
        {":80/x", "", builder},
        {"0", "", builder},
        // A URL of another origin is never asked for.
        {"@evil.example/x", "", NetError::bad_url("@evil.example/x")},
    };
    for (const auto& c : cases) {
        auto t = build_target(*client, c.path);
        if (c.target.empty()) {
            ASSERT_FALSE(t) << c.path;
            EXPECT_EQ(t.error(), c.error) << c.path;
        } else {
            ASSERT_TRUE(t) << c.path;
            EXPECT_EQ(t->target, c.target);
            // The URL has to be the base origin plus the same encoded target, so the text used for
            // messages and the request line cannot drift apart.
            EXPECT_EQ(t->url, "https://127.0.0.1:9000" + c.target);
        }
    }
}

TEST(Request, MethodsAndHeaderValues) {
    // Any HTTP token is a valid method, not just the registered ones, and case does not matter
    // here.
    for (std::string m : {"GET", "get", "PATCH", "X-CUSTOM!", "a`b|c~"})
        EXPECT_TRUE(valid_method(m));
    // A space or a line break would end the method early and change the request line, so these
    // must be refused before anything is sent.
    for (std::string m : {"", "GE T", "G\r\nET", "GET/", "(GET)", "\xC3\xA4"}) {
        EXPECT_FALSE(valid_method(m)) << m;
    }
    EXPECT_TRUE(valid_header_value(""));
    EXPECT_TRUE(valid_header_value("abc\tdef"));
    // A line break inside a value would begin a second header. Tab is the one control character
    // accepted here, and DEL is refused like the others.
    EXPECT_FALSE(valid_header_value("abc\r\nx: y"));
    EXPECT_FALSE(valid_header_value("abc\x7F"));
}

// The text is compared as a whole, so the member order counts, and so does leaving out members
// that do not belong to the kind: a timeout has no message.
TEST(NetErrorJson, MembersSortedStatusANumber) {
    const std::vector<std::pair<NetError, std::string>> cases = {
        {NetError::untrusted("AB"), R"({"fingerprint":"AB","kind":"untrusted"})"},
        {NetError::mismatch("E", "A"), R"({"actual":"A","expected":"E","kind":"mismatch"})"},
        {NetError::bad_url("x y"), R"({"kind":"bad_url","message":"x y"})"},
        {NetError::connect("nope"), R"({"kind":"connect","message":"nope"})"},
        {NetError::timeout(), R"({"kind":"timeout"})"},
        {NetError::status_error(404), R"({"kind":"status","status":404})"},
    };
    for (const auto& [e, json] : cases) EXPECT_EQ(to_json(e), json);
}

TEST(Classify, FromStructuredCauses) {
    NetState state;
    // Nothing is connected here. The client supplies the pin, whose normalised form AABB appears
    // as the expected value in the mismatch.
    auto client = get_client(state, "127.0.0.1:1", "aa:bb");
    ASSERT_TRUE(client);
    const std::string url = "https://127.0.0.1:1/x";
    // Builds a failure that has both a certificate verdict and an error code, to show which of
    // them wins.
    auto with_verdict = [&](Verdict::Kind k, boost::system::error_code ec) {
        Failure f = Failure::at(Failure::Stage::Send, url, ec);
        f.verdict = {k, "FP"};
        return f;
    };
    Failure deadline = Failure::at(Failure::Stage::Body, url);
    // The flag alone marks the time limit; there is no error code to go by.
    deadline.deadline = true;
    // The verdict comes first: a mismatch stays a mismatch even with connection_refused beside it,
    // and untrusted wins over a timeout. Without a verdict, either timeout code or the deadline
    // flag gives the timeout error. Of the remaining codes, a refused connection gets its own
    // prefix, whereas a reset shows only the general text for its stage.
    const std::vector<std::pair<Failure, NetError>> cases = {
        {with_verdict(Verdict::Kind::Mismatch, boost::asio::error::connection_refused),
         NetError::mismatch("AABB", "FP")},
        {with_verdict(Verdict::Kind::Untrusted, boost::beast::error::timeout),
         NetError::untrusted("FP")},
        {Failure::at(Failure::Stage::Send, url, boost::asio::error::connection_refused),
         NetError::connect("connection refused: error sending request for url (" + url + ")")},
        {Failure::at(Failure::Stage::Send, url, boost::asio::error::timed_out),
         NetError::timeout()},
        {Failure::at(Failure::Stage::Send, url, boost::beast::error::timeout), NetError::timeout()},
        {deadline, NetError::timeout()},
        {Failure::at(Failure::Stage::Body, url, boost::asio::error::connection_reset),
         NetError::connect("request or response body error for url (" + url + ")")},
        {Failure::at(Failure::Stage::Build), NetError::connect("builder error")},
        {Failure::at(Failure::Stage::TooLarge, url), NetError::connect("response too large")},
    };
    for (const auto& [f, e] : cases) EXPECT_EQ(classify_error(*client, f), e) << to_json(e);
}

TEST(Classify, ShortDescriptionCutAt300BytesOnACharacterBoundary) {
    NetState state;
    auto client = get_client(state, "h", {});
    ASSERT_TRUE(client);
    // Open failures bring their own text, which makes them suited to testing the cut on any input.
    auto open_failure = [](std::string text) {
        Failure f = Failure::at(Failure::Stage::Open);
        f.text = std::move(text);
        return f;
    };
    const std::string a300(300, 'a');
    EXPECT_EQ(classify_error(*client, open_failure(a300)).message, a300);
    EXPECT_EQ(classify_error(*client, open_failure(a300 + "b")).message, a300);
    // "ä" across bytes 299 and 300 is left out whole.
    const std::string cut = std::string(299, 'a') + "\xC3\xA4";
    // The text has 301 bytes. A plain cut at 300 would leave the first byte of the character alone
    // and make the message invalid UTF-8, so it ends at 299.
    EXPECT_EQ(classify_error(*client, open_failure(cut)).message, std::string(299, 'a'));
    Failure refused = open_failure(a300 + "x");
    refused.ec = boost::asio::error::connection_refused;
    // The limit applies to the description before the prefix is added, so the whole message may be
    // longer than 300 bytes.
    EXPECT_EQ(classify_error(*client, refused).message, "connection refused: " + a300);
}

TEST(Text, LossyDecodingOneReplacementPerMaximalSubpart) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    // E2 82 is the proper start of a character that was cut short, so it is replaced as one unit.
    // C0 can never start a character, and ED and F4 do not allow the second byte that follows them
    // here, so each of those bytes is replaced by itself. Literals are split where a letter such
    // as b follows, since \xFFb would be read as one longer hex escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"\xC3\xA4", "\xC3\xA4"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x82", r},  // truncated 3-byte sequence: one
        {"\xE2\x82"
         "A",
         r + "A"},
        {"\xF0\x9F\x98", r},                  // truncated 4-byte: one
        {"\xC0\xAF", r + r},                  // overlong lead: each byte
        {"\xED\xA0\x80", r + r + r},          // surrogate: each byte
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\x80\x80", r + r},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_lossy(in), out);
}

TEST(Transfer, PartPaths) {
    // The last extension is replaced, so "archive.tar.gz" becomes "archive.tar.part". A leading
    // dot does not start an extension, so ".profile" gets .part appended. Paths without a file
    // name, "/" and "/tmp/..", come back unchanged, and a destination that already ends in .part
    // is its own part path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/Users/a/Downloads/report.pdf", "/Users/a/Downloads/report.part"},
        {"/tmp/archive.tar.gz", "/tmp/archive.tar.part"},
        {"/tmp/notes", "/tmp/notes.part"},
        {"/tmp/.profile", "/tmp/.profile.part"},
        {"/tmp/folder/", "/tmp/folder.part"},
        {"/tmp/file.part", "/tmp/file.part"},
        {"/", "/"},
        {"/tmp/..", "/tmp/.."},
    };
    for (const auto& [dest, part] : cases) EXPECT_EQ(part_path(dest), part) << dest;
}

TEST(Transfer, ProgressPayloadJson) {
    EXPECT_EQ(to_json(ProgressPayload{"d1", 5, 10}), R"({"id":"d1","done":5,"total":10})");
    // An unknown total is written as null and not left out, so the member is always there to read.
    EXPECT_EQ(to_json(ProgressPayload{"", 5, std::nullopt}), R"({"id":"","done":5,"total":null})");
}

// Feeds chunk reports of `sizes` and returns the (done) of each emitted event.
std::vector<std::uint64_t> download_events(const std::vector<std::uint64_t>& sizes,
                                           std::optional<std::uint64_t> total) {
    std::vector<std::uint64_t> seen;
    DownloadEvents ev("x", [&](const ProgressPayload& p) {
        EXPECT_EQ(p.total, total);
        seen.push_back(p.done);
    });
    std::uint64_t done = 0;
    // on_chunk expects the bytes received so far, not the size of the chunk, so the running sum is
    // passed.
    for (auto s : sizes) ev.on_chunk(done += s, total);
    return seen;
}

TEST(Transfer, DownloadEventRule) {
    // 25 chunks of 4096 bytes are too few for an event on the way. The one event comes from done
    // reaching the total, so without a known total there is none.
    const std::vector<std::uint64_t> k100(25, 4096);  // 100 KiB
    EXPECT_EQ(download_events(k100, 102400), (std::vector<std::uint64_t>{102400}));
    EXPECT_TRUE(download_events(k100, std::nullopt).empty());
    // With 65536-byte chunks, four chunks (262144) give no event and the fifth (327680) does;
    // counting then starts again, which gives 655360 and 983040. The last chunk is only one
    // further on and is reported because it completes the total. Without a total that final event
    // is missing.
    const std::vector<std::uint64_t> m1(16, 65536);  // 1 MiB
    EXPECT_EQ(download_events(m1, 1048576),
              (std::vector<std::uint64_t>{327680, 655360, 983040, 1048576}));
    EXPECT_EQ(download_events(m1, std::nullopt),
              (std::vector<std::uint64_t>{327680, 655360, 983040}));
}

std::vector<std::uint64_t> upload_percents(std::uint64_t total) {
    std::vector<std::uint64_t> percents;
    UploadEvents ev("u", [&](const ProgressPayload& p) {
        EXPECT_EQ(p.total, total);
        // An empty upload counts as complete, which also avoids dividing by zero.
        percents.push_back(total == 0 ? 100 : p.done * 100 / total);
    });
    std::uint64_t done = 0;
    // The body has to run once even for a total of 0, so that an empty upload is reported too.
    do {
        // The last chunk is whatever remains: 200000 bytes go as three full chunks and one of
        // 3392.
        done += std::min<std::uint64_t>(kUploadChunk, total - done);
        ev.on_chunk(done, total);
    } while (done < total);
    return percents;
}

TEST(Transfer, UploadEventRule) {
    EXPECT_EQ(upload_percents(10), (std::vector<std::uint64_t>{100}));
    EXPECT_EQ(upload_percents(65536), (std::vector<std::uint64_t>{100}));
    // 65536 of 65537 bytes is 99.998 percent, and integer division rounds it down to 99. So 100 is
    // reached only when all bytes are done.
    EXPECT_EQ(upload_percents(65537), (std::vector<std::uint64_t>{99, 100}));
    EXPECT_EQ(upload_percents(200000), (std::vector<std::uint64_t>{32, 65, 98, 100}));
    EXPECT_EQ(upload_percents(0), (std::vector<std::uint64_t>{100}));
    // 160 chunks of 0.625 percent each. An event is sent only when the whole percent changes,
    // which thins 160 reports to the 101 values from 0 to 100; the first chunk still rounds down
    // to 0.
    auto ten_mib = upload_percents(10485760);
    EXPECT_EQ(ten_mib.size(), 101u);
    EXPECT_EQ(ten_mib.front(), 0u);
    EXPECT_EQ(ten_mib.back(), 100u);
}

TEST(Upload, ArgumentChecksInOrder) {
    using Headers = std::map<std::string, std::string>;
    auto lookup = [](const Headers& h) {
        // The returned function owns a copy of the map, so it does not depend on the lifetime of
        // the argument.
        return [h](std::string_view name) -> std::optional<std::string> {
            auto it = h.find(std::string(name));
            if (it == h.end()) return std::nullopt;
            return it->second;
        };
    };
    // The empty token is deliberate: a header that is present but empty is accepted, and only an
    // absent one counts as missing.
    const Headers full = {{"x-address", "h"}, {"x-path", "/p"}, {"x-token", ""}};
    const std::string missing = "fehlende Upload-Parameter";
    auto no_token = full;
    no_token.erase("x-token");
    auto unreadable = full;
    unreadable["x-path"] = "/\xC3\xA4";
    // Both the token and the body are missing here, and the header error is the one reported, so
    // headers are checked before the body.
    EXPECT_EQ(read_upload_args(lookup(no_token), std::nullopt).error().message, missing);
    // A header value outside ASCII is treated as if the header were absent.
    EXPECT_EQ(read_upload_args(lookup(unreadable), "x").error().message, missing);
    EXPECT_EQ(read_upload_args(lookup(full), std::nullopt).error(),
              NetError::bad_url("Upload erwartet Binärdaten"));
    auto ok = read_upload_args(lookup(full), "bytes");
    ASSERT_TRUE(ok);
    // The upload id and the fingerprint are optional: a missing id becomes an empty string, a
    // missing fingerprint stays absent.
    EXPECT_EQ(ok->upload_id, "");
    EXPECT_EQ(ok->fingerprint, std::nullopt);
    EXPECT_EQ(ok->token, "");
}

TEST(WsTable, SendAndCloseWithoutAConnection) {
    NetState state;
    EXPECT_EQ(ws_send(state, "a#1", "x").error(), "not connected");
    // Closing an unknown id does nothing, however often it is called, and must not create an entry
    // in the table.
    ws_close(state, "a#1");
    ws_close(state, "a#1");
    EXPECT_TRUE(state.sockets.empty());
}

TEST(WsEvents, Json) {
    // Each kind writes its own members only: the code 0 and the empty reason of a message do not
    // appear. Quotes in the data are escaped.
    EXPECT_EQ(to_json(WsEvent{WsEvent::Kind::Message, "hi \"x\"", 0, {}}),
              R"({"kind":"message","data":"hi \"x\""})");
    EXPECT_EQ(to_json(WsEvent{WsEvent::Kind::Close, {}, 1000, "closed"}),
              R"({"kind":"close","code":1000,"reason":"closed"})");
}

}  // namespace
}  // namespace kestrum::net
