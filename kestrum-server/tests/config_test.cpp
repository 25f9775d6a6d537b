/*
 * These tests pin how a server configuration is read from TOML, checked, loaded from disk, written
 * back and taken in as JSON. The reading and checking tests are mostly tables: a row holds an
 * input and the full expected result, and a loop at the end of the test runs the rows under their
 * names. Expected configurations are built from default_config() plus a few changes, so a field
 * that moves by accident shows up in the comparison. Parsing and checking are kept apart: parse
 * accepts values that validate refuses, and load runs both in that order. The later tests close
 * the circle by writing a Config as TOML and reading it back to an equal one.
 */
#include "core/config.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include <gtest/gtest.h>

#include "core/config_json.hpp"
#include "core/log.hpp"
#include "test_util.hpp"

namespace kestrum::config {
namespace {

using testing::TempDir;
using testing::write_file;

// A Config that differs from the defaults by what `change` does to it.
Config with(const std::function<void(Config&)>& change) {
    // Starting from default_config() and not from an empty Config matters: parse fills in the same
    // defaults for missing keys, so a row has to name just the fields its document sets. The
    // result is returned by value, so rows share no state.
    Config c = default_config();
    change(c);
    return c;
}

// ---------------------------------------------------------------------------------------------
// Defaults and reading.

TEST(ConfigDefaults, EveryKey) {
    // The values are spelled out here because the other tests build their expectations from
    // default_config() and would follow a changed default without noticing. A deliberate change of
    // a default has to be made here and in the golden file used by the writing test. The last line
    // requires the defaults to pass the checks.
    const Config c = default_config();
    EXPECT_EQ(c.bind, "127.0.0.1");
    EXPECT_EQ(c.port, 7878);
    EXPECT_EQ(c.public_host, "");
    EXPECT_TRUE(c.tls.enabled);
    EXPECT_EQ(c.tls.cert_path, "");
    EXPECT_EQ(c.tls.key_path, "");
    EXPECT_TRUE(c.media.stun_enabled);
    EXPECT_FALSE(c.media.turn_enabled);
    EXPECT_EQ(c.media.udp_port, 3478);
    EXPECT_EQ(c.media.relay_ip, "");
    EXPECT_EQ(c.media.relay_port_min, 49160);
    EXPECT_EQ(c.media.relay_port_max, 49200);
    EXPECT_TRUE(c.media.ice_servers.empty());
    EXPECT_EQ(c.media.max_voice_participants, 10u);
    EXPECT_EQ(c.limits.max_connections, 500u);
    EXPECT_EQ(c.limits.max_connections_per_ip, 20u);
    EXPECT_EQ(c.limits.ops_per_sec, 10.0);
    EXPECT_EQ(c.limits.ops_burst, 40.0);
    EXPECT_EQ(c.limits.messages_per_sec, 2.0);
    EXPECT_EQ(c.limits.messages_burst, 10.0);
    EXPECT_EQ(c.limits.auth_per_min, 6.0);
    EXPECT_EQ(c.limits.auth_burst, 10.0);
    EXPECT_EQ(c.limits.session_days, 30u);
    EXPECT_EQ(c.log.level, "info");
    EXPECT_EQ(c.log.max_files, 7u);
    EXPECT_TRUE(validate(c).empty());
}

// The whole Config is compared, so a row also proves that keys absent from its document keep their
// defaults. No row runs validate: what is tested is how text becomes values, not whether the
// server would accept them.
TEST(ConfigParse, ReadsDocuments) {
    struct Case {
        const char* name;
        const char* toml;
        Config expected;
    };
    const Case cases[] = {
        {"empty", "", default_config()},
        {"comments only", "# nothing\n\n   # here\n", default_config()},
        {"byte-order mark", "\xEF\xBB\xBFport = 1\n", with([](Config& c) { c.port = 1; })},
        {"one media key", "[media]\nudp_port = 4000\n",
         with([](Config& c) { c.media.udp_port = 4000; })},
        {"root keys", "bind = \"::\"\nport = 65535\npublic_host = 'chat.example'\n",
         with([](Config& c) {
             c.bind = "::";
             c.port = 65535;
             c.public_host = "chat.example";
         })},
        {"integer forms",
         "port = 0x1F90\n[media]\nudp_port = 0o17\nrelay_port_min = 0b101\n"
         "relay_port_max = 50_000\n",
         with([](Config& c) {
             // The integer forms worked out: 0x1F90 is 4096 + 3840 + 144 = 8080, 0o17 is 8 + 7 =
             // 15, 0b101 is 4 + 1 = 5, and the underscore in 50_000 merely groups digits.
             c.port = 8080;
             c.media.udp_port = 15;
             c.media.relay_port_min = 5;
             c.media.relay_port_max = 50000;
         })},
        {"widest values",
         "[limits]\nsession_days = 4294967295\nmax_connections = 9223372036854775807\n",
         with([](Config& c) {
             // These are the largest values the two fields take from a file: 2^32 - 1 for the
             // 32-bit field and 2^63 - 1, the top of TOML's signed 64-bit integers, for the
             // unsigned 64-bit one.
             c.limits.session_days = 4294967295u;
             c.limits.max_connections = 9223372036854775807u;
         })},
        {"integer as double", "[limits]\nops_per_sec = 5\nauth_burst = -3\n", with([](Config& c) {
             // A field of type double takes a whole number without a decimal point. The reverse is
             // refused: 7878.0 for the port is an error in the table of refusals below. The
             // negative burst passes because ranges are left to validate.
             c.limits.ops_per_sec = 5.0;
             c.limits.auth_burst = -3.0;
         })},
        {"unknown keys everywhere",
         "Port = 1\nextra_key = [1, 2]\n[tls]\nenabled = false\nverify = 1\n[extra]\nx = { a = 1 "
         "}\n"
         "[extra.deeper]\ny = 2\n[[media.ice_servers]]\nurls = []\nprio = 3\n[log]\nLevel = 'x'\n",
         with([](Config& c) {
             // Keys are matched by exact case, so Port and Level count as unknown and leave port
             // and log.level at their defaults. Unknown keys and tables are skipped at the root,
             // in sections and inside an ice server; the server with empty urls and an unknown
             // prio equals a default-built IceServer.
             c.tls.enabled = false;
             c.media.ice_servers = {IceServer{}};
         })},
        {"ice servers",
         "[media]\nturn_enabled = true\n[[media.ice_servers]]\nurls = ['stun:a']\n"
         "username = 'u'\n[[media.ice_servers]]\nurls = ['turn:b', 'turns:c']\n"
         "credential = \"\"\"c\nd\"\"\"\n",
         with([](Config& c) {
             c.media.turn_enabled = true;
             // A missing username or credential stays std::nullopt, which is a different value
             // from an empty text. The order of the servers and of the URLs within them is kept,
             // and the line break inside the triple-quoted credential is part of its value.
             c.media.ice_servers = {
                 IceServer{{"stun:a"}, "u", std::nullopt},
                 IceServer{{"turn:b", "turns:c"}, std::nullopt, "c\nd"},
             };
         })},
        {"inline tables",
         "media = { stun_enabled = false, ice_servers = [ { urls = [] } ] }\n"
         "tls = { enabled = false }\n",
         with([](Config& c) {
             c.media.stun_enabled = false;
             c.media.ice_servers = {IceServer{}};
             c.tls.enabled = false;
         })},
        {"dotted keys", "tls.enabled = false\nlog.level = 'trace'\nlog.max_files = 0\n",
         with([](Config& c) {
             c.tls.enabled = false;
             c.log.level = "trace";
             c.log.max_files = 0;
         })},
        {"values read as they stand",
         "bind = ''\nport = 0\n[limits]\nsession_days = 0\n"
         "[log]\nlevel = 'loud'\n",
         with([](Config& c) {
             // An empty bind, port 0, zero session days and an unknown log level are faults for
             // validate, yet parse must hand them over unchanged. If it refused or corrected them,
             // the checks could not report them together later.
             c.bind = "";
             c.port = 0;
             c.limits.session_days = 0;
             c.log.level = "loud";
         })},
        {"empty section equals default", "[tls]\n[media]\n[limits]\n[log]\n", default_config()},
        {"CRLF line ends", "port = 9\r\n[log]\r\nlevel = 'warn'\r\n", with([](Config& c) {
             c.port = 9;
             c.log.level = "warn";
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse(c.toml);
        // The assertion must come before the dereference, since reading the value of a failed
        // result is not allowed. It also ends the test at the first row that fails to parse, so
        // later rows are not run in that case.
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.expected);
    }
}

// These values need a test of their own because a comparison of whole configurations cannot show
// them: NaN is unequal even to itself, and -0.0 compares equal to 0.0, so the sign has to be asked
// for with signbit. Infinite and negative rates are readable here; refusing them is the job of
// validate.
TEST(ConfigParse, SpecialFloats) {
    auto got = parse(
        "[limits]\nops_per_sec = nan\nops_burst = inf\nmessages_per_sec = -inf\n"
        "messages_burst = -0.0\nauth_per_min = 1e3\n");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(std::isnan(got->limits.ops_per_sec));
    EXPECT_EQ(got->limits.ops_burst, std::numeric_limits<double>::infinity());
    EXPECT_EQ(got->limits.messages_per_sec, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(got->limits.messages_burst, 0.0);
    EXPECT_TRUE(std::signbit(got->limits.messages_burst));
    EXPECT_EQ(got->limits.auth_per_min, 1000.0);
}

constexpr const char* kU16 = "eine vorzeichenlose 16-Bit-Ganzzahl (0 bis 65535)";

// The complete message is compared, including the gutter, the quoted source line, the carets and
// the final line break. Take `port = 65536`: the key, blanks and equals sign fill columns 1 to 7,
// so the value starts at column 8 and its five digits get five carets. Wrong types and values out
// of range get a German reason written for the expected type; syntax faults end in the reader's
// English text.
TEST(ConfigParse, RefusesWithPositionAndReason) {
    struct Case {
        const char* name;
        std::string toml;
        std::string message;
    };
    // A std::string is needed here because the rows join it to string literals with +, and two
    // plain character pointers cannot be added.
    const std::string u16 = kU16;
    const Case cases[] = {
        {"port too large", "port = 65536\n",
         "TOML parse error at line 1, column 8\n"
         "  |\n"
         "1 | port = 65536\n"
         "  |        ^^^^^\n"
         "ungültiger Wert: Ganzzahl `65536`, erwartet wurde " +
             u16 + "\n"},
        {"port negative", "port = -1\n",
         "TOML parse error at line 1, column 8\n  |\n1 | port = -1\n  |        ^^\n"
         "ungültiger Wert: Ganzzahl `-1`, erwartet wurde " +
             u16 + "\n"},
        {"whole float for an integer", "port = 7878.0\n",
         "TOML parse error at line 1, column 8\n  |\n1 | port = 7878.0\n  |        ^^^^^^\n"
         "ungültiger Typ: Gleitkommazahl `7878.0`, erwartet wurde " +
             u16 + "\n"},
        {"date for an integer", "port = 1979-05-27\n",
         "TOML parse error at line 1, column 8\n  |\n1 | port = 1979-05-27\n"
         "  |        ^^^^^^^^^^\n"
         "ungültiger Typ: Datum, erwartet wurde " +
             u16 + "\n"},
        {"session_days above 32 bits", "[limits]\nsession_days = 4294967296\n",
         "TOML parse error at line 2, column 16\n  |\n2 | session_days = 4294967296\n"
         "  |                ^^^^^^^^^^\n"
         "ungültiger Wert: Ganzzahl `4294967296`, erwartet wurde eine vorzeichenlose "
         "32-Bit-Ganzzahl (0 bis 4294967295)\n"},
        {"negative 64-bit", "[log]\nmax_files = -7\n",
         "TOML parse error at line 2, column 13\n  |\n2 | max_files = -7\n  |             ^^\n"
         "ungültiger Wert: Ganzzahl `-7`, erwartet wurde eine vorzeichenlose 64-Bit-Ganzzahl\n"},
        {"string for a double", "[limits]\nops_per_sec = \"5\"\n",
         "TOML parse error at line 2, column 15\n  |\n2 | ops_per_sec = \"5\"\n"
         "  |               ^^^\n"
         "ungültiger Typ: Zeichenkette \"5\", erwartet wurde eine Gleitkommazahl\n"},
        {"string for a boolean", "[media]\nstun_enabled = \"true\"\n",
         "TOML parse error at line 2, column 16\n  |\n2 | stun_enabled = \"true\"\n"
         "  |                ^^^^^^\n"
         "ungültiger Typ: Zeichenkette \"true\", erwartet wurde ein Wahrheitswert\n"},
        {"integer for a boolean", "[media]\nstun_enabled = 1\n",
         "TOML parse error at line 2, column 16\n  |\n2 | stun_enabled = 1\n"
         "  |                ^\n"
         "ungültiger Typ: Ganzzahl `1`, erwartet wurde ein Wahrheitswert\n"},
        {"list for a text, column in code points", "bind = [\"ä\"]\n",
         "TOML parse error at line 1, column 8\n  |\n1 | bind = [\"ä\"]\n  |        ^^^^^\n"
         "ungültiger Typ: Liste, erwartet wurde eine Zeichenkette\n"},
        {"single string for urls", "[[media.ice_servers]]\nurls = \"stun:a\"\n",
         "TOML parse error at line 2, column 8\n  |\n2 | urls = \"stun:a\"\n"
         "  |        ^^^^^^^^\n"
         "ungültiger Typ: Zeichenkette \"stun:a\", erwartet wurde eine Liste\n"},
        {"number inside urls", "[[media.ice_servers]]\nurls = [\"stun:a\", 5]\n",
         "TOML parse error at line 2, column 19\n  |\n2 | urls = [\"stun:a\", 5]\n"
         "  |                   ^\n"
         "ungültiger Typ: Ganzzahl `5`, erwartet wurde eine Zeichenkette\n"},
        {"urls missing", "[[media.ice_servers]]\nusername = \"u\"\ncredential = \"c\"\n",
         "TOML parse error at line 1, column 1\n  |\n1 | [[media.ice_servers]]\n"
         "  | ^^^^^^^^^^^^^^^^^^^^^\n"
         "fehlendes Feld `urls`\n"},
        {"urls missing inline", "media = { ice_servers = [ { username = \"u\" } ] }\n",
         "TOML parse error at line 1, column 27\n  |\n"
         "1 | media = { ice_servers = [ { username = \"u\" } ] }\n"
         "  |                           ^^^^^^^^^^^^^^^^^^\n"
         "fehlendes Feld `urls`\n"},
        {"ice_servers as a table", "[media.ice_servers]\nurls = []\n",
         "TOML parse error at line 1, column 1\n  |\n1 | [media.ice_servers]\n"
         "  | ^^^^^^^^^^^^^^^^^^^\n"
         "ungültiger Typ: Tabelle, erwartet wurde eine Liste\n"},
        {"string as an ice server", "[media]\nice_servers = [\n  \"stun:a\",\n]\n",
         "TOML parse error at line 3, column 3\n  |\n3 |   \"stun:a\",\n  |   ^^^^^^^^\n"
         "ungültiger Typ: Zeichenkette \"stun:a\", erwartet wurde eine Tabelle (IceServer)\n"},
        {"boolean as a section", "tls = false\n",
         "TOML parse error at line 1, column 7\n  |\n1 | tls = false\n  |       ^^^^^\n"
         "ungültiger Typ: Wahrheitswert `false`, erwartet wurde eine Tabelle (TlsConfig)\n"},
        {"number as a section", "media = 5\n",
         "TOML parse error at line 1, column 9\n  |\n1 | media = 5\n  |         ^\n"
         "ungültiger Typ: Ganzzahl `5`, erwartet wurde eine Tabelle (MediaConfig)\n"},
        {"string as a section", "limits = \"x\"\n",
         "TOML parse error at line 1, column 10\n  |\n1 | limits = \"x\"\n  |          ^^^\n"
         "ungültiger Typ: Zeichenkette \"x\", erwartet wurde eine Tabelle (LimitsConfig)\n"},
        {"multi-line value marks to the line end", "log = [\n 1,\n]\n",
         "TOML parse error at line 1, column 7\n  |\n1 | log = [\n  |       ^\n"
         "ungültiger Typ: Liste, erwartet wurde eine Tabelle (LogConfig)\n"},
        {"two-digit line number", std::string(9, '\n') + "port = 0.5\n",
         "TOML parse error at line 10, column 8\n   |\n10 | port = 0.5\n   |        ^^^\n"
         "ungültiger Typ: Gleitkommazahl `0.5`, erwartet wurde " +
             u16 + "\n"},
        {"first fault in the file wins", "port = 'x'\nbind = 1\n",
         "TOML parse error at line 1, column 8\n  |\n1 | port = 'x'\n  |        ^^^\n"
         "ungültiger Typ: Zeichenkette \"x\", erwartet wurde " +
             u16 + "\n"},
        {"escaped text in the reason", "port = \"a\\\"b\"\n",
         "TOML parse error at line 1, column 8\n  |\n1 | port = \"a\\\"b\"\n"
         "  |        ^^^^^^\n"
         "ungültiger Typ: Zeichenkette \"a\\\"b\", erwartet wurde " +
             u16 + "\n"},
        // Syntax faults carry the TOML reader's own reason.
        {"key defined twice", "port = 1\nport = 2\n",
         "TOML parse error at line 2, column 8\n  |\n2 | port = 2\n  |        ^\n"
         "Error while parsing key-value pair: cannot redefine existing integer 'port'\n"},
        {"table defined twice", "[tls]\nenabled = true\n[tls]\n",
         "TOML parse error at line 3, column 1\n  |\n3 | [tls]\n  | ^^^^^\n"
         "Error while parsing table header: cannot redefine existing table 'tls'\n"},
        {"unclosed table header", "[tls\n",
         "TOML parse error at line 1, column 5\n  |\n1 | [tls\n  |     ^\n"
         "Error while parsing table header: expected ']', saw '\\n'\n"},
        {"table header opened three times", "[[[\n",
         "TOML parse error at line 1, column 3\n  |\n1 | [[[\n  |   ^\n"
         "Error while parsing key: expected bare key starting character or string "
         "delimiter, saw '['\n"},
        {"key without value", "bind = \n",
         "TOML parse error at line 1, column 8\n  |\n1 | bind = \n  |        ^\n"
         "Error while parsing key-value pair: expected value, saw '\\n'\n"},
        {"bad escape", "bind = \"\\q\"\n",
         "TOML parse error at line 1, column 10\n  |\n1 | bind = \"\\q\"\n  |          ^^\n"
         "Error while parsing string: unknown escape sequence '\\q'\n"},
        {"integer beyond 64 bits", "port = 99999999999999999999\n",
         "TOML parse error at line 1, column 28\n  |\n1 | port = 99999999999999999999\n"
         "  |                            ^\n"
         "Error while parsing decimal integer: '99999999999999999999' is not representable in "
         "64 bits\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse(c.toml);
        ASSERT_FALSE(got.has_value());
        // The comparison is exact, so a changed wording in the reader library breaks the syntax
        // rows even if the code under test is the same. Rows for wrong types and ranges do not
        // depend on that wording.
        EXPECT_EQ(got.error(), c.message);
    }
}

// A key or table header of a few hundred thousand dotted parts nests that many tables; the
// reader walks them recursively, so such a file must be refused, not overflow the stack.
// Dots inside texts, comments and numbers are no key parts.
TEST(ConfigParse, DeeplyDottedKeysAreRefused) {
    // Joins n copies of `part` with dots, so parts("a", 3) gives a.a.a. The first copy is placed
    // before the loop, which therefore starts at 1 and adds n - 1 more.
    auto parts = [](const std::string& part, std::size_t n) {
        std::string key = part;
        for (std::size_t i = 1; i < n; ++i) key += "." + part;
        return key;
    };
    const std::size_t kHuge = 300000;
    const std::string reason = "Schlüssel mit mehr als 32 Teilen\n";
    struct Refused {
        const char* name;
        std::string toml;
        // Just the first line and the end of the message are compared, because the quoted source
        // line in between may hold hundreds of thousands of characters.
        std::string first_line;
    };
    // The expected column is that of the 32nd dot, the one that would start a 33rd part. With
    // one-letter parts a part and its dot take 2 columns, so the dot is at 64, or at 65 behind a
    // single bracket. A quoted part and its dot take 4 columns: 4 * 32 = 128, plus 2 for `[[`
    // gives 130, and plus 6 for `x = { ` gives 134. The second row puts dotted text and a dotted
    // comment in front, which must not add to the count.
    const Refused refused[] = {
        {"dotted key", parts("a", kHuge) + " = 1\n", "TOML parse error at line 1, column 64\n"},
        {"table header after dotted texts and comments",
         "# a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h\n"
         "public_host = \"" +
             parts("h", 40) + "\" # " + parts("c", 40) + "\n[" + parts("t", kHuge) + "]\n",
         "TOML parse error at line 3, column 65\n"},
        {"array-of-tables header with quoted parts", "[[" + parts("\"q\"", kHuge) + "]]\n",
         "TOML parse error at line 1, column 130\n"},
        {"key inside an inline table", "x = { " + parts("'l'", kHuge) + " = 1 }\n",
         "TOML parse error at line 1, column 134\n"},
        {"33 parts", parts("a", 33) + " = 1\n", "TOML parse error at line 1, column 64\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto got = parse(c.toml);
        ASSERT_FALSE(got.has_value());
        // The printed part of the message is cut to 200 characters, since a failure would
        // otherwise dump the huge key into the test output.
        EXPECT_TRUE(got.error().starts_with(c.first_line)) << got.error().substr(0, 200);
        EXPECT_TRUE(got.error().ends_with("^\n" + reason)) << got.error().substr(0, 200);
    }

    // The counterpart to the refusals: documents close to the limit, or full of dots that separate
    // no key parts, must still be read.
    struct Read {
        const char* name;
        std::string toml;
        Config expected;
    };
    // One hundred parts are well over the limit of 32, so if the count ran into a text, comment or
    // number, the document would be refused. The row with exactly 32 parts shows that the limit
    // itself is still allowed; its key is unknown, so the defaults come out.
    const std::string dotted = parts("d", 100);
    const Read read[] = {
        {"32 parts", parts("a", 32) + " = 1\n", default_config()},
        {"dots in texts, comments, numbers and dates",
         "public_host = '" + dotted + "' # " + dotted + "\nbind = \"" + dotted +
             "\\\"\"\nx = [1.5, 2.5, 1979-05-27T00:32:00.999, { y.z = 0.5 }]\n"
             "[log]\nlevel = \"\"\"\n" +
             dotted + "\n\"\"\"\"\nmax_files = 3\n[media]\nrelay_ip = '''" + dotted + "\n'''''\n",
         with([&](Config& c) {
             // The quotes at the ends of the texts are the hard part, because the scan has to know
             // where a text stops. In bind an escaped quote is followed by the real end. The level
             // closes with four quotes, of which one belongs to the text and three end it;
             // relay_ip closes with five, so two belong to it. The line break right after the
             // opening three quotes of the level is dropped, as TOML requires. Keys that follow
             // these texts must still be recognized.
             c.public_host = dotted;
             c.bind = dotted + "\"";
             c.log.level = dotted + "\n\"";
             c.log.max_files = 3;
             c.media.relay_ip = dotted + "\n''";
         })},
    };
    for (const auto& c : read) {
        SCOPED_TRACE(c.name);
        auto got = parse(c.toml);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Checks.

TEST(ConfigValidate, IpLiterals) {
    // Just a bare address in its usual written form counts: no host name, port, brackets, zone,
    // surrounding blank or leading zero in an IPv4 part, not even inside a mapped IPv6 address.
    // The last row has a zero byte after the address; its explicit length of 11 (9 characters, the
    // zero, the x) keeps that byte in the string, so a check that stopped at the zero would
    // wrongly accept it.
    const std::pair<std::string, bool> cases[] = {
        {"127.0.0.1", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"::", true},
        {"::1", true},
        {"fe80::1:2", true},
        {"::ffff:10.0.0.1", true},
        {"2001:db8:0:0:0:0:2:1", true},
        {"", false},
        {"localhost", false},
        {"010.0.0.1", false},
        {"1.2.3", false},
        {"256.1.1.1", false},
        {"127.0.0.1:80", false},
        {"[::1]", false},
        {"fe80::1%eth0", false},
        {" 127.0.0.1", false},
        {"127.0.0.1 ", false},
        {"1.2.3.4.5", false},
        {"::ffff:010.0.0.1", false},
        {std::string("127.0.0.1\0x", 11), false},
    };
    for (const auto& [text, ok] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_ip_literal(text), ok);
    }
}

// The list of messages is compared as a whole, so a row fixes which faults are found, that nothing
// else is reported, and the order of the messages. An empty list means the configuration is valid.
// Since a row starts from the defaults, which are valid, its messages come from its own changes.
TEST(ConfigValidate, EveryRule) {
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // The text names neither the server nor the URL, so rows with several bad servers expect this
    // same string repeated.
    const std::string ice = "media.ice_servers: URLs müssen mit stun:, turn: oder turns: beginnen";
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"defaults", [](Config&) {}, {}},
        {"host name as bind",
         [](Config& c) { c.bind = "localhost"; },
         {"bind: 'localhost' ist keine gültige IP-Adresse"}},
        {"bind with port",
         [](Config& c) { c.bind = "127.0.0.1:80"; },
         {"bind: '127.0.0.1:80' ist keine gültige IP-Adresse"}},
        {"bind in brackets",
         [](Config& c) { c.bind = "[::1]"; },
         {"bind: '[::1]' ist keine gültige IP-Adresse"}},
        {"empty bind", [](Config& c) { c.bind = ""; }, {"bind: '' ist keine gültige IP-Adresse"}},
        {"any address v4", [](Config& c) { c.bind = "0.0.0.0"; }, {}},
        {"any address v6", [](Config& c) { c.bind = "::"; }, {}},
        {"port 0", [](Config& c) { c.port = 0; }, {"port: darf nicht 0 sein"}},
        {"cert without key, TLS off",
         [](Config& c) {
             // Setting one of the two paths alone is a fault even with TLS switched off; the pair
             // is checked regardless of `enabled`.
             c.tls.enabled = false;
             c.tls.cert_path = "/c.pem";
         },
         {"tls: cert_path und key_path müssen gemeinsam gesetzt werden"}},
        {"key without cert",
         [](Config& c) { c.tls.key_path = "/k.pem"; },
         {"tls: cert_path und key_path müssen gemeinsam gesetzt werden"}},
        {"cert and key",
         [](Config& c) {
             c.tls.cert_path = "/c.pem";
             c.tls.key_path = "/k.pem";
         },
         {}},
        {"udp 0 with STUN",
         [](Config& c) { c.media.udp_port = 0; },
         {"media.udp_port: darf nicht 0 sein"}},
        {"udp 0 with TURN only",
         [](Config& c) {
             // The UDP port is needed as soon as either STUN or TURN is on. STUN is on by default,
             // so it has to be switched off here to show that TURN alone is enough; the row after
             // this one turns both off, and then port 0 passes.
             c.media.stun_enabled = false;
             c.media.turn_enabled = true;
             c.media.udp_port = 0;
         },
         {"media.udp_port: darf nicht 0 sein"}},
        {"udp 0 with both off",
         [](Config& c) {
             c.media.stun_enabled = false;
             c.media.udp_port = 0;
         },
         {}},
        {"TURN off ignores relay values",
         [](Config& c) {
             // The same three relay values are used in this row and the next. With TURN at its
             // default of off they are ignored; with TURN on the host name and the reversed range
             // yield one message apiece.
             c.media.relay_ip = "relay.example";
             c.media.relay_port_min = 50000;
             c.media.relay_port_max = 49000;
         },
         {}},
        {"TURN on checks relay values",
         [](Config& c) {
             c.media.turn_enabled = true;
             c.media.relay_ip = "relay.example";
             c.media.relay_port_min = 50000;
             c.media.relay_port_max = 49000;
         },
         {"media.relay_ip: keine gültige IP-Adresse",
          "media.relay_port_min/max: ungültiger Portbereich"}},
        {"TURN on, relay ip empty or literal",
         [](Config& c) {
             c.media.turn_enabled = true;
             c.media.relay_ip = "2001:db8::7";
         },
         {}},
        {"one-port range",
         [](Config& c) {
             // The range includes both ends, so equal bounds describe one usable port. This row
             // also leaves relay_ip at its empty default with TURN on, which shows that an empty
             // address is allowed.
             c.media.turn_enabled = true;
             c.media.relay_port_min = 50000;
             c.media.relay_port_max = 50000;
         },
         {}},
        {"relay min 0",
         [](Config& c) {
             // Port 0 is refused as a lower bound although the range 0 to 49200, with the default
             // upper bound, is in the right order.
             c.media.turn_enabled = true;
             c.media.relay_port_min = 0;
         },
         {"media.relay_port_min/max: ungültiger Portbereich"}},
        {"ice servers, one message per element",
         [](Config& c) {
             // Five servers give three messages. The first has two bad URLs but counts once, the
             // second has no URLs at all, and the fifth fails because the scheme is compared by
             // exact case. `turns:x` passes, and so does a bare `stun:`, since just the beginning
             // of the URL is examined. The list is checked even with STUN and TURN both off.
             c.media.stun_enabled = false;
             c.media.ice_servers = {
                 IceServer{{"stun:a", "http://b", "ftp://c"}, {}, {}},
                 IceServer{{}, "u", "p"},
                 IceServer{{"turns:x"}, {}, {}},
                 IceServer{{"stun:"}, {}, {}},
                 IceServer{{"STUN:a"}, {}, {}},
             };
         },
         {ice, ice, ice}},
        {"voice 0",
         [](Config& c) { c.media.max_voice_participants = 0; },
         {"media.max_voice_participants: erlaubt sind 1 bis 50"}},
        {"voice 51",
         [](Config& c) { c.media.max_voice_participants = 51; },
         {"media.max_voice_participants: erlaubt sind 1 bis 50"}},
        {"voice 1 and 50 bounds",
         [](Config& c) {
             // Two inclusive bounds share this row: 50 is the highest number of voice participants
             // and 1 the lowest number of session days. The rows around it show that 51 and 0 are
             // refused.
             c.media.max_voice_participants = 50;
             c.limits.session_days = 1;
         },
         {}},
        {"both connection limits 0",
         [](Config& c) {
             // Both connection limits share one message, so two zeros are reported once; the next
             // row shows that a single zero is enough to trigger it.
             c.limits.max_connections = 0;
             c.limits.max_connections_per_ip = 0;
         },
         {"limits: Verbindungslimits müssen größer als 0 sein"}},
        {"per-ip limit 0",
         [](Config& c) { c.limits.max_connections_per_ip = 0; },
         {"limits: Verbindungslimits müssen größer als 0 sein"}},
        {"rates in key order",
         [](Config& c) {
             // The assignments are deliberately out of order to show that messages follow the
             // order of the keys and not of the changes. NaN and infinity get the same text as a
             // value that is not above 0: infinity would pass a plain comparison with 0, and NaN
             // makes comparisons false, so both need to be ruled out explicitly. The tiny positive
             // rate is accepted, as there is no minimum beyond being above 0.
             c.limits.auth_burst = kInf;
             c.limits.ops_per_sec = kNan;
             c.limits.ops_burst = -1;
             c.limits.messages_per_sec = 0.000001;
         },
         {"limits.ops_per_sec: muss größer als 0 sein", "limits.ops_burst: muss größer als 0 sein",
          "limits.auth_burst: muss größer als 0 sein"}},
        {"zeros of both signs and -inf",
         [](Config& c) {
             c.limits.messages_per_sec = 0.0;
             c.limits.messages_burst = -0.0;
             c.limits.auth_per_min = -kInf;
         },
         {"limits.messages_per_sec: muss größer als 0 sein",
          "limits.messages_burst: muss größer als 0 sein",
          "limits.auth_per_min: muss größer als 0 sein"}},
        {"session days 0",
         [](Config& c) { c.limits.session_days = 0; },
         {"limits.session_days: erlaubt sind 1 bis 365"}},
        {"session days 366",
         [](Config& c) { c.limits.session_days = 366; },
         {"limits.session_days: erlaubt sind 1 bis 365"}},
        {"session days 365", [](Config& c) { c.limits.session_days = 365; }, {}},
        {"level in capitals",
         [](Config& c) { c.log.level = "INFO"; },
         {"log.level: erlaubt sind error, warn, info, debug, trace"}},
        {"level with blank",
         [](Config& c) { c.log.level = "info "; },
         {"log.level: erlaubt sind error, warn, info, debug, trace"}},
        {"level off",
         [](Config& c) { c.log.level = "off"; },
         {"log.level: erlaubt sind error, warn, info, debug, trace"}},
        {"every level name", [](Config& c) { c.log.level = "trace"; }, {}},
        {"not looked at",
         [](Config& c) {
             // Values that validate leaves alone: it neither judges the public host nor opens the
             // certificate files, and it allows max_files of 0 as well as the same number for both
             // ports. The two paths are set together, so the rule about the pair stays satisfied.
             c.public_host = "not a host!";
             c.log.max_files = 0;
             c.tls.cert_path = "/missing/c.pem";
             c.tls.key_path = "/missing/k.pem";
             c.media.udp_port = c.port;
         },
         {}},
        {"port and session days",
         [](Config& c) {
             c.port = 0;
             c.limits.session_days = 0;
         },
         {"port: darf nicht 0 sein", "limits.session_days: erlaubt sind 1 bis 365"}},
        {"every fault at once",
         [](Config& c) {
             // One row breaks each rule to fix the complete order of messages from bind down to
             // log.level. The two ice servers, one without URLs and one with a wrong scheme,
             // produce two equal messages, and the lone certificate path stands for the pair. A
             // new check has to be added here at the place where its message is meant to appear.
             c.bind = "x";
             c.port = 0;
             c.tls.cert_path = "c";
             c.media.turn_enabled = true;
             c.media.udp_port = 0;
             c.media.relay_ip = "y";
             c.media.relay_port_min = 0;
             c.media.ice_servers = {IceServer{}, IceServer{{"http:"}, {}, {}}};
             c.media.max_voice_participants = 0;
             c.limits.max_connections = 0;
             c.limits.ops_per_sec = 0;
             c.limits.ops_burst = 0;
             c.limits.messages_per_sec = 0;
             c.limits.messages_burst = 0;
             c.limits.auth_per_min = 0;
             c.limits.auth_burst = 0;
             c.limits.session_days = 0;
             c.log.level = "";
         },
         {"bind: 'x' ist keine gültige IP-Adresse", "port: darf nicht 0 sein",
          "tls: cert_path und key_path müssen gemeinsam gesetzt werden",
          "media.udp_port: darf nicht 0 sein", "media.relay_ip: keine gültige IP-Adresse",
          "media.relay_port_min/max: ungültiger Portbereich", ice, ice,
          "media.max_voice_participants: erlaubt sind 1 bis 50",
          "limits: Verbindungslimits müssen größer als 0 sein",
          "limits.ops_per_sec: muss größer als 0 sein", "limits.ops_burst: muss größer als 0 sein",
          "limits.messages_per_sec: muss größer als 0 sein",
          "limits.messages_burst: muss größer als 0 sein",
          "limits.auth_per_min: muss größer als 0 sein",
          "limits.auth_burst: muss größer als 0 sein",
          "limits.session_days: erlaubt sind 1 bis 365",
          "log.level: erlaubt sind error, warn, info, debug, trace"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate(with(c.change)), c.messages);
    }
}

// ---------------------------------------------------------------------------------------------
// Loading from disk. Loading never logs; every case runs under a capture that must stay empty.

struct LoadCase {
    const char* name;
    // Puts the wanted state into a fresh temporary folder and returns the path that load will be
    // given. The path need not exist: a row for a missing file just returns a name.
    std::function<std::filesystem::path(const TempDir&)> prepare;
    std::optional<Config> config;  // set: loads to this
    // Compared when `config` is empty. Rows that load successfully still have to give a kind and a
    // text, but nothing looks at them.
    ConfigError::Kind kind;
    std::string text;  // the error's display text
};

// Runs one row: builds the folder, loads from the returned path, and compares either the Config or
// the kind and text of the error. Being a function of its own matters, because a failed ASSERT
// leaves just this function and the caller goes on with the next row. The folder is declared
// first, so it outlives the load and is cleaned up last.
void check_load(const LoadCase& c) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = c.prepare(dir);
    // The capture starts after the preparation, so events seen in it come from load and not from
    // setting up the files.
    log::ScopedCapture cap;
    auto got = load(path);
    EXPECT_TRUE(cap.sink().events().empty());
    if (c.config) {
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(*got, *c.config);
    } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(got.error().text(), c.text);
    }
}

// The rows fall into four outcomes. A path that leads to nothing gives the defaults; a file that
// is there but cannot be read as text gives Read; a syntax or type fault gives Parse; and readable
// values that break a rule give Invalid. The distinction guards users of a damaged setup from
// silently running on defaults.
TEST(ConfigLoad, Cases) {
    using K = ConfigError::Kind;
    const std::string read = "Konfigurationsdatei konnte nicht gelesen werden: ";
    const LoadCase cases[] = {
        {"no file", [](const TempDir& d) { return d / "server.toml"; }, default_config(), K::Read,
         ""},
        {"folder missing too", [](const TempDir& d) { return d / "nope" / "server.toml"; },
         default_config(), K::Read, ""},
        {"dangling symlink counts as missing",
         [](const TempDir& d) {
             // The link exists but its target does not. The lookup follows the link, so this ends
             // like a missing file and yields the defaults.
             std::filesystem::create_symlink(d / "gone", d / "server.toml");
             return d / "server.toml";
         },
         default_config(), K::Read, ""},
        {"empty file",
         [](const TempDir& d) {
             write_file(d / "server.toml", "");
             return d / "server.toml";
         },
         default_config(), K::Read, ""},
        {"valid file",
         [](const TempDir& d) {
             // The byte-order mark stands in a literal of its own because a hexadecimal escape in
             // C++ takes in as many hex digits as follow: written together with the text, the b of
             // bind would be read as part of \xBF.
             write_file(d / "server.toml",
                        "\xEF\xBB\xBF"
                        "bind = '0.0.0.0'\n[log]\nlevel = 'debug'\n");
             return d / "server.toml";
         },
         with([](Config& c) {
             c.bind = "0.0.0.0";
             c.log.level = "debug";
         }),
         K::Read, ""},
        {"folder at the path",
         [](const TempDir& d) {
             std::filesystem::create_directory(d / "server.toml");
             return d / "server.toml";
         },
         std::nullopt, K::Read, read + "Is a directory"},
        // Not silently the defaults (nothing writes into it), nor a wait for a writer.
        {"named pipe at the path",
         [](const TempDir& d) {
             // Opening a pipe for reading normally blocks until a writer appears, so load has to
             // find out what kind of file it is before it waits. EXPECT is used since ASSERT
             // returns without a value and cannot stand in a function that returns a path.
             EXPECT_EQ(::mkfifo((d / "server.toml").c_str(), 0600), 0);
             return d / "server.toml";
         },
         std::nullopt, K::Read, read + "die Datei ist keine reguläre Datei"},
        // The next two make the status query itself fail with something other than "no such
        // file"; unlike a permission problem they fail for root too.
        {"a file on the way",
         [](const TempDir& d) {
             write_file(d / "data", "x");
             return d / "data" / "server.toml";
         },
         std::nullopt, K::Read, read + "Not a directory"},
        {"symlink loop",
         [](const TempDir& d) {
             // The two links point at each other, so following the path never arrives at a file
             // and the system gives up with an error of its own, distinct from a missing file.
             std::filesystem::create_symlink(d / "b", d / "a");
             std::filesystem::create_symlink(d / "a", d / "b");
             return d / "a";
         },
         std::nullopt, K::Read, read + "Too many levels of symbolic links"},
        {"not UTF-8",
         [](const TempDir& d) {
             // 0xC3 announces a two-byte character, but 0x28 is a plain opening parenthesis and no
             // continuation byte. The fault is reported as Read, before the TOML reader has its
             // say, so the message has no line and column.
             write_file(d / "server.toml", "bind = \"\xC3\x28\"\n");
             return d / "server.toml";
         },
         std::nullopt, K::Read, read + "die Datei ist kein gültiges UTF-8"},
        {"syntax fault hides check faults",
         [](const TempDir& d) {
             // Port 0 would break a rule, but the checks need a complete Config and so run after a
             // successful parse. The unclosed header therefore is the one fault reported.
             write_file(d / "server.toml", "port = 0\n[log\n");
             return d / "server.toml";
         },
         std::nullopt, K::Parse,
         "Konfigurationsdatei ist beschädigt: TOML parse error at line 2, column 5\n  |\n"
         "2 | [log\n  |     ^\nError while parsing table header: expected ']', saw '\\n'\n"},
        {"missing urls",
         [](const TempDir& d) {
             write_file(d / "server.toml", "[media]\n[[media.ice_servers]]\nusername = 'u'\n");
             return d / "server.toml";
         },
         std::nullopt, K::Parse,
         "Konfigurationsdatei ist beschädigt: TOML parse error at line 2, column 1\n  |\n"
         "2 | [[media.ice_servers]]\n  | ^^^^^^^^^^^^^^^^^^^^^\nfehlendes Feld `urls`\n"},
        {"two check faults",
         [](const TempDir& d) {
             // The text of an Invalid error puts one prefix in front and joins the messages with a
             // semicolon and a blank, in the order validate returns them.
             write_file(d / "server.toml", "port = 0\n[limits]\nsession_days = 0\n");
             return d / "server.toml";
         },
         std::nullopt, K::Invalid,
         "Ungültige Konfiguration: port: darf nicht 0 sein; limits.session_days: erlaubt sind 1 "
         "bis 365"},
    };
    for (const auto& c : cases) check_load(c);
}

// Besides the joined display text, an Invalid error keeps the messages as a list, so a caller can
// show them one by one without splitting the text.
TEST(ConfigLoad, InvalidKeepsSeparateMessages) {
    TempDir dir;
    write_file(dir / "server.toml", "port = 0\n[log]\nlevel = 'x'\n");
    auto got = load(dir / "server.toml");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(
        got.error().messages,
        (std::vector<std::string>{"port: darf nicht 0 sein",
                                  "log.level: erlaubt sind error, warn, info, debug, trace"}));
}

// A folder that may not be searched: the status query fails with "permission denied", which is
// a read error, not a missing file. Root passes every permission check, so when the tests run
// as root the load runs in a child process that has dropped to the nobody user.
TEST(ConfigLoad, FolderWithoutPermissionIsReadError) {
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // reachable by nobody
    const auto locked = dir / "locked";
    std::filesystem::create_directory(locked);
    write_file(locked / "server.toml", "port = 1\n");
    // The file has to be written before the rights are taken away, because afterwards an ordinary
    // user could no longer create it in there. The refusal then comes from looking up the name in
    // the folder, not from the rights of the file.
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    const std::string expected =
        "Konfigurationsdatei konnte nicht gelesen werden: Permission denied";

    // An ordinary user is stopped by the missing rights directly, so the load can run in this
    // process and the rest of the test is not needed.
    if (::geteuid() != 0) {
        auto got = load(locked / "server.toml");
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, ConfigError::Kind::Read);
        EXPECT_EQ(got.error().text(), expected);
        return;
    }
    // The pipe has to be created before the fork so that both processes inherit its ends. It
    // carries the child's error text back; a failed gtest check inside the child would not reach
    // the parent's results.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        // The group is changed first, because once the user is no longer root the process may not
        // change its group any more. Exit status 2 tells the parent that the drop failed. The
        // child leaves through _exit throughout, so it does not run destructors or exit handlers
        // inherited from the parent, such as the cleanup of the temporary folder that the parent
        // still uses.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        auto got = load(locked / "server.toml");
        // If the load succeeds against expectation, the word sent back differs from the expected
        // error text, so the final comparison in the parent fails and shows what happened.
        const std::string text = got ? std::string("loaded") : got.error().text();
        // The text is short enough to go out in one write. A partial or failed write ends in
        // status 3, which the parent reports as a failure instead of comparing half a text.
        const bool ok =
            ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(ok ? 0 : 3);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    // Reads until the end of the pipe, which comes when no process holds a write end any more: the
    // parent closed its own just above, and the child's goes away when it exits. Without the
    // parent's close this loop would wait forever. Pieces are appended because a read may return
    // less than the whole text.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so this must hold before the status is looked
    // at. Status 2 is handled next, ahead of the text, since a child that could not change its
    // user sends nothing.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop to the nobody user here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(text, expected);
}

// ---------------------------------------------------------------------------------------------
// Writing.

TEST(ConfigWrite, DefaultsMatchGoldenFile) {
    const auto golden =
        testing::read_file(std::filesystem::path(QUENDRA_TEST_DATA_DIR) / "default_server.toml");
    // Rules out an empty golden text first: parse reads an empty document as the defaults, so the
    // second half of this test would pass with it.
    ASSERT_FALSE(golden.empty());
    // The comparison is byte for byte, so comments, key order and blank lines of the written file
    // are fixed as well, not just its values. Parsing the golden file afterwards shows that the
    // text also means the defaults.
    EXPECT_EQ(write_toml(default_config()), golden);
    auto back = parse(golden);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, default_config());
}

// The three servers cover the ways a URL list is laid out: one URL stays on a line, several get a
// line apiece with four blanks and a trailing comma, and none gives []. Optional texts are left
// out when unset, whereas an empty credential is written as "", so the two can be told apart on
// reading.
TEST(ConfigWrite, IceServerLayout) {
    Config c = default_config();
    c.media.ice_servers = {
        IceServer{{"stun:a.example:3478"}, std::nullopt, std::nullopt},
        IceServer{{"turn:b", "turns:c", "turn:d?transport=tcp"}, "user", "se\"cret"},
        IceServer{{}, std::nullopt, ""},
    };
    EXPECT_EQ(write_media_section(c.media),
              "[media]\n"
              "stun_enabled = true\n"
              "turn_enabled = false\n"
              "udp_port = 3478\n"
              "relay_ip = \"\"\n"
              "relay_port_min = 49160\n"
              "relay_port_max = 49200\n"
              "max_voice_participants = 10\n"
              "\n"
              "[[media.ice_servers]]\n"
              "urls = [\"stun:a.example:3478\"]\n"
              "\n"
              "[[media.ice_servers]]\n"
              "urls = [\n"
              "    \"turn:b\",\n"
              "    \"turns:c\",\n"
              "    \"turn:d?transport=tcp\",\n"
              "]\n"
              "username = \"user\"\n"
              "credential = \"se\\\"cret\"\n"
              "\n"
              "[[media.ice_servers]]\n"
              "urls = []\n"
              "credential = \"\"\n");
    const std::string doc = write_toml(c);
    // In TOML a key belongs to the last header above it, so the plain media keys must be written
    // before the first server table; max_voice_participants placed after it would become a key of
    // that server. For the same reason [limits] has to open with its own header after the last
    // server.
    EXPECT_NE(doc.find("max_voice_participants = 10\n\n[[media.ice_servers]]\n"),
              std::string::npos);
    EXPECT_NE(doc.find("credential = \"\"\n\n[limits]\n"), std::string::npos);
    EXPECT_EQ(doc.find("ice_servers = "), std::string::npos);
    auto back = parse(doc);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c);
}

TEST(ConfigWrite, Doubles) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const std::pair<double, const char*> cases[] = {
        {10.0, "10.0"},
        {0.1, "0.1"},
        {100.0, "100.0"},
        {0.000001, "0.000001"},
        {2.5, "2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-3.0, "-3.0"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e20, "100000000000000000000.0"},
        {123456789.125, "123456789.125"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        // Beyond the reader's 128-character limit for float literals the exponent form keeps
        // the file readable.
        {1e300, "1e+300"},
        {-1e200, "-1e+200"},
        {5e-324, "5e-324"},
    };
    // 2^409 has 124 digits: 126 characters with ".0" stay plain, with a sign they do not.
    const std::string p409 =
        "13221119375804971979038306160655420796568093659285624385692975905488115824726226916503784"
        "20879430569695182424050046716608512.0";
    // Together with the rows below this marks the switch to exponents. 1e-120 needs 2 + 119 + 1 =
    // 122 characters and stays plain, as does 2^409 with 126. Its negative has one more, 127, and
    // 1e-125 would need 2 + 124 + 1 = 127 too; both are written with an exponent.
    const std::string em120 = "0." + std::string(119, '0') + "1";  // 122 characters
    const std::pair<double, std::string> edges[] = {
        {std::ldexp(1.0, 409), p409},
        {-std::ldexp(1.0, 409), "-1.3221119375804972e+123"},
        {1e-120, em120},
        {1e-125, "1e-125"}};
    // The first table holds plain character pointers and the second strings, so both are converted
    // into one list for a common loop.
    std::vector<std::pair<double, std::string>> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), std::begin(edges), std::end(edges));
    for (const auto& [value, text] : all) {
        SCOPED_TRACE(text);
        EXPECT_EQ(format_double(value), text);
        Config c = default_config();
        // This field merely serves as a carrier for a double; the value goes through the complete
        // writer and reader. Validate is not called, as it would refuse NaN, infinities and values
        // that are not above 0.
        c.limits.ops_burst = value;
        auto back = parse(write_toml(c));
        ASSERT_TRUE(back.has_value()) << back.error();
        const double got = back->limits.ops_burst;
        // NaN never equals itself and has to be tested separately. For the others the sign is
        // compared as well, because 0.0 and -0.0 count as equal.
        if (std::isnan(value)) {
            EXPECT_TRUE(std::isnan(got));
        } else {
            EXPECT_EQ(got, value);
            EXPECT_EQ(std::signbit(got), std::signbit(value));
        }
    }
}

// Random configurations, including texts full of quotes, backslashes, control characters
// and multi-byte characters, and doubles over the whole finite range.
Config random_config(std::mt19937_64& rng) {
    // The pieces are chosen to upset a writer that escapes too little: quotes, triple quotes,
    // backslashes, line breaks, control characters, and signs with a meaning in TOML. The last one
    // is a backslash followed by u0041, six ordinary characters that must come back as such and
    // not as the letter A.
    static const std::vector<std::string> fragments = {
        "a", "Z", "0", " ", "\"", "\\", "'", "\n", "\r",     "\t",  "\x01",  "\x1F",    "\x7F",
        "ä", "€", "😀", "#", "=",  "[",  "]", "{",  "\"\"\"", "'''", "stun:", "\\u0041",
    };
    auto text = [&] {
        std::string s;
        // Between 0 and 7 pieces are joined, so empty texts occur as well, and neighbouring pieces
        // can combine, such as a backslash in front of a quote.
        const auto n = rng() % 8;
        for (unsigned i = 0; i < n; ++i) s += fragments[rng() % fragments.size()];
        return s;
    };
    auto u16 = [&] { return static_cast<std::uint16_t>(rng()); };
    // The shift lies between 1 and 63. A shift of 1 leaves at most 2^63 - 1, the largest TOML
    // integer, and a shift of 63 leaves 0 or 1, so small numbers turn up as well as huge ones.
    auto u64 = [&] { return rng() >> (1 + rng() % 63); };  // stays within TOML's integers
    auto real = [&]() -> double {
        // A quarter of the draws are eighths, which a double holds exactly (20 / 8 = 2.5), and a
        // quarter lie within a million of zero. The remaining half take 64 random bits as a
        // double, which reaches very large and very small exponents.
        switch (rng() % 4) {
            case 0:
                return static_cast<double>(rng() % 1000) / 8.0;
            case 1:
                return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
            default: {
                double d;
                // Draws again while the bits happen to form an infinity or NaN. A NaN has to be
                // kept out because the configurations are later compared with ==, which it would
                // fail even after a perfect round trip.
                do {
                    const auto bits = rng();
                    std::memcpy(&d, &bits, sizeof d);
                } while (!std::isfinite(d));
                return d;
            }
        }
    };
    Config c;
    c.bind = text();
    c.port = u16();
    c.public_host = text();
    c.tls = {rng() % 2 == 0, text(), text()};
    c.media.stun_enabled = rng() % 2 == 0;
    c.media.turn_enabled = rng() % 2 == 0;
    c.media.udp_port = u16();
    c.media.relay_ip = text();
    c.media.relay_port_min = u16();
    c.media.relay_port_max = u16();
    const auto servers = rng() % 4;
    for (unsigned i = 0; i < servers; ++i) {
        IceServer s;
        const auto urls = rng() % 4;
        for (unsigned k = 0; k < urls; ++k) s.urls.push_back(text());
        if (rng() % 2) s.username = text();
        if (rng() % 2) s.credential = text();
        c.media.ice_servers.push_back(std::move(s));
    }
    c.media.max_voice_participants = u64();
    // The values are assigned by position, so they must follow the order of the fields: two
    // counts, six rates, then the session days. Inserting or moving a field in the struct requires
    // a matching change here. Braces evaluate their elements from left to right, so the draws come
    // in a fixed order.
    c.limits = {u64(),  u64(),  real(),
                real(), real(), real(),
                real(), real(), static_cast<std::uint32_t>(rng())};
    c.log = {text(), u64()};
    return c;
}

TEST(ConfigWrite, RoundTripOfRandomConfigs) {
    // The fixed seed makes a failure repeatable. The configurations often break the rules of
    // validate, which does not matter, since just writing and parsing are involved.
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 400; ++i) {
        const Config c = random_config(rng);
        const std::string doc = write_toml(c);
        // Puts the written document into the failure message, so a bad round trip can be examined
        // without running the generator again.
        SCOPED_TRACE(doc);
        auto back = parse(doc);
        ASSERT_TRUE(back.has_value()) << back.error();
        ASSERT_EQ(*back, c);
        // Writing the parsed copy must give the same text, so saving a file repeatedly does not
        // change it. The checks below demand that carriage returns inside texts are escaped, that
        // no two blank lines follow each other, and that the document ends with a line break.
        ASSERT_EQ(write_toml(*back), doc);
        ASSERT_EQ(doc.find("\r"), std::string::npos);
        ASSERT_EQ(doc.find("\n\n\n"), std::string::npos);
        ASSERT_EQ(doc.back(), '\n');
    }
}

// ---------------------------------------------------------------------------------------------
// JSON intake.

TEST(ConfigJson, Reads) {
    // JSON follows the same principles as TOML: missing keys take their defaults, unknown keys are
    // ignored whatever their value, names are matched by exact case, and ranges of meaning are
    // left to validate. The result is built from the defaults, not laid over a configuration
    // already in use.
    struct Case {
        const char* json;
        Config expected;
    };
    const Case cases[] = {
        {"{}", default_config()},
        {R"({"port": 9000})", with([](Config& c) { c.port = 9000; })},
        {R"({"media": {"udp_port": 4000}})", with([](Config& c) { c.media.udp_port = 4000; })},
        {R"({"limits": {"ops_per_sec": 5, "ops_burst": 2.5e1, "unknown": null}, "Port": 1,
             "extra": [1, {"a": null}]})",
         with([](Config& c) {
             // A rate may be given as a whole number or with an exponent; 2.5e1 is 25. The null
             // under the unknown key does no harm because that key is skipped, whereas null for a
             // known rate is refused in the next test.
             c.limits.ops_per_sec = 5.0;
             c.limits.ops_burst = 25.0;
         })},
        {R"({"bind": "::", "public_host": "h", "tls": {"enabled": false, "cert_path": "c",
             "key_path": "k"}, "log": {"level": "warn", "max_files": 0}})",
         with([](Config& c) {
             c.bind = "::";
             c.public_host = "h";
             c.tls = {false, "c", "k"};
             c.log = {"warn", 0};
         })},
        {R"({"media": {"stun_enabled": false, "turn_enabled": true, "relay_ip": "1.2.3.4",
             "relay_port_min": 0, "relay_port_max": 65535, "max_voice_participants": 50,
             "ice_servers": [{"urls": ["stun:a"], "username": null, "credential": "c"},
                             {"urls": [], "username": "u", "x": 1}]}})",
         with([](Config& c) {
             c.media.stun_enabled = false;
             c.media.turn_enabled = true;
             c.media.relay_ip = "1.2.3.4";
             c.media.relay_port_min = 0;
             c.media.relay_port_max = 65535;
             c.media.max_voice_participants = 50;
             // A null username means the same as leaving it out, so it becomes std::nullopt. The
             // unknown x in the second server is skipped, and its empty list of URLs is accepted
             // at this stage.
             c.media.ice_servers = {IceServer{{"stun:a"}, std::nullopt, "c"},
                                    IceServer{{}, "u", std::nullopt}};
         })},
        {R"({"limits": {"session_days": 4294967295, "max_connections": 9223372036854775807}})",
         with([](Config& c) {
             c.limits.session_days = 4294967295u;
             c.limits.max_connections = 9223372036854775807u;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The text is turned into a JSON value by the library first, so malformed JSON does not
        // reach read_config; the function deals with types and ranges alone.
        auto got = config_json::read_config(nlohmann::json::parse(c.json));
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.expected);
    }
}

TEST(ConfigJson, Refuses) {
    // These messages are English and give just the reason, without a position or the name of the
    // field. The type of the JSON value decides, not its size: 9e3 is a floating-point number to
    // the library and so is refused for the port, shown as 9000.0. A number of the right type but
    // outside the range is called an invalid value instead of an invalid type.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"port": "9000"})", "invalid type: string \"9000\", expected u16"},
        {R"({"port": 70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"port": -1})", "invalid value: integer `-1`, expected u16"},
        {R"({"port": 9000.0})", "invalid type: floating point `9000.0`, expected u16"},
        {R"({"port": 9e3})", "invalid type: floating point `9000.0`, expected u16"},
        {R"({"port": null})", "invalid type: null, expected u16"},
        {R"({"bind": 1})", "invalid type: integer `1`, expected a string"},
        {R"({"tls": null})", "invalid type: null, expected struct TlsConfig"},
        {R"({"tls": false})", "invalid type: boolean `false`, expected struct TlsConfig"},
        {R"({"tls": {"enabled": 1}})", "invalid type: integer `1`, expected a boolean"},
        {R"({"media": []})", "invalid type: sequence, expected struct MediaConfig"},
        {R"({"limits": "x"})", "invalid type: string \"x\", expected struct LimitsConfig"},
        {R"({"log": 3})", "invalid type: integer `3`, expected struct LogConfig"},
        {R"({"log": {"max_files": -1}})",
         "invalid value: integer `-1`, expected u64 up to 9223372036854775807"},
        // A 64-bit count above TOML's integer range could not be read back from the file.
        {R"({"log": {"max_files": 18446744073709551615}})",
         "invalid value: integer `18446744073709551615`, expected u64 up to "
         "9223372036854775807"},
        {R"({"limits": {"session_days": 4294967296}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"limits": {"ops_per_sec": "5"}})", "invalid type: string \"5\", expected f64"},
        {R"({"limits": {"ops_per_sec": null}})", "invalid type: null, expected f64"},
        {R"({"media": {"ice_servers": {}}})", "invalid type: map, expected a sequence"},
        {R"({"media": {"ice_servers": ["stun:a"]}})",
         "invalid type: string \"stun:a\", expected struct IceServer"},
        {R"({"media": {"ice_servers": [{"username": "u", "credential": "c"}]}})",
         "missing field `urls`"},
        {R"({"media": {"ice_servers": [{"urls": "stun:a"}]}})",
         "invalid type: string \"stun:a\", expected a sequence"},
        {R"({"media": {"ice_servers": [{"urls": ["stun:a", 1]}]}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"media": {"ice_servers": [{"urls": [], "credential": 5}]}})",
         "invalid type: integer `5`, expected a string"},
        {R"([])", "invalid type: sequence, expected struct Config"},
    };
    for (const auto& [json, message] : cases) {
        SCOPED_TRACE(json);
        auto got = config_json::read_config(nlohmann::json::parse(json));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), message);
    }
}

TEST(ConfigJson, WrittenIntakeReadsBack) {
    // The save path: JSON intake, check, write; the file then loads to the same Config.
    auto c = config_json::read_config(nlohmann::json::parse(
        R"({"port": 9443, "media": {"ice_servers": [{"urls": ["stun:a", "turn:b"],
            "username": "u"}]}, "limits": {"auth_per_min": 0.5}})"));
    ASSERT_TRUE(c.has_value()) << c.error();
    // The check comes before writing because load applies the same rules: a configuration saved
    // with a fault would be refused when the file is next loaded.
    EXPECT_TRUE(validate(*c).empty());
    TempDir dir;
    write_file(dir / "server.toml", write_toml(*c));
    // Reading goes through load and not just parse, so the saved file also has to pass the checks
    // on the file itself, its encoding and its values. The final comparison covers the unset
    // credential too, which must come back unset.
    auto back = load(dir / "server.toml");
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, *c);
}

}  // namespace
}  // namespace kestrum::config
