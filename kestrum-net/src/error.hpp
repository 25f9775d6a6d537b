// The failure of every networking call (NetError), its JSON form, and the classification of a
// transport failure from its structured causes: the verifier's verdict on that very connection,
// the socket's error code and our own deadline. Error texts are never searched.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace kestrum::net {

struct NetError {
    enum class Kind { Untrusted, Mismatch, BadUrl, Connect, Timeout, Status };
    Kind kind = Kind::Connect;
    std::string fingerprint;   // untrusted
    std::string expected;      // mismatch: the client's pin
    std::string actual;        // mismatch: the presented fingerprint
    std::string message;       // bad_url, connect
    std::uint16_t status = 0;  // status

    static NetError untrusted(std::string fp);
    static NetError mismatch(std::string expected, std::string actual);
    static NetError bad_url(std::string message);
    static NetError connect(std::string message);
    static NetError timeout();
    static NetError status_error(std::uint16_t status);

    bool operator==(const NetError&) const = default;
};

template <class T>
using NetResult = std::expected<T, NetError>;

// The kind's name as written in "kind".
std::string_view kind_name(NetError::Kind k);
// Compact JSON with the members sorted by name, "status" as a number.
std::string to_json(const NetError& e);

// What the pin verifier decided for one TLS connection.
struct Verdict {
    enum class Kind { None, Accepted, Untrusted, Mismatch };
    Kind kind = Kind::None;
    std::string fingerprint;  // the certificate presented on this connection
};

// One failed request or connection attempt, as the transport saw it.
struct Failure {
    enum class Stage {
        Build,     // the request could not be formed (URL, header value)
        Send,      // connecting, TLS, writing the request, reading the answer's head
        Body,      // reading the answer's body
        TooLarge,  // the answer's body passed the in-memory cap
        Open,      // a WebSocket opening (text: the client's own one-line description)
    };
    Stage stage = Stage::Send;
    std::string url;
    boost::system::error_code ec;
    Verdict verdict;
    bool deadline = false;  // our own time limit ran out
    std::string text;       // Open: the short description

    static Failure at(Stage stage, std::string url = {}, boost::system::error_code ec = {});
};

struct PinnedClient;

// The short one-line description of a failure (no causes).
std::string short_description(const Failure& f);
// Failure -> NetError, by the pin verdict, the deadline and the error code, in that order.
NetError classify_error(const PinnedClient& client, const Failure& f);

// The longest prefix of at most max bytes that ends on a UTF-8 character boundary.
std::string_view cut_utf8(std::string_view s, std::size_t max);
// The text with each maximal ill-formed subpart replaced by one U+FFFD.
std::string decode_lossy(std::string_view bytes);
// "{strerror} (os error N)", the message of a file failure.
std::string os_error_text(int err);

}  // namespace kestrum::net
