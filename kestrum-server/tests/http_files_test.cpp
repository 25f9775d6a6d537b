/*
 * Exercises uploads, downloads, avatars and the server icon, first through pure helpers fed from
 * tables, then with requests to a running TestServer. Uploader runs curl for complete requests,
 * while RawUpload writes HTTP by hand so that a test can stop in the middle of a body and look at
 * temporary files and held space. Outcomes are checked in the answer, the database rows and the
 * names left in the upload or avatar directory. Listener adds the events that other users receive.
 * Tests that use a raw connection switch TLS off, because that client speaks plain TCP.
 */
#include "api/http/http_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <sstream>
#include <thread>

#include "core/ratelimit.hpp"
#include "hub/hub.hpp"
#include "server_fixture.hpp"
#include "storage/files.hpp"

namespace kestrum::http {
namespace {

using testing::CurlResult;
using testing::names_in;
using testing::NewUser;
using testing::TestServer;

// The first eight bytes are the PNG signature, which decides the type; the tail is arbitrary. The
// whole is 21 bytes long, which matters where a test splits or pads it.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";
const std::string kGif = "GIF89a-and-more";

// ---- pure helpers ----

TEST(HttpFilesSniff, TypeTableByBytesAndName) {
    struct Case {
        std::string bytes;
        std::string name;
        std::string mime;
    };
    // Four arbitrary size bytes follow the RIFF tag, so the text appended in the table lands at
    // offset 8, where the form type is expected.
    const std::string riff = "RIFF\x01\x02\x03\x04";
    // Some types need both the bytes and a matching extension, which is why the same bytes appear
    // with several names. An MPEG frame needs the top three bits of its second byte set: 0xFB has
    // them, 0xDF does not. Strings that begin with NUL bytes carry an explicit length, since the
    // plain constructor would stop at the first NUL, and they are split after \x18 because the 'f'
    // of "ftyp" would otherwise be read as a further hex digit.
    const std::vector<Case> cases = {
        {kPng, "lied.mp3", "image/png"},
        {std::string("\x89PNG\r\n\x1a", 7), "a.png", "application/octet-stream"},
        {"\xFF\xD8\xFF", "x", "image/jpeg"},
        {"GIF87a", "x", "image/gif"},
        {"GIF89a", "x", "image/gif"},
        {"GIF88a", "x", "application/octet-stream"},
        {riff + "WEBP", "x.wav", "image/webp"},
        {riff + "WAVE", "x.bin", "audio/wav"},
        {"RIFF\x01\x02WAVE", "x.wav", "application/octet-stream"},  // 10 bytes
        {"\x1A\x45\xDF\xA3", "x.webm", "application/octet-stream"},
        {"\x1A\x45\xDF\xA3", "x.OPUS", "audio/webm"},
        {"\x1A\x45\xDF\xA3", "x.weba", "audio/webm"},
        {"OggS", "x", "audio/ogg"},
        {"ID3", "x.bin", "audio/mpeg"},
        {"\xFF\xFB", "x.MP3", "audio/mpeg"},
        {"\xFF\xFB", "x.mp3", "audio/mpeg"},
        {"\xFF\xFB", "x.bin", "application/octet-stream"},
        {"\xFF\xDF", "x.mp3", "application/octet-stream"},
        {std::string("\x00\x00\x00\x18"
                     "ftypM4A ",
                     12),
         "x.m4a", "audio/mp4"},
        {std::string("\x00\x00\x00\x18"
                     "ftypM4A ",
                     12),
         "x.mp4", "application/octet-stream"},
        {std::string("\x00\x00\x00\x18"
                     "ftypM4A",
                     11),
         "x.m4a", "application/octet-stream"},
        {"", "x", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sniff_mime(c.bytes, c.name), c.mime) << c.name << " " << c.bytes.size();
    }
    // "ID3" counts as audio/mpeg in the table above, but the image-only variant must not let audio
    // through.
    EXPECT_EQ(sniff_image_mime("ID3"), std::nullopt);
}

TEST(HttpFilesSanitize, FileNameTable) {
    // "é" takes two bytes in UTF-8, so this name is 400 bytes long.
    const std::string e200 = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "é";
        return s;
    }();
    // The expected cut is at 240 bytes, which is 120 whole characters, so no character is split in
    // half.
    const std::string e120 = e200.substr(0, 240);
    // The last path component is taken with either slash, reserved characters become '_', and
    // control characters are dropped, U+0085 among them. Outer white space goes before outer dots
    // and is not trimmed a second time, so ". name." keeps the space that the dot had covered. A
    // name with nothing left becomes "datei".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bericht.pdf", "bericht.pdf"},
        {"/home/a/b.txt", "b.txt"},
        {"C:\\Users\\x\\c.txt", "c.txt"},
        {"a/b\\c.txt", "c.txt"},
        {"a:b?c|d.txt", "a_b_c_d.txt"},
        {"\"*<>.txt", "____.txt"},
        {"...", "datei"},
        {"/", "datei"},
        {"", "datei"},
        {"a\tb\nc.txt", "abc.txt"},
        {"x\x7f\xc2\x85y", "xy"},
        {"  name.txt  ", "name.txt"},
        {". name.", " name"},
        {"..versteckt..", "versteckt"},
        {"\xe3\x80\x80wide\xe3\x80\x80", "wide"},
        {e200, e120},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_filename(in), want) << in;
}

TEST(HttpFilesDownloadHeaders, PercentEncodingAndDisposition) {
    // Letters, digits and the four signs in "~-_.aZ09" stay as they are; other bytes are encoded
    // one by one, so the two UTF-8 bytes of "Ü" give two escapes. The apostrophe has to be encoded
    // because it separates the parts of a filename* value.
    EXPECT_EQ(percent_encode_filename("a b"), "a%20b");
    EXPECT_EQ(percent_encode_filename("Ü"), "%C3%9C");
    EXPECT_EQ(percent_encode_filename("~-_.aZ09"), "~-_.aZ09");
    EXPECT_EQ(percent_encode_filename("*'("), "%2A%27%28");
    EXPECT_EQ(percent_encode_filename(""), "");
    EXPECT_EQ(content_disposition("image/png", "a b.png"), "inline; filename*=UTF-8''a%20b.png");
    EXPECT_EQ(content_disposition("application/pdf", "x"), "attachment; filename*=UTF-8''x");
    // The type is compared with its exact case, so an unusual spelling falls back to the download
    // form.
    EXPECT_EQ(content_disposition("Image/png", "x"), "attachment; filename*=UTF-8''x");
}

TEST(HttpFilesQuery, ReaderTable) {
    struct Case {
        std::string query;
        // Empty means that parsing has to fail, and the last field then holds the error text
        // instead of the file name.
        std::optional<std::int64_t> channel;
        std::string filename_or_error;
    };
    // Form decoding comes before the number is read: "%2B7" becomes "+7" and parses as 7, while
    // "+7" becomes " 7" and is refused for the space. 9223372036854775808 is one more than the
    // largest signed 64-bit value. With both fields absent, channel_id is the one reported.
    const std::vector<Case> cases = {
        {"channel_id=5&filename=a+b%21", 5, "a b!"},
        {"filename=&channel_id=-3&other=1", -3, ""},
        {"channel_id=%2B7&filename=x", 7, "x"},
        {"channel_id=+7&filename=x", std::nullopt, "invalid digit found in string"},
        {"filename=x", std::nullopt, "missing field `channel_id`"},
        {"channel_id=1", std::nullopt, "missing field `filename`"},
        {"channel_id=1&filename=a&filename=b", std::nullopt, "duplicate field `filename`"},
        {"channel_id=1&channel_id=1&filename=a", std::nullopt, "duplicate field `channel_id`"},
        {"channel_id=x1&filename=a", std::nullopt, "invalid digit found in string"},
        {"channel_id=&filename=a", std::nullopt, "cannot parse integer from empty string"},
        {"channel_id=9223372036854775808&filename=a", std::nullopt,
         "number too large to fit in target type"},
        {"", std::nullopt, "missing field `channel_id`"},
    };
    for (const auto& c : cases) {
        auto q = parse_upload_query(c.query);
        if (c.channel) {
            ASSERT_TRUE(q) << c.query << ": " << q.error();
            EXPECT_EQ(q->channel_id, *c.channel);
            EXPECT_EQ(q->filename, c.filename_or_error);
        } else {
            ASSERT_FALSE(q) << c.query;
            EXPECT_EQ(q.error(), c.filename_or_error) << c.query;
        }
    }
}

TEST(HttpFilesQuery, ContentLengthIsStrictDecimal) {
    // A single leading '+' is accepted, a minus sign is not. The largest accepted value is 2^64-1,
    // and one more gives no value instead of wrapping round to 0.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"10", 10},   {"+10", 10}, {"0", 0},    {"18446744073709551615", UINT64_MAX},
        {"-1", {}},   {"+", {}},   {"1 2", {}}, {"18446744073709551616", {}},
        {"0x10", {}}, {"1e3", {}},
    };
    for (const auto& [text, want] : cases) {
        serve::RequestHead head;
        head.set(boost::beast::http::field::content_length, text);
        EXPECT_EQ(content_length(head), want) << text;
    }
    // A missing header and an unreadable one look the same to the caller: no length.
    EXPECT_EQ(content_length(serve::RequestHead{}), std::nullopt);
}

// ---- against a running server ----

// Freezes the limiter clock so no token comes back during a test.
struct FrozenLimiterClock {
    // The current time is captured once and returned for each later call, so the limiter sees no
    // time pass. The destructor hands over an empty function so that the frozen clock does not
    // carry over into the next test.
    FrozenLimiterClock() {
        auto t = ratelimit::Clock::now();
        ratelimit::set_clock_for_testing([t] { return t; });
    }
    ~FrozenLimiterClock() { ratelimit::set_clock_for_testing({}); }
};

struct Uploader {
    // Holds the server by reference, so the server must outlive it. An empty token makes upload
    // and get leave out the Authorization header, which is how the tests act without a session.
    Uploader(TestServer& server, std::string t) : s(server), token(std::move(t)) {}
    TestServer& s;
    std::string token;

    // The counter is shared by all uploaders, so two bodies in one server's work directory do not
    // overwrite each other. That directory is separate from the uploads, which keeps these files
    // out of the checks on what the server stored.
    std::string write_body(const std::string& bytes) {
        static std::atomic<int> n{0};
        auto p = s.work() / ("body-" + std::to_string(n++));
        testing::write_file(p, bytes);
        return p.string();
    }
    // The query must already be URL-encoded and must not contain a single quote, as it is placed
    // in a quoted shell argument. With the chunked header curl sends no Content-Length, so the
    // server cannot know the size in advance. An empty query leaves out the '?', as the avatar and
    // icon paths need.
    CurlResult upload(const std::string& query, const std::string& bytes, bool chunked = false,
                      const std::string& path = "/api/v1/files") {
        std::string args = "-X POST --data-binary @" + write_body(bytes);
        if (chunked) args += " -H 'Transfer-Encoding: chunked'";
        if (!token.empty()) args += " -H 'Authorization: Bearer " + token + "'";
        args += " '" + s.url(path + (query.empty() ? "" : "?" + query)) + "'";
        return s.curl(args);
    }
    CurlResult del(const std::string& path) {
        return s.curl("-X DELETE -H 'Authorization: Bearer " + token + "' '" + s.url(path) + "'");
    }
    CurlResult get(const std::string& path) {
        std::string args;
        if (!token.empty()) args += " -H 'Authorization: Bearer " + token + "'";
        return s.curl(args + " '" + s.url(path) + "'");
    }
};

std::string error_msg(const CurlResult& r) {
    // Parsing without exceptions yields a discarded value for a body that is not JSON. Such a body
    // is returned in angle brackets, so a failed comparison shows what the server really sent.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.contains("error")) return "<" + r.body + ">";
    return j["error"]["code"].get<std::string>() + " " + j["error"]["msg"].get<std::string>();
}

// Whether the answer has the header line "name: value" (the name in any letter case).
bool header_has(const CurlResult& r, const std::string& line) {
    // The line passed in must contain a colon, since its position splits the name from the value.
    auto colon = line.find(':');
    auto lower = [](std::string t) {
        for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    std::size_t pos = 0;
    while (pos < r.headers.size()) {
        auto end = r.headers.find("\r\n", pos);
        if (end == std::string::npos) break;
        auto got = r.headers.substr(pos, end - pos);
        pos = end + 2;
        // Only as many characters as the wanted name has are compared here. The comparison below
        // starts at the colon, so a longer header name with the same beginning does not match, and
        // the value has to agree exactly, case included.
        if (got.size() < colon || lower(got.substr(0, colon)) != lower(line.substr(0, colon))) {
            continue;
        }
        if (got.substr(colon) == line.substr(colon)) return true;
    }
    return false;
}

TEST(HttpFilesUpload, BadQueryTakesNoTokenAndTheBurstEndsAt30) {
    // Made before the server and destroyed after it, so the server does not run on a moving
    // limiter clock at any point of the test.
    FrozenLimiterClock frozen;
    TestServer s;
    Uploader anon(s, "");
    // These bad queries, and the duplicate field below, come first on purpose: had one of them
    // taken a token, fewer than thirty of the later requests would get through to the 401.
    for (int i = 0; i < 3; ++i) {
        auto r = anon.upload("filename=a", "x");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "Failed to deserialize query string: missing field `channel_id`");
        EXPECT_TRUE(header_has(r, "content-type: text/plain; charset=utf-8")) << r.headers;
    }
    auto dup = anon.upload("channel_id=1&filename=a&filename=b", "x");
    EXPECT_EQ(dup.body, "Failed to deserialize query string: duplicate field `filename`");
    // Thirty uploads without a session use the burst; the 31st is refused.
    for (int i = 0; i < 30; ++i) {
        auto r = anon.upload("channel_id=1&filename=a", "x");
        // A request refused for lack of a session still uses up a token, so the limiter comes
        // after the query check and before the session check.
        ASSERT_EQ(r.status, 401) << i << " " << r.body;
        EXPECT_EQ(error_msg(r), "UNAUTHORIZED Anmeldung erforderlich");
    }
    auto r = anon.upload("channel_id=1&filename=a", "x");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(error_msg(r), "RATE_LIMITED Zu viele Anfragen, bitte kurz warten");
    EXPECT_TRUE(names_in(s.uploads()).empty());
}

TEST(HttpFilesUpload, RefusalsBeforeTheBody) {
    TestServer s;
    Uploader member(s, s.add_user("mia").token);
    Uploader guest(s, s.add_user("gast", "active", testing::kGuestRole).token);

    EXPECT_EQ(error_msg(member.upload("channel_id=999&filename=a", "x")),
              "NOT_FOUND Kanal nicht gefunden");
    auto denied = guest.upload("channel_id=1&filename=a", "x");
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(error_msg(denied), "PERMISSION_DENIED Keine Berechtigung");

    // A direct-message channel takes uploads from its members only; elsewhere a timeout takes
    // ATTACH_FILES away but leaves the channel visible.
    auto tom = s.add_user("tom");
    auto lea = s.add_user("lea");
    auto out = s.add_user("aussen");
    // Lea is a member of the direct-message channel and is also timed out for the next hour
    // (3600000 ms), so one user serves for both sides of the rule.
    ASSERT_TRUE(s.with_db([&](db::Sql& c) -> Result<void> {
        TRY(c.execute(
            "INSERT INTO channels (id, kind, name, created_at) VALUES (77, 'dm', '', 1)"));
        TRY(c.execute("INSERT INTO dm_members (channel_id, user_id) VALUES (77, ?1), (77, ?2)",
                      tom.id, lea.id));
        TRY(c.execute("UPDATE users SET timeout_until=?2 WHERE id=?1", lea.id,
                      db::now_ms() + 3600000));
        return {};
    }));
    // The rows above were written past the server's own code, so the access data it keeps in
    // memory has to be loaded again.
    s.reload_access();
    struct Case {
        std::string token;
        std::string query;
        std::string answer;  // empty: stored
    };
    const Case cases[] = {
        {tom.token, "channel_id=77&filename=dm.txt", ""},
        {out.token, "channel_id=77&filename=dm.txt", "NOT_FOUND Kanal nicht gefunden"},
        {lea.token, "channel_id=1&filename=a", "PERMISSION_DENIED Keine Berechtigung"},
        // Membership decides a direct-message channel's permissions, a timeout included.
        {lea.token, "channel_id=77&filename=a", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = Uploader(s, c.token).upload(c.query, "x");
        if (c.answer.empty()) {
            EXPECT_EQ(r.status, 200) << r.body;
        } else {
            EXPECT_EQ(error_msg(r), c.answer);
        }
    }
    // Two of the four cases store a file. They are removed by hand so that the checks below can
    // expect an empty directory.
    ASSERT_EQ(names_in(s.uploads()).size(), 2u);
    for (const auto& name : names_in(s.uploads())) std::filesystem::remove(s.uploads() / name);

    s.set_settings([](ServerSettings& st) { st.max_upload_mb = 1; });
    // One byte more than 1 MB, which is 1048576 bytes here.
    const std::string over(1048577, 'a');
    auto declared = member.upload("channel_id=1&filename=big", over);
    EXPECT_EQ(declared.status, 413);
    EXPECT_EQ(error_msg(declared), "TOO_LARGE Datei ist größer als 1 MB");
    EXPECT_TRUE(names_in(s.uploads()).empty());
    // Without a declared length the limit strikes while streaming; the temp file is gone.
    auto chunked = member.upload("channel_id=1&filename=big", over, true);
    EXPECT_EQ(chunked.status, 413);
    EXPECT_EQ(error_msg(chunked), "TOO_LARGE Datei ist größer als 1 MB");
    EXPECT_TRUE(names_in(s.uploads()).empty());
    // Exactly the limit passes.
    auto exact = member.upload("channel_id=1&filename=ok", over.substr(1), true);
    EXPECT_EQ(exact.status, 200) << exact.body;

    s.set_settings([](ServerSettings& st) { st.uploads_enabled = false; });
    auto off = member.upload("channel_id=1&filename=a", "x");
    EXPECT_EQ(off.status, 403);
    EXPECT_EQ(error_msg(off), "UPLOADS_DISABLED Dateiuploads sind auf diesem Server deaktiviert");
    // Without a session the answer is still 401, so the session check comes before the one for
    // disabled uploads.
    EXPECT_EQ(error_msg(Uploader(s, "").upload("channel_id=1&filename=a", "x")),
              "UNAUTHORIZED Anmeldung erforderlich");
}

TEST(HttpFilesUpload, StorageQuotaDeclaredAndStreamed) {
    TestServer s;
    auto uid = s.add_user("mia");
    Uploader member(s, uid.token);
    s.set_settings([](ServerSettings& st) { st.max_storage_mb = 2; });
    // 1.5 MiB in use by an earlier (row only) upload.
    ASSERT_TRUE(s.with_db([&](db::Sql& c) {
        // Used space is summed from the rows, so no file is needed on disk. Of 2097152 bytes,
        // 1572864 are taken and 524288 are left, too few for the 600000 bytes sent below.
        return c.execute(
            "INSERT INTO attachments (id, channel_id, uploader_id, filename, size, mime, "
            "created_at) VALUES ('00000000000000000000000000000001', 1, ?1, 'x', ?2, 'a', 1)",
            uid.id, std::int64_t{1572864});
    }));
    const std::string body(600000, 'b');
    auto declared = member.upload("channel_id=1&filename=a", body);
    EXPECT_EQ(declared.status, 507);
    EXPECT_EQ(error_msg(declared), "STORAGE_FULL Speicherplatz des Servers ist erschöpft");
    auto streamed = member.upload("channel_id=1&filename=a", body, true);
    EXPECT_EQ(streamed.status, 413);
    // A body of unknown length is limited to the space left when it starts. Those 524288 bytes are
    // half a megabyte, which the message rounds down to 0 MB, and the status is that of a file too
    // large rather than of a full store.
    EXPECT_EQ(error_msg(streamed), "TOO_LARGE Datei ist größer als 0 MB");
    EXPECT_TRUE(names_in(s.uploads()).empty());
    // An empty body still fits and is stored as octet-stream.
    auto empty = member.upload("channel_id=1&filename=leer.txt", "");
    ASSERT_EQ(empty.status, 200) << empty.body;
    auto j = nlohmann::json::parse(empty.body);
    // Checked on the raw text because the parsed object sorts its keys and would hide the order in
    // which the server wrote them.
    EXPECT_EQ(empty.body.find("{\"filename\":\"leer.txt\",\"id\":"), 0u) << empty.body;
    EXPECT_EQ(j["mime"], "application/octet-stream");
    EXPECT_EQ(j["size"], 0);
}

// An upload over a plain TCP connection, its body sent in parts.
struct RawUpload {
    // Sends just the request head, so the server can check session, channel and space while the
    // test still holds back the body. Without a length the body is framed in chunks.
    RawUpload(TestServer& s, const std::string& token, std::optional<std::size_t> length)
        : c("127.0.0.1", s.port()), chunked(!length) {
        std::string head =
            "POST /api/v1/files?channel_id=1&filename=a.bin HTTP/1.1\r\nHost: "
            "127.0.0.1\r\nAuthorization: Bearer " +
            token + "\r\n";
        head += length ? "Content-Length: " + std::to_string(*length) + "\r\n"
                       : std::string("Transfer-Encoding: chunked\r\n");
        c.send(head + "\r\n");
    }
    // A chunk starts with its size in hex, so 1000 bytes go out after "3e8". The count must not be
    // 0 for a chunked body, since an empty chunk is the end mark that finish() sends.
    void send(std::size_t n, char byte) {
        std::string part(n, byte);
        if (chunked) {
            std::ostringstream hex;
            hex << std::hex << n;
            part = hex.str() + "\r\n" + part + "\r\n";
        }
        c.send(part);
    }
    void finish() {
        // A body with a declared length ends by itself at its last byte, so there is nothing to
        // send for it.
        if (chunked) c.send("0\r\n\r\n");
    }
    // The status line and the body (a JSON object) of the answer.
    std::pair<std::string, std::string> answer() {
        auto head = c.read_until("\r\n\r\n");
        auto status = head.substr(0, head.find("\r\n"));
        if (status.empty()) return {};
        // Reading stops at the closing braces because the connection may stay open after the
        // answer. A success is a flat object ending in one brace, an error holds a nested object
        // and ends in two.
        auto body = c.read_until(status.find(" 200 ") != std::string::npos ? "}" : "}}");
        return {status, body};
    }
    testing::RawClient c;
    bool chunked;
};

// Files still being received carry the prefix "tmp-", while a finished one is named by its bare
// id, so this counts the uploads in progress.
std::size_t temp_uploads(TestServer& s) {
    std::size_t n = 0;
    for (const auto& name : names_in(s.uploads())) n += name.starts_with("tmp-") ? 1 : 0;
    return n;
}

bool wait_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Asked once more after the deadline, so a condition that came true at the last moment still
    // counts.
    return done();
}

// Uploads still being received hold their space: one with a declared length that much, one
// without its whole limit. A later upload is checked against the stored rows and those.
TEST(HttpFilesUpload, UploadsRunningSideBySideStayWithinTheStorageLimit) {
    TestServer s([](config::Config& c) { c.tls.enabled = false; });
    auto mia = s.add_user("mia");
    s.set_settings([](ServerSettings& st) {
        st.max_storage_mb = 1;
        st.max_upload_mb = 1;
    });
    constexpr std::size_t kCap = 1048576;
    constexpr std::size_t kDeclared = 700000;
    // 1048576 - 700000 = 348576 bytes are left for the second upload.
    constexpr std::size_t kRest = kCap - kDeclared;

    RawUpload declared(s, mia.token, kDeclared);
    declared.send(1000, 'a');
    // The first upload has passed the check once its temp file exists.
    ASSERT_TRUE(wait_until([&] { return temp_uploads(s) == 1; }));
    // Started after the first one has its space, otherwise it could claim the whole megabyte
    // itself. With no declared length it holds everything that is left, here 348576 bytes.
    RawUpload streamed(s, mia.token, std::nullopt);
    streamed.send(1000, 'b');
    ASSERT_TRUE(wait_until([&] { return temp_uploads(s) == 2; }));
    // Nothing is stored yet, but the two running uploads leave no room for a third.
    RawUpload late(s, mia.token, 1000);
    // The server may refuse from the head alone or after the body has arrived. An empty pair means
    // no answer yet, and the test asks again once the body is sent.
    auto late_answer = late.answer();

    declared.send(kDeclared - 1000, 'a');
    auto [declared_status, declared_body] = declared.answer();
    EXPECT_EQ(declared_status, "HTTP/1.1 200 OK") << declared_body;
    // The upload without a length may fill exactly what the other left.
    streamed.send(kRest - 1000, 'b');
    streamed.finish();
    auto [streamed_status, streamed_body] = streamed.answer();
    EXPECT_EQ(streamed_status, "HTTP/1.1 200 OK") << streamed_body;
    late.send(1000, 'c');
    // An answer that did not come before the body was sent comes now.
    if (late_answer.first.empty()) late_answer = late.answer();
    EXPECT_EQ(late_answer.first, "HTTP/1.1 507 Insufficient Storage");
    EXPECT_NE(late_answer.second.find("\"msg\":\"Speicherplatz des Servers ist erschöpft\""),
              std::string::npos)
        << late_answer.second;

    EXPECT_LE(s.scalar("SELECT coalesce(sum(size), 0) FROM attachments"), std::int64_t{kCap});
    EXPECT_EQ(s.scalar("SELECT count(*) FROM attachments"), 2);
    EXPECT_EQ(temp_uploads(s), 0u);
}

// The bytes of the storage limit that running uploads hold.
std::uint64_t held_upload_bytes(ServerState& state) {
    // The server's threads change this number while uploads run, so it is read under the same
    // lock.
    std::lock_guard lock(state.held_uploads.mu);
    return state.held_uploads.bytes;
}

// The space an upload holds is given back however it ends; a stored one counts by its row.
TEST(HttpFilesUpload, HeldSpaceIsGivenBackWhenTheUploadEnds) {
    TestServer s([](config::Config& c) { c.tls.enabled = false; });
    auto mia = s.add_user("mia");
    s.set_settings([](ServerSettings& st) {
        st.max_storage_mb = 1;
        st.max_upload_mb = 1;
    });
    constexpr std::size_t kCap = 1048576;
    struct Case {
        const char* name;
        std::optional<std::size_t> length;
        std::size_t body;  // bytes sent in all; none more when the client goes away first
        // Null for the client that goes away: the rest of the body is not sent and no answer is
        // read.
        const char* status;
    };
    // The stored case has to stay last. Its 500000 bytes remain in use, so an upload without a
    // length that followed it would hold 548576 bytes and not the full limit expected below.
    const std::vector<Case> cases = {
        {"client gone", 500000, 1000, nullptr},
        {"over the limit", std::nullopt, kCap + 1, "HTTP/1.1 413 Payload Too Large"},
        {"stored", 500000, 500000, "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) {
        {
            // Lives in its own block so that the connection is gone before the checks on released
            // space, which is also how the first case breaks off.
            RawUpload u(s, mia.token, c.length);
            u.send(1000, 'x');
            // Held while it runs: the declared length, else the whole limit.
            const std::uint64_t held = c.length ? *c.length : kCap;
            // Polled because the server handles the request head in its own time, some while after
            // the send returns.
            EXPECT_TRUE(wait_until([&] { return held_upload_bytes(s.state()) == held; }))
                << c.name << " " << held_upload_bytes(s.state());
            if (c.status) {
                u.send(c.body - 1000, 'x');
                u.finish();
                EXPECT_EQ(u.answer().first, c.status) << c.name;
            }
        }
        // An answer can reach the client before the server has finished clearing up, so the
        // release is waited for as well.
        EXPECT_TRUE(wait_until([&] { return held_upload_bytes(s.state()) == 0; })) << c.name;
        EXPECT_TRUE(wait_until([&] { return temp_uploads(s) == 0; })) << c.name;
    }
    // Only the stored file takes space now: the rest fits, one byte more does not.
    RawUpload over(s, mia.token, kCap - 500000 + 1);
    EXPECT_EQ(over.answer().first, "HTTP/1.1 507 Insufficient Storage");
    RawUpload rest(s, mia.token, kCap - 500000);
    rest.send(kCap - 500000, 'r');
    EXPECT_EQ(rest.answer().first, "HTTP/1.1 200 OK");
    EXPECT_EQ(s.scalar("SELECT coalesce(sum(size), 0) FROM attachments"), std::int64_t{kCap});
}

TEST(HttpFilesUpload, StoresTheFileUnboundWithMode0600) {
    TestServer s;
    auto uid = s.add_user("mia");
    Uploader member(s, uid.token);
    // Decodes to "../bild 1.PNG". The path part is cut off, while the space and the upper-case
    // extension stay.
    auto r = member.upload("channel_id=1&filename=..%2Fbild+1.PNG", kPng);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body);
    std::string id = j["id"];
    EXPECT_TRUE(files::is_attachment_id(id));
    EXPECT_EQ(j["filename"], "bild 1.PNG");
    EXPECT_EQ(j["mime"], "image/png");
    EXPECT_EQ(j["size"], kPng.size());
    // The id is also the file name on disk, and the exact list shows that no temporary file was
    // left beside it.
    EXPECT_EQ(names_in(s.uploads()), std::vector<std::string>{id});
    EXPECT_EQ(testing::read_file(s.uploads() / id), kPng);
    struct stat st {};
    ASSERT_EQ(::stat((s.uploads() / id).c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(s.scalar("SELECT count(*) FROM attachments WHERE id='" + id +
                       "' AND message_id IS NULL AND uploader_id=" + std::to_string(uid.id) +
                       " AND channel_id=1 AND size=" + std::to_string(kPng.size())),
              1);
    // The same bytes again give a second id and file; Content-Type plays no part.
    auto again =
        member.s.curl("-X POST --data-binary @" + member.write_body(kPng) +
                      " -H 'Content-Type: text/html' -H 'Authorization: Bearer " + member.token +
                      "' '" + s.url("/api/v1/files?channel_id=1&filename=x.html") + "'");
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(nlohmann::json::parse(again.body)["mime"], "image/png");
    EXPECT_EQ(names_in(s.uploads()).size(), 2u);

    // A row that cannot be written is the answer, and neither the file nor the temporary
    // file of that upload stays.
    const auto before = names_in(s.uploads());
    // The trigger makes the insert fail after the body has been received, a point where the upload
    // already has a file on disk to clean up.
    ASSERT_TRUE(s.with_db([](db::Sql& c) {
        return c.exec(
            "CREATE TRIGGER no_attachments BEFORE INSERT ON attachments BEGIN SELECT "
            "RAISE(ABORT, 'nein'); END;");
    }));
    auto refused = member.upload("channel_id=1&filename=c.png", kPng);
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_EQ(error_msg(refused), "INTERNAL Interner Serverfehler");
    EXPECT_EQ(names_in(s.uploads()), before);
}

TEST(HttpFilesDownload, HeadersVisibilityAndMissingFile) {
    TestServer s;
    auto mia = s.add_user("mia");
    auto ben = s.add_user("ben");
    auto admin = s.add_user(NewUser{.name = "chef", .role = testing::kAdminRole, .owner = true});
    Uploader up(s, mia.token);
    Uploader other(s, ben.token);
    Uploader owner(s, admin.token);

    // Decodes to "a b Ü~*.pdf", and the name stored replaces '*' with '_'.
    auto doc = up.upload("channel_id=1&filename=a+b+%C3%9C~*.pdf", "%PDF-1.7 body");
    ASSERT_EQ(doc.status, 200) << doc.body;
    std::string doc_id = nlohmann::json::parse(doc.body)["id"];
    EXPECT_EQ(nlohmann::json::parse(doc.body)["filename"], "a b Ü~_.pdf");
    // The upload cleans '*' away; a name holding one (an older row) is still encoded.
    ASSERT_TRUE(s.with_db([&](db::Sql& c) {
        return c.execute("UPDATE attachments SET filename='a b Ü~*.pdf' WHERE id=?1", doc_id);
    }));
    auto img = up.upload("channel_id=1&filename=bild.png", kPng);
    std::string img_id = nlohmann::json::parse(img.body)["id"];

    auto r = up.get("/api/v1/files/" + doc_id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "%PDF-1.7 body");
    // The name as it is in the row after the update: spaces become %20, "Ü" becomes %C3%9C, '*'
    // becomes %2A, and '~' stays.
    EXPECT_TRUE(
        header_has(r, "content-disposition: attachment; filename*=UTF-8''a%20b%20%C3%9C~%2A.pdf"))
        << r.headers;
    EXPECT_TRUE(header_has(r, "content-type: application/octet-stream")) << r.headers;
    // These headers limit what a browser does with content supplied by users: it may not guess
    // another type, and a page opened from it runs sandboxed without loading anything. The answer
    // may be cached for a year (31536000 seconds), but by the user's own browser and not by shared
    // caches.
    EXPECT_TRUE(header_has(r, "x-content-type-options: nosniff")) << r.headers;
    EXPECT_TRUE(header_has(r, "content-security-policy: default-src 'none'; sandbox"));
    EXPECT_TRUE(header_has(r, "cache-control: private, max-age=31536000, immutable"));
    EXPECT_TRUE(header_has(r, "content-length: 13")) << r.headers;

    auto ri = up.get("/api/v1/files/" + img_id);
    EXPECT_EQ(ri.body, kPng);
    EXPECT_TRUE(header_has(ri, "content-disposition: inline; filename*=UTF-8''bild.png"));
    EXPECT_TRUE(header_has(ri, "content-type: image/png"));

    // Unbound: the uploader only, the owner included in the refusal.
    EXPECT_EQ(error_msg(other.get("/api/v1/files/" + doc_id)), "NOT_FOUND Datei nicht gefunden");
    // Even the server owner gets the same 404 as for an unknown file, so the answer does not
    // reveal that the upload exists.
    EXPECT_EQ(error_msg(owner.get("/api/v1/files/" + doc_id)), "NOT_FOUND Datei nicht gefunden");
    // Bound to a message: whoever sees the channel.
    ASSERT_TRUE(s.with_db([&](db::Sql& c) -> Result<void> {
        TRY(
            c.execute("INSERT INTO messages (channel_id, author_id, content, created_at) VALUES "
                      "(1, ?1, 'x', 1)",
                      mia.id));
        // The row id belongs to the latest insert on this connection, so no other insert may come
        // between the two statements.
        TRY(c.execute("UPDATE attachments SET message_id=?1 WHERE id=?2", c.last_insert_rowid(),
                      doc_id));
        return {};
    }));
    EXPECT_EQ(other.get("/api/v1/files/" + doc_id).status, 200);

    // One digit short, one too long, upper case, and a letter that is not a hex digit. Each gets
    // the answer of an unknown file, not a separate error about its form.
    for (const std::string& bad :
         {doc_id.substr(1), doc_id + "0", std::string(32, 'A'), std::string(31, 'a') + "g"}) {
        EXPECT_EQ(error_msg(up.get("/api/v1/files/" + bad)), "NOT_FOUND Datei nicht gefunden");
    }
    EXPECT_EQ(Uploader(s, "").get("/api/v1/files/" + doc_id).status, 401);

    // The row stays while the file goes, so the lookup succeeds and opening the file is what
    // fails.
    std::filesystem::remove(s.uploads() / img_id);
    auto gone = up.get("/api/v1/files/" + img_id);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(error_msg(gone), "NOT_FOUND Datei nicht gefunden");
}

TEST(HttpFilesDownload, AFileShorterThanItsRowAbortsAndWarns) {
    TestServer s;
    auto mia = s.add_user("mia");
    Uploader up(s, mia.token);
    auto r = up.upload("channel_id=1&filename=a.bin", std::string(10000, 'z'));
    std::string id = nlohmann::json::parse(r.body)["id"];
    // The row now promises 20000 bytes and the file holds 10000. The length is sent in the header
    // before the shortage is found, so breaking off the transfer is the remaining way to tell the
    // client.
    ASSERT_TRUE(s.with_db([&](db::Sql& c) {
        return c.execute("UPDATE attachments SET size=20000 WHERE id=?1", id);
    }));
    log::ScopedCapture capture;
    // Prints the number of bytes received, followed by curl's exit code.
    auto out = testing::run_command(
        "curl -k -s --max-time 10 -o /dev/null -w '%{size_download}' "
        "-H 'Authorization: Bearer " +
        up.token + "' '" + s.url("/api/v1/files/" + id) + "'; echo \" $?\"");
    EXPECT_EQ(out, "10000 18\n");  // curl: partial file
    EXPECT_EQ(capture.sink().find("stored file shorter than its record").size(), 1u);
    // A longer file sends no more than its row says.
    ASSERT_TRUE(s.with_db(
        [&](db::Sql& c) { return c.execute("UPDATE attachments SET size=5 WHERE id=?1", id); }));
    EXPECT_EQ(up.get("/api/v1/files/" + id).body, "zzzzz");
}

TEST(HttpFilesDownload, LargeFilesAreByteExactFromThePageCacheAndFromTheDisk) {
    TestServer s;
    auto mia = s.add_user("mia");
    Uploader up(s, mia.token);
    // Several read batches and writes, ending inside a chunk; bytes differ at every offset.
    const std::string data = testing::random_bytes(3 * 1048576 + 262144 + 12345, 2);
    auto r = up.upload("channel_id=1&filename=gross.bin", data);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = nlohmann::json::parse(r.body)["id"];
    const auto stored = s.uploads() / id;

    struct Case {
        const char* name;
        // Bytes from the start brought into the page cache after dropping the file from it;
        // none: the file stays as the upload left it.
        std::optional<std::size_t> cached;
    };
    // The cases lead the server along different ways of reading: everything in memory, everything
    // from disk, and a change between the two inside a chunk. With chunks of 262144 bytes, 300000
    // ends within the second.
    const std::vector<Case> cases = {
        {"as uploaded", std::nullopt},
        {"dropped from the cache", 0},
        {"cached up to the middle of the second chunk", 300000},
    };
    for (const auto& c : cases) {
        if (c.cached) {
            // The file is synced first because the kernel does not drop pages that are still to be
            // written. Reading the first bytes back afterwards puts just the beginning into the
            // cache again, and a count of 0 leaves it out altogether.
            int fd = ::open(stored.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ::fdatasync(fd);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            std::string head(*c.cached, '\0');
            if (*c.cached > 0) {
                ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), ssize_t(*c.cached));
            }
            ::close(fd);
        }
        auto got = up.get("/api/v1/files/" + id);
        EXPECT_EQ(got.status, 200) << c.name;
        EXPECT_TRUE(header_has(got, "content-length: " + std::to_string(data.size()))) << c.name;
        ASSERT_EQ(got.body.size(), data.size()) << c.name;
        // Compared as a boolean so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(got.body == data) << c.name;
    }
}

// A connection registered with the hub that collects the frames sent to it.
struct Listener {
    hub::OutboxReceiver rx;
    // Empties the queue without waiting and returns the data of the events with this name.
    // Everything else taken from the queue is dropped, so a later call for another name would not
    // find it, and a second call returns just what came in between.
    std::vector<nlohmann::json> events(const std::string& name) {
        std::vector<nlohmann::json> out;
        while (auto item = rx.try_receive()) {
            if (auto* t = std::get_if<hub::Text>(&*item)) {
                auto j = nlohmann::json::parse(*t->frame);
                if (j.value("ev", "") == name) out.push_back(j["d"]);
            }
        }
        return out;
    }
};

// Registers a connection directly with the hub, without a network client. The hub gets the sending
// end and the test keeps the receiving end, so frames meant for this user collect there until
// events() takes them.
Listener listen(TestServer& s, std::int64_t user) {
    auto box = hub::make_outbox(s.runtime().executor());
    auto kick = std::make_shared<hub::KickSignal>(s.runtime().executor());
    hub::TokenHash hash{};
    hub::register_conn(s.state().hub, user, boost::asio::ip::make_address("127.0.0.1"), hash,
                       std::move(box.sender), kick, "online");
    return Listener{std::move(box.receiver)};
}

TEST(HttpFilesAvatar, UploadTwiceRemoveAndServe) {
    TestServer s;
    auto mia = s.add_user("mia");
    Uploader up(s, mia.token);
    // Registered before the first upload, because the queue holds nothing sent before that.
    auto watcher = listen(s, s.add_user("ben").id);

    auto first = up.upload("", kPng, false, "/api/v1/avatar");
    ASSERT_EQ(first.status, 200) << first.body;
    std::string name1 = nlohmann::json::parse(first.body)["avatar"];
    // The name is made of the user id, a dash and a further part that differs between uploads, as
    // the second one shows.
    EXPECT_TRUE(name1.starts_with(std::to_string(mia.id) + "-"));
    EXPECT_EQ(names_in(s.avatars()), std::vector<std::string>{name1});
    auto second = up.upload("", kGif, true, "/api/v1/avatar");
    ASSERT_EQ(second.status, 200) << second.body;
    std::string name2 = nlohmann::json::parse(second.body)["avatar"];
    EXPECT_NE(name1, name2);
    // Replacing an avatar also removes the file of the previous one.
    EXPECT_EQ(names_in(s.avatars()), std::vector<std::string>{name2});
    auto events = watcher.events("member.updated");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["id"], mia.id);
    EXPECT_EQ(events[1]["avatar"], name2);

    // The path names the user and not the file, so the current avatar is served whichever one was
    // seen before.
    auto served = up.get("/api/v1/avatars/" + std::to_string(mia.id) + "?v=" + name2);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, kGif);
    EXPECT_TRUE(header_has(served, "content-type: image/gif")) << served.headers;
    EXPECT_EQ(served.headers.find("content-disposition"), std::string::npos);

    // Not an image: refused with nothing left behind.
    auto text = up.upload("", "hello, not an image", false, "/api/v1/avatar");
    EXPECT_EQ(text.status, 400);
    EXPECT_EQ(error_msg(text), "BAD_REQUEST Nur PNG, JPEG, GIF oder WebP sind erlaubt");
    EXPECT_EQ(names_in(s.avatars()), std::vector<std::string>{name2});
    // An empty body, a PNG signature one byte short, a wrong GIF version, and a RIFF file holding
    // sound. The last would be recognised as audio among attachments but is no image.
    for (const std::string& body : {std::string(), kPng.substr(0, 7), std::string("GIF88a-x"),
                                    std::string("RIFF\x01\x02\x03\x04WAVEfmt ")}) {
        auto refused = up.upload("", body, false, "/api/v1/avatar");
        EXPECT_EQ(error_msg(refused), "BAD_REQUEST Nur PNG, JPEG, GIF oder WebP sind erlaubt")
            << body.size();
    }
    EXPECT_EQ(names_in(s.avatars()), std::vector<std::string>{name2});
    // 21 bytes over the limit, sent without a length, so the excess shows up while the body is
    // streaming and the partial file has to be removed.
    auto big = up.upload("", kPng + std::string(kImageLimit, 'x'), true, "/api/v1/avatar");
    EXPECT_EQ(error_msg(big), "TOO_LARGE Datei ist größer als 2 MB");
    EXPECT_EQ(names_in(s.avatars()), std::vector<std::string>{name2});

    EXPECT_EQ(up.get("/api/v1/avatars/abc").status, 400);
    auto none = up.get("/api/v1/avatars/999");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "");

    // A stored name whose file is gone.
    std::filesystem::remove(s.avatars() / name2);
    // The row names a file that is missing, which gives a JSON error, unlike the empty 404 for a
    // user without an avatar.
    EXPECT_EQ(error_msg(up.get("/api/v1/avatars/" + std::to_string(mia.id))),
              "NOT_FOUND Bild nicht gefunden");

    auto del = up.del("/api/v1/avatar");
    EXPECT_EQ(del.body, "{}");
    EXPECT_EQ(s.scalar("SELECT avatar IS NULL FROM users WHERE id=" + std::to_string(mia.id)), 1);
    // The events of the two uploads were taken out above, so this holds what the removal sent.
    auto after = watcher.events("member.updated");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after[0]["avatar"].is_null());
    // Without an avatar the removal still answers {} and still tells the members.
    EXPECT_EQ(up.del("/api/v1/avatar").body, "{}");
    auto again = watcher.events("member.updated");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["id"], mia.id);
    EXPECT_TRUE(again[0]["avatar"].is_null());
    // An image of exactly the limit is stored.
    const std::string exact = kPng + std::string(kImageLimit - kPng.size(), 'x');
    auto at_limit = up.upload("", exact, true, "/api/v1/avatar");
    ASSERT_EQ(at_limit.status, 200) << at_limit.body;
    const std::string name3 = nlohmann::json::parse(at_limit.body)["avatar"];
    EXPECT_EQ(testing::read_file(s.avatars() / name3), exact);
}

// An avatar whose upload was signed in while the account still existed but that arrives after
// the account was deleted: nothing names the file from then on, so it must not be kept.
TEST(HttpFilesAvatar, AnUploadThatEndsAfterTheAccountWasDeletedKeepsNoFile) {
    TestServer s([](config::Config& c) { c.tls.enabled = false; });
    auto mia = s.add_user("mia");
    testing::RawClient c("127.0.0.1", s.port());
    ASSERT_TRUE(c.connected());
    // The full PNG signature, enough to pass for an image, while 13 of the 21 announced bytes are
    // still held back.
    const std::string half = kPng.substr(0, 8);
    c.send("POST /api/v1/avatar HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + mia.token +
           "\r\nContent-Length: " + std::to_string(kPng.size()) + "\r\n\r\n" + half);
    // The file is made only after the session check passed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (names_in(s.avatars()).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(names_in(s.avatars()).size(), 1u);
    // Deletes the account directly in the database while the upload waits for the rest of its
    // body.
    ASSERT_TRUE(
        s.with_db([&](db::Sql& conn) { return store::delete_account(conn, mia.id, false); }));
    c.send(kPng.substr(half.size()));
    auto head = c.read_until("\r\n\r\n");
    EXPECT_NE(head.find("HTTP/1.1 401"), std::string::npos) << head;
    // The user row is still there after the deletion, or the query would not give 1, so a late
    // write could have set an avatar on it.
    EXPECT_EQ(s.scalar("SELECT avatar IS NULL FROM users WHERE id=" + std::to_string(mia.id)), 1);
    EXPECT_TRUE(names_in(s.avatars()).empty());
}

TEST(HttpFilesIcon, NeedsManageServerBeforeTheBodyAndReplacesTheOld) {
    TestServer s;
    Uploader member(s, s.add_user("mia").token);
    Uploader owner(s, s.add_user(NewUser{.name = "chef", .role = 0, .owner = true}).token);
    auto watcher = listen(s, s.add_user("ben").id);

    // Asked without a session: the icon is public, so the answer is 404 for a missing icon and not
    // 401.
    EXPECT_EQ(Uploader(s, "").get("/api/v1/icon").status, 404);
    // The refusal comes before any body byte: a body the server never asked for (it waits
    // for "100 Continue") is not sent, and no file appears.
    const std::string big = kPng + std::string(1500000, 'x');
    auto t0 = std::chrono::steady_clock::now();
    // curl holds the body back for up to 30 seconds while it waits for "100 Continue". An answer
    // within 10 seconds therefore came before the body, and the missing "100 Continue" in the
    // headers confirms it.
    auto denied = member.s.curl("-X POST --expect100-timeout 30 --data-binary @" +
                                member.write_body(big) + " -H 'Authorization: Bearer " +
                                member.token + "' '" + s.url("/api/v1/icon") + "'");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(error_msg(denied), "PERMISSION_DENIED Keine Berechtigung");
    EXPECT_EQ(denied.headers.find("100 Continue"), std::string::npos) << denied.headers;
    EXPECT_TRUE(names_in(s.avatars()).empty());

    auto first = owner.upload("", kPng, false, "/api/v1/icon");
    ASSERT_EQ(first.status, 200) << first.body;
    std::string icon1 = nlohmann::json::parse(first.body)["icon"];
    auto second = owner.upload("", big, false, "/api/v1/icon");
    ASSERT_EQ(second.status, 200) << second.body;
    std::string icon2 = nlohmann::json::parse(second.body)["icon"];
    EXPECT_TRUE(icon2.starts_with("icon-"));
    EXPECT_EQ(names_in(s.avatars()), std::vector<std::string>{icon2});
    // The new name has to be in the settings the server holds in memory, as well as on disk in the
    // file list above.
    EXPECT_EQ(lib::settings_snapshot(s.state()).icon, icon2);
    auto events = watcher.events("server.updated");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["icon"], icon2);

    auto served = Uploader(s, "").get("/api/v1/icon");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, big);
    EXPECT_TRUE(header_has(served, "content-type: image/png"));
}

TEST(HttpFilesIcon, AConcurrentSettingsWriteAndIconUploadBothSurvive) {
    TestServer s;
    Uploader owner(s, s.add_user(NewUser{.name = "chef", .role = 0, .owner = true}).token);
    // Another settings writer holds the lock while the upload comes in.
    auto guard = s.runtime().await(s.state().settings_write.lock());
    CurlResult result;
    // curl blocks until the answer comes, and the answer needs the lock held here, so the upload
    // runs on its own thread.
    std::thread upload([&] { result = owner.upload("", kPng, false, "/api/v1/icon"); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waiting until the upload queues for the lock makes the overlap certain, so that the name
    // change below really falls in the middle of it.
    while (s.state().settings_write.waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(s.state().settings_write.waiting(), 1u);
    auto copy = lib::settings_snapshot(s.state());
    copy.name = "Neuer Name";
    ASSERT_TRUE(s.with_db([&](db::Sql& c) { return settings::save_settings(c, copy); }));
    lib::replace_settings(s.state(), copy);
    // Assigning an empty guard releases the lock, after the changed name is both saved and visible
    // in memory.
    guard = AsyncMutex::Guard{};
    // The result is written by the other thread and must not be read before this join.
    upload.join();
    ASSERT_EQ(result.status, 200) << result.body;
    auto now = lib::settings_snapshot(s.state());
    // An upload that had copied the settings before it got the lock would write the old name back
    // here.
    EXPECT_EQ(now.name, "Neuer Name");
    EXPECT_EQ(now.icon, nlohmann::json::parse(result.body)["icon"].get<std::string>());
    auto stored = s.with_db([](db::Sql& c) { return settings::load_settings(c); });
    ASSERT_TRUE(stored);
    // The database and the memory copy must agree on the whole of the settings, not just on the
    // two fields changed.
    EXPECT_EQ(*stored, now);
}

TEST(HttpFilesIcon, AFailedSettingsSaveRemovesTheNewFile) {
    TestServer s;
    Uploader owner(s, s.add_user(NewUser{.name = "chef", .role = 0, .owner = true}).token);
    auto mia = s.add_user("mia");
    Uploader member(s, mia.token);
    // Writes to the settings and users fail from now on.
    ASSERT_TRUE(s.with_db([](db::Sql& c) {
        // Set up after the users are added. The settings are blocked for both update and insert,
        // so the save fails whichever statement it uses; the trigger on users does the same for
        // the avatar.
        return c.exec(
            "CREATE TRIGGER no_settings BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, "
            "'nein'); END; CREATE TRIGGER no_settings_insert BEFORE INSERT ON settings BEGIN "
            "SELECT RAISE(ABORT, 'nein'); END; CREATE TRIGGER no_avatar BEFORE UPDATE ON users "
            "BEGIN SELECT RAISE(ABORT, 'nein'); END;");
    }));
    auto r = owner.upload("", kPng, false, "/api/v1/icon");
    EXPECT_EQ(r.status, 500) << r.body;
    auto a = member.upload("", kPng, false, "/api/v1/avatar");
    EXPECT_EQ(a.status, 500) << a.body;
    // Both images were refused at the last step, after their bytes had arrived, and neither may
    // leave a file that no row names.
    EXPECT_TRUE(names_in(s.avatars()).empty());
    // A save that failed must not show in memory either, or the server would offer an icon that
    // does not exist.
    EXPECT_EQ(lib::settings_snapshot(s.state()).icon, std::nullopt);
}

}  // namespace
}  // namespace kestrum::http
