/*
 * Builds the errors that callers receive and the texts inside them. A failed transport step is
 * recorded with Failure::at; classify_error later turns that record into a NetError, taking its
 * message from short_description cut by cut_utf8, and to_json writes the result out. decode_lossy
 * and os_error_text stand apart from that path and work on plain input. Nothing here keeps state
 * between calls.
 */
#include "error.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <cstring>
#include <nlohmann/json.hpp>

#include "client.hpp"

namespace kestrum::net {

// Like the factories below, sets just the fields its kind uses and leaves the others at their
// defaults, so operator== on two errors of one kind compares only what matters.
NetError NetError::untrusted(std::string fp) {
    NetError e;
    e.kind = Kind::Untrusted;
    e.fingerprint = std::move(fp);
    return e;
}
NetError NetError::mismatch(std::string expected, std::string actual) {
    NetError e;
    e.kind = Kind::Mismatch;
    e.expected = std::move(expected);
    e.actual = std::move(actual);
    return e;
}
NetError NetError::bad_url(std::string message) {
    NetError e;
    e.kind = Kind::BadUrl;
    e.message = std::move(message);
    return e;
}
NetError NetError::connect(std::string message) {
    NetError e;
    e.kind = Kind::Connect;
    e.message = std::move(message);
    return e;
}
NetError NetError::timeout() {
    NetError e;
    e.kind = Kind::Timeout;
    return e;
}
NetError NetError::status_error(std::uint16_t status) {
    NetError e;
    e.kind = Kind::Status;
    e.status = status;
    return e;
}

std::string_view kind_name(NetError::Kind k) {
    switch (k) {
        case NetError::Kind::Untrusted:
            return "untrusted";
        case NetError::Kind::Mismatch:
            return "mismatch";
        case NetError::Kind::BadUrl:
            return "bad_url";
        case NetError::Kind::Connect:
            return "connect";
        case NetError::Kind::Timeout:
            return "timeout";
        case NetError::Kind::Status:
            return "status";
    }
    // Reached only by a value outside the enumerators, since every case above returns.
    return "connect";
}

std::string to_json(const NetError& e) {
    // nlohmann::json keeps object keys sorted, which is the order the form asks for.
    nlohmann::json j = nlohmann::json::object();
    j["kind"] = kind_name(e.kind);
    switch (e.kind) {
        case NetError::Kind::Untrusted:
            j["fingerprint"] = e.fingerprint;
            break;
        case NetError::Kind::Mismatch:
            j["expected"] = e.expected;
            j["actual"] = e.actual;
            break;
        case NetError::Kind::BadUrl:
        case NetError::Kind::Connect:
            j["message"] = e.message;
            break;
        case NetError::Kind::Timeout:
            break;
        case NetError::Kind::Status:
            j["status"] = e.status;
            break;
    }
    // The replace handler writes U+FFFD for ill-formed UTF-8 in a message; the default handler
    // would throw, so reporting an error could itself fail.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Verdict, deadline and text keep their defaults here; code that knows them adds them afterwards,
// as Timing::fail does for the deadline.
Failure Failure::at(Stage stage, std::string url, boost::system::error_code ec) {
    Failure f;
    f.stage = stage;
    f.url = std::move(url);
    f.ec = ec;
    return f;
}

std::string short_description(const Failure& f) {
    switch (f.stage) {
        case Failure::Stage::Build:
            return "builder error";
        case Failure::Stage::Send:
            return "error sending request for url (" + f.url + ")";
        case Failure::Stage::Body:
            return "request or response body error for url (" + f.url + ")";
        case Failure::Stage::TooLarge:
            return "response too large";
        case Failure::Stage::Open:
            return f.text;
    }
    return f.text;
}

namespace {

bool is_timeout(const boost::system::error_code& ec) {
    return ec == boost::beast::error::timeout || ec == boost::asio::error::timed_out;
}

bool is_refused(const boost::system::error_code& ec) {
    return ec == boost::asio::error::connection_refused;
}

}  // namespace

// The verdict comes first because a rejected certificate also makes the handshake fail with an
// error code, which alone would read as an ordinary connection error. None and Accepted settle
// nothing and fall through.
NetError classify_error(const PinnedClient& client, const Failure& f) {
    switch (f.verdict.kind) {
        case Verdict::Kind::Mismatch:
            return NetError::mismatch(client.pin.value_or(""), f.verdict.fingerprint);
        case Verdict::Kind::Untrusted:
            return NetError::untrusted(f.verdict.fingerprint);
        default:
            break;
    }
    // cut_utf8 returns a view into the temporary description, so it is copied within the same
    // expression. The cut comes before the prefix below is added: a refused connection's message
    // can reach 320 bytes.
    std::string message(cut_utf8(short_description(f), 300));
    if (f.deadline || is_timeout(f.ec)) return NetError::timeout();
    if (is_refused(f.ec)) return NetError::connect("connection refused: " + message);
    return NetError::connect(std::move(message));
}

// Example: "aé" has 3 bytes; with max 2, byte 2 is a continuation byte, so end drops to 1 and the
// result is "a". The view shares the storage of s.
std::string_view cut_utf8(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t end = max;
    // Step back over continuation bytes to the start of the character that byte `max` is in.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

// Each pass moves i forward by at least one byte, so the loop ends on any input. E2 82 41 gives
// one U+FFFD for the first two bytes, then "A".
std::string decode_lossy(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char b = byte(i);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
        // C0 and C1 could only start overlong forms, so they join F5 and above and stray
        // continuation bytes in the last branch.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            // The narrowed second byte shuts out overlong forms after E0 and surrogates after ED;
            // the F0 and F4 limits below do the same for overlong forms and values past U+10FFFF.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k <= need && i + k < s.size(); ++k) {
            const unsigned char c = byte(i + k);
            const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) break;
        }
        // k counts the accepted bytes, lead included. When it falls short, the byte that broke the
        // sequence is not skipped but read again as a possible lead.
        if (k == need + 1) {
            out.append(s.substr(i, k));
        } else {
            out += kReplacement;  // the maximal subpart that could have started a character
        }
        i += k;
    }
    return out;
}

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace kestrum::net
