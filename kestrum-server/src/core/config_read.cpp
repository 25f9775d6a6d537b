/*
 * Turns the text of a TOML file into a Config, starting from the defaults and overwriting the
 * fields whose keys are present. load reads the bytes, checks that they are UTF-8, hands them to
 * parse and passes the result through validate. parse runs toml++ and then read_root, which calls
 * one reader per section. The first fault stops the reading and travels up as a Failure, which
 * parse renders against the same text. A key that no reader knows is skipped without an error.
 */
#include "core/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <toml++/toml.h>

#include "core/error.hpp"
#include "core/utf8.hpp"

// Reading server.toml: the TOML reader with its fault messages, and loading the file.

namespace kestrum::config {

// A value-initialised Config is both the base that parse overwrites key by key and what load
// returns when the file does not exist.
Config default_config() {
    return Config{};
}

namespace {

// UTF-8 byte order mark, which parse strips so that the first line quoted in a message does not
// begin with it.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading a document.

namespace {

// One fault on its way from a reader to parse. It owns its strings, with path in dotted form such
// as media.ice_servers[0].urls and reason as finished text, so it does not depend on the node it
// describes.
struct Failure {
    toml::source_region where;  // begin.line == 0: no position known
    std::string path;
    std::string reason;
};
// With the default T a Step carries success or a Failure and nothing else; the readers deliver
// their value through an out parameter instead.
template <class T = void>
using Step = std::expected<T, Failure>;

// "tls" and "cert_path" give "tls.cert_path"; an empty base gives the key alone, without a leading
// dot.
std::string join_path(std::string_view base, std::string_view key) {
    if (base.empty()) return std::string(key);
    std::string out(base);
    out += '.';
    out += key;
    return out;
}

// Scalars are named with their value, lists and tables by kind alone, to keep the message on one
// line. The as_ calls need no null check because type() has already chosen the case, and quote
// escapes line breaks inside strings.
std::string describe(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string:
            return "Zeichenkette " + quote(n.as_string()->get());
        case toml::node_type::integer:
            return "Ganzzahl `" + std::to_string(n.as_integer()->get()) + "`";
        case toml::node_type::floating_point:
            return "Gleitkommazahl `" + format_double(n.as_floating_point()->get()) + "`";
        case toml::node_type::boolean:
            return std::string("Wahrheitswert `") + (n.as_boolean()->get() ? "true" : "false") +
                   "`";
        case toml::node_type::array:
            return "Liste";
        case toml::node_type::table:
            return "Tabelle";
        case toml::node_type::date:
            return "Datum";
        case toml::node_type::time:
            return "Uhrzeit";
        case toml::node_type::date_time:
            return "Zeitstempel";
        default:
            return "unbekannter Wert";
    }
}

// For a node of the wrong TOML type: port = "80" is reported as Zeichenkette "80" where a 16-bit
// integer was expected.
std::unexpected<Failure> wrong_type(const toml::node& n, std::string path,
                                    std::string_view expected) {
    return std::unexpected(
        Failure{n.source(), std::move(path),
                "ungültiger Typ: " + describe(n) + ", erwartet wurde " + std::string(expected)});
}

// For a node of the right type whose value does not fit: port = 70000 is an integer, but lies
// above 65535.
std::unexpected<Failure> bad_value(const toml::node& n, std::string path,
                                   std::string_view expected) {
    return std::unexpected(
        Failure{n.source(), std::move(path),
                "ungültiger Wert: " + describe(n) + ", erwartet wurde " + std::string(expected)});
}

// These phrases complete the "erwartet wurde" part of a message. The ranges are plain text and not
// derived from a type, so the phrase given to read_uint must match the width of the field it
// fills.
constexpr std::string_view kText = "eine Zeichenkette";
constexpr std::string_view kBool = "ein Wahrheitswert";
constexpr std::string_view kU16 = "eine vorzeichenlose 16-Bit-Ganzzahl (0 bis 65535)";
constexpr std::string_view kU32 = "eine vorzeichenlose 32-Bit-Ganzzahl (0 bis 4294967295)";
constexpr std::string_view kU64 = "eine vorzeichenlose 64-Bit-Ganzzahl";
constexpr std::string_view kDouble = "eine Gleitkommazahl";
constexpr std::string_view kList = "eine Liste";

using Entry = std::pair<std::string_view, const toml::node*>;

// The entries of a table in the order they stand in the file, so that the first fault in the
// file is the one reported.
std::vector<Entry> entries(const toml::table& t) {
    // A toml++ table iterates in key order, not file order, so the position is kept beside each
    // entry for sorting.
    std::vector<std::pair<toml::source_position, Entry>> tmp;
    for (const auto& [key, node] : t) {
        auto pos = key.source().begin;
        if (!pos) pos = {std::numeric_limits<toml::source_index>::max(), 0};
        // The entry borrows the key text and the node from t, so the result must not outlive the
        // table.
        tmp.push_back({pos, {key.str(), &node}});
    }
    // Line decides first, then column: (3,1) comes before (3,9), and that before (4,1). Being
    // stable, the sort leaves entries with equal positions in the table's own order.
    std::stable_sort(tmp.begin(), tmp.end(), [](const auto& a, const auto& b) {
        return std::pair(a.first.line, a.first.column) < std::pair(b.first.line, b.first.column);
    });
    std::vector<Entry> out;
    out.reserve(tmp.size());
    for (auto& e : tmp) out.push_back(e.second);
    return out;
}

// No conversion takes place, so a number is a fault here. out is written only on success, and an
// empty string is accepted.
Step<> read_text(const toml::node& n, std::string path, std::string& out) {
    const auto* v = n.as_string();
    if (!v) return wrong_type(n, std::move(path), kText);
    out = v->get();
    return {};
}

Step<> read_bool(const toml::node& n, std::string path, bool& out) {
    const auto* v = n.as_boolean();
    if (!v) return wrong_type(n, std::move(path), kBool);
    out = v->get();
    return {};
}

// TOML integers arrive as signed 64-bit values, so the range of T is checked before narrowing. For
// a 16-bit T, 65535 passes and 65536 is a bad value; for a 64-bit T only the sign can fail.
template <class T>
Step<> read_uint(const toml::node& n, std::string path, T& out, std::string_view expected) {
    const auto* v = n.as_integer();
    if (!v) return wrong_type(n, std::move(path), expected);
    const std::int64_t x = v->get();
    // The sign must be tested before the cast: -1 would turn into 18446744073709551615, which
    // passes the comparison for a 64-bit T.
    if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max()) {
        return bad_value(n, std::move(path), expected);
    }
    out = static_cast<T>(x);
    return {};
}

Step<> read_double(const toml::node& n, std::string path, double& out) {
    if (const auto* f = n.as_floating_point()) {
        out = f->get();
        return {};
    }
    // Integers are welcome where a rate is expected, so ops_per_sec = 5 reads as 5.0. TOML's nan
    // and inf get through the branch above and are refused later by validate.
    if (const auto* i = n.as_integer()) {
        out = static_cast<double>(i->get());
        return {};
    }
    return wrong_type(n, std::move(path), kDouble);
}

Step<> read_text_list(const toml::node& n, std::string path, std::vector<std::string>& out) {
    const auto* arr = n.as_array();
    if (!arr) return wrong_type(n, std::move(path), kList);
    // Cleared only after the type check: a list in the file replaces what out held, while a wrong
    // type leaves it alone.
    out.clear();
    for (std::size_t i = 0; i < arr->size(); ++i) {
        std::string s;
        // The index goes into the path, so the second URL of the first server is named
        // media.ice_servers[0].urls[1].
        TRY(read_text((*arr)[i], path + "[" + std::to_string(i) + "]", s));
        out.push_back(std::move(s));
    }
    return {};
}

// Gives the node as a table, or a fault that names the expected record. The pointer refers into n
// and lives only as long as the document.
Step<const toml::table*> section(const toml::node& n, const std::string& path,
                                 std::string_view record) {
    const auto* t = n.as_table();
    if (!t) return wrong_type(n, path, "eine Tabelle (" + std::string(record) + ")");
    return t;
}

// Fields are overwritten one at a time, so a fault partway through leaves earlier ones changed.
// That does no harm because parse then discards the whole Config; the other section readers work
// the same way.
Step<> read_tls(const toml::node& n, const std::string& path, TlsConfig& out) {
    const auto* t = TRY(section(n, path, "TlsConfig"));
    for (const auto& [key, v] : entries(*t)) {
        auto p = join_path(path, key);
        if (key == "enabled") {
            TRY(read_bool(*v, p, out.enabled));
        } else if (key == "cert_path") {
            TRY(read_text(*v, p, out.cert_path));
        } else if (key == "key_path") {
            TRY(read_text(*v, p, out.key_path));
        }
    }
    return {};
}

// The one reader with a mandatory key. Only the presence of urls is checked here: urls = [] passes
// and is turned down by validate.
Step<> read_ice_server(const toml::node& n, const std::string& path, IceServer& out) {
    const auto* t = TRY(section(n, path, "IceServer"));
    bool have_urls = false;
    for (const auto& [key, v] : entries(*t)) {
        auto p = join_path(path, key);
        if (key == "urls") {
            TRY(read_text_list(*v, p, out.urls));
            have_urls = true;
        } else if (key == "username") {
            // emplace() first makes the optional hold an empty string and then lets read_text fill
            // it, so username = "" stays distinct from a missing username.
            TRY(read_text(*v, p, out.username.emplace()));
        } else if (key == "credential") {
            TRY(read_text(*v, p, out.credential.emplace()));
        }
    }
    // A missing key has no position of its own, so the fault points at the server's table.
    if (!have_urls) return std::unexpected(Failure{n.source(), path, "fehlendes Feld `urls`"});
    return {};
}

// Each key is judged alone. Rules that span several fields, such as relay_port_min not exceeding
// relay_port_max, are left to validate.
Step<> read_media(const toml::node& n, const std::string& path, MediaConfig& out) {
    const auto* t = TRY(section(n, path, "MediaConfig"));
    for (const auto& [key, v] : entries(*t)) {
        auto p = join_path(path, key);
        if (key == "stun_enabled") {
            TRY(read_bool(*v, p, out.stun_enabled));
        } else if (key == "turn_enabled") {
            TRY(read_bool(*v, p, out.turn_enabled));
        } else if (key == "udp_port") {
            TRY(read_uint(*v, p, out.udp_port, kU16));
        } else if (key == "relay_ip") {
            TRY(read_text(*v, p, out.relay_ip));
        } else if (key == "relay_port_min") {
            TRY(read_uint(*v, p, out.relay_port_min, kU16));
        } else if (key == "relay_port_max") {
            TRY(read_uint(*v, p, out.relay_port_max, kU16));
        } else if (key == "ice_servers") {
            const auto* arr = v->as_array();
            if (!arr) return wrong_type(*v, p, kList);
            // The list in the file replaces the existing servers instead of adding to them. An
            // empty list therefore clears them, which write_media_section relies on.
            out.ice_servers.clear();
            for (std::size_t i = 0; i < arr->size(); ++i) {
                // Each server is built in a local and appended only once it has been read
                // completely.
                IceServer s;
                TRY(read_ice_server((*arr)[i], p + "[" + std::to_string(i) + "]", s));
                out.ice_servers.push_back(std::move(s));
            }
        } else if (key == "max_voice_participants") {
            TRY(read_uint(*v, p, out.max_voice_participants, kU64));
        }
    }
    return {};
}

// Counts must be TOML integers while rates take either number type: max_connections = 10.0 is a
// type fault, ops_per_sec = 10 is not.
Step<> read_limits(const toml::node& n, const std::string& path, LimitsConfig& out) {
    const auto* t = TRY(section(n, path, "LimitsConfig"));
    for (const auto& [key, v] : entries(*t)) {
        auto p = join_path(path, key);
        if (key == "max_connections") {
            TRY(read_uint(*v, p, out.max_connections, kU64));
        } else if (key == "max_connections_per_ip") {
            TRY(read_uint(*v, p, out.max_connections_per_ip, kU64));
        } else if (key == "ops_per_sec") {
            TRY(read_double(*v, p, out.ops_per_sec));
        } else if (key == "ops_burst") {
            TRY(read_double(*v, p, out.ops_burst));
        } else if (key == "messages_per_sec") {
            TRY(read_double(*v, p, out.messages_per_sec));
        } else if (key == "messages_burst") {
            TRY(read_double(*v, p, out.messages_burst));
        } else if (key == "auth_per_min") {
            TRY(read_double(*v, p, out.auth_per_min));
        } else if (key == "auth_burst") {
            TRY(read_double(*v, p, out.auth_burst));
        } else if (key == "session_days") {
            TRY(read_uint(*v, p, out.session_days, kU32));
        }
    }
    return {};
}

// Any string is taken as the level here; validate compares it with the permitted names.
Step<> read_log(const toml::node& n, const std::string& path, LogConfig& out) {
    const auto* t = TRY(section(n, path, "LogConfig"));
    for (const auto& [key, v] : entries(*t)) {
        auto p = join_path(path, key);
        if (key == "level") {
            TRY(read_text(*v, p, out.level));
        } else if (key == "max_files") {
            TRY(read_uint(*v, p, out.max_files, kU64));
        }
    }
    return {};
}

// At the top level the key is already the whole path, so nothing is joined. Plain keys and section
// tables arrive in one list, in file order.
Step<> read_root(const toml::table& t, Config& out) {
    for (const auto& [key, v] : entries(t)) {
        const std::string p(key);
        if (key == "bind") {
            TRY(read_text(*v, p, out.bind));
        } else if (key == "port") {
            TRY(read_uint(*v, p, out.port, kU16));
        } else if (key == "public_host") {
            TRY(read_text(*v, p, out.public_host));
        } else if (key == "tls") {
            TRY(read_tls(*v, p, out.tls));
        } else if (key == "media") {
            TRY(read_media(*v, p, out.media));
        } else if (key == "limits") {
            TRY(read_limits(*v, p, out.limits));
        } else if (key == "log") {
            TRY(read_log(*v, p, out.log));
        }
    }
    return {};
}

// Line `line` (counted from 1) of the text, without its line break.
std::string_view nth_line(std::string_view text, std::size_t line) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < line; ++i) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    auto end = text.find('\n', start);
    auto out =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // With CRLF files the search for '\n' leaves the carriage return behind, which would otherwise
    // end up in the printed message.
    if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
    return out;
}

// The reader's message: position header, the offending line with "^" marks, the reason.
std::string format_failure(std::string_view text, const toml::source_region& where,
                           std::string_view path, std::string_view reason) {
    std::string out;
    // Without a position there is no line to quote, so the key path tells where the fault is. The
    // form with a position does not print the path.
    if (!where.begin) {
        out.append(reason).append("\nin `").append(path).append("`\n");
        return out;
    }
    const std::size_t line = where.begin.line;
    const std::size_t column = where.begin.column;
    const std::string line_no = std::to_string(line);
    // One blank more than the digits puts the bar under the one in "12 | ": two digits plus one
    // blank, then the bar.
    const std::string gutter(line_no.size() + 1, ' ');
    const std::string_view line_text = nth_line(text, line);
    const std::size_t width = utf8::count(line_text);
    // Columns count from 1, so a line of 12 characters with the fault at column 8 has room for 5
    // marks. A column past the end gives 0, which also keeps the unsigned subtraction from
    // wrapping.
    const std::size_t room = width >= column ? width - column + 1 : 0;
    // The end column is taken as exclusive: for port = 70000 the value runs from column 8 to 13
    // and gets 5 marks. A region that ends on another line is marked to the end of its first line.
    std::size_t marks = where.end.line == where.begin.line && where.end.column > column
                            ? where.end.column - column
                            : room;
    // At least one mark is drawn even when the fault lies just past the end of the line.
    marks = std::max<std::size_t>(1, std::min(marks, room));
    out += "TOML parse error at line " + line_no + ", column " + std::to_string(column) + "\n";
    out += gutter + "|\n";
    out += line_no + " | ";
    out += line_text;
    out += "\n";
    // Of the column blanks, one matches the blank after the bar above and the remaining column - 1
    // stand under the characters before the fault.
    out += gutter + "|" + std::string(column, ' ') + std::string(marks, '^') + "\n";
    out.append(reason).append("\n");
    return out;
}

}  // namespace

std::expected<Config, std::string> parse(std::string_view toml_text) {
    // The view itself is shortened, so toml++ and format_failure count lines and columns from the
    // same start.
    if (toml_text.starts_with(kBom)) toml_text.remove_prefix(kBom.size());
    toml::parse_result doc = toml::parse(toml_text);
    if (!doc) {
        const auto& err = doc.error();
        // A syntax error belongs to no key, hence the empty path.
        return std::unexpected(format_failure(toml_text, err.source(), "", err.description()));
    }
    Config out = default_config();
    // The readers borrow keys and nodes from doc, which must therefore stay alive during this
    // call. The resulting Config holds its own copies.
    auto read = read_root(doc.table(), out);
    if (!read) {
        return std::unexpected(
            format_failure(toml_text, read.error().where, read.error().path, read.error().reason));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Loading.

std::string ConfigError::text() const {
    // Read and Parse append detail to their heading; Invalid leaves detail aside and joins the
    // messages from validate with "; ".
    switch (kind) {
        case Kind::Read:
            return "Konfigurationsdatei konnte nicht gelesen werden: " + detail;
        case Kind::Parse:
            return "Konfigurationsdatei ist beschädigt: " + detail;
        case Kind::Invalid: {
            std::string out = "Ungültige Konfiguration: ";
            for (std::size_t i = 0; i < messages.size(); ++i) {
                if (i) out += "; ";
                out += messages[i];
            }
            return out;
        }
    }
    return {};
}

namespace {

// Takes the error number as an argument so that callers can save errno before a later call changes
// it.
std::unexpected<ConfigError> read_error(int err) {
    ConfigError e;
    e.kind = ConfigError::Kind::Read;
    e.io_error = std::error_code(err, std::system_category());
    e.detail = e.io_error.message();
    return std::unexpected(std::move(e));
}

}  // namespace

std::expected<Config, ConfigError> load(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a missing parent directory or a dangling link also ends in
    // ENOENT. The defaults returned then do not pass through validate.
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        // Only a path that does not exist means "no file yet"; a file we may not see or read
        // must not silently start the server on defaults.
        if (err == ENOENT) return default_config();
        return read_error(err);
    }
    // O_NONBLOCK keeps a FIFO at the path from blocking the open; regular files ignore it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // A file that vanishes between stat and open is a read error, not a reason to use the
    // defaults.
    if (fd < 0) return read_error(errno);
    std::string data;
    char buf[64 * 1024];
    // A read may return fewer bytes than asked for, so the loop runs until it gets 0. A file of
    // 70000 bytes needs at least two reads with data, 65536 and 4464, and one more that reports
    // the end.
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the call before it delivered anything, so repeating it loses no
            // data.
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return read_error(err);
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked before parsing so that a wrong encoding is reported as a Read error with its own
    // text. No system call failed, so io_error keeps its initial value.
    if (!utf8::valid(data)) {
        ConfigError e;
        e.kind = ConfigError::Kind::Read;
        e.detail = "die Datei ist kein gültiges UTF-8";
        return std::unexpected(std::move(e));
    }
    auto config = parse(data);
    if (!config) {
        ConfigError e;
        e.kind = ConfigError::Kind::Parse;
        e.detail = std::move(config).error();
        return std::unexpected(std::move(e));
    }
    // An Invalid error carries the complete list, so all complaints can be shown at once.
    auto messages = validate(*config);
    if (!messages.empty()) {
        ConfigError e;
        e.kind = ConfigError::Kind::Invalid;
        e.messages = std::move(messages);
        return std::unexpected(std::move(e));
    }
    // The result has a different error type than parse returns, so the Config is moved out and
    // wrapped anew.
    return std::move(*config);
}

}  // namespace kestrum::config
