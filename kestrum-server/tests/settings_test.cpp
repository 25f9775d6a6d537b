/*
 * Checks how server settings travel between the ServerSettings struct, its stored JSON text and
 * the settings table, and how the TURN secret is kept in the same table. The first tests only
 * convert text and need no database. The later ones open a real database file in a temp folder of
 * their own, write through the storage functions or plain SQL, and read back through the load
 * functions, a query or the sqlite3 shell. Two rules run through them: a stored value that breaks
 * the format yields the complete defaults, and loading never repairs or writes the settings row.
 */
#include "storage/settings.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "store_fixture.hpp"

namespace kestrum {
namespace {

using testing::db_path;
using testing::exec_ok;
using testing::open_db;
using testing::sqlite_shell;
using testing::TempDir;

// Starts from a default-constructed value, so an expectation spells out only the fields that
// differ and follows the defaults when they change.
ServerSettings with(auto change) {
    ServerSettings s;
    change(s);
    return s;
}

// `want` is the complete value, not just the field under test, so a row also fails when the reader
// disturbs some other field.
struct ReadCase {
    const char* label;
    std::string stored;
    ServerSettings want;
};

// The rejected rows that carry a valid name use "N" or "Nur Name", which differs from the default
// "Quendra-Server". A reader that kept the name and dropped only the bad field would therefore not
// equal `d`.
std::vector<ReadCase> read_cases() {
    const ServerSettings d;
    // Shared by the rows whose only lasting effect is the name. One of them repeats key "a" inside
    // the unknown "theme" object and is still accepted, while a key repeated at the top level,
    // even an unknown one, rejects the whole value.
    const auto named = with([](ServerSettings& s) { s.name = "Nur Name"; });
    return {
        {"only name", R"({"name":"Nur Name"})", named},
        {"empty object", "{}", d},
        {"unknown keys skipped", R"({"name":"Nur Name","theme":{"a":1,"a":2},"x":[1,"y"]})", named},
        {"white space around", " \n\t{ \"name\" : \"Nur Name\" } \n", named},
        {"every field",
         R"({"name":"Ä \"q\"","description":"zwei\nZeilen","registration_mode":"open",)"
         R"("uploads_enabled":false,"max_upload_mb":0,"max_storage_mb":4294967295,)"
         R"("retention_days":365,"icon":"icon-ab12.png"})",
         with([](ServerSettings& s) {
             // The stored text is a raw literal holding JSON escapes; here stand the decoded
             // characters, so the row also proves unescaping.
             s.name = "Ä \"q\"";
             s.description = "zwei\nZeilen";
             s.registration_mode = RegistrationMode::Open;
             s.uploads_enabled = false;
             // Zero is an accepted limit and must not be replaced by the default of 25.
             s.max_upload_mb = 0;
             // The largest 32-bit unsigned value is accepted; the row "limit above u32" stores
             // 4294967296, one more, and gets the defaults.
             s.max_storage_mb = 4294967295u;
             s.retention_days = 365;
             s.icon = "icon-ab12.png";
         })},
        {"mode as object", R"({"registration_mode":{"approval":null}})",
         with([](ServerSettings& s) { s.registration_mode = RegistrationMode::Approval; })},
        {"icon null", R"({"icon":null,"name":"Nur Name"})", named},
        {"mode closed", R"({"registration_mode":"closed"})",
         with([](ServerSettings& s) { s.registration_mode = RegistrationMode::Closed; })},
        // Every violation discards the whole value, the valid name included.
        {"unknown mode", R"({"name":"Nur Name","registration_mode":"public"})", d},
        {"mode with capital", R"({"name":"Nur Name","registration_mode":"Open"})", d},
        {"mode object value not null", R"({"name":"N","registration_mode":{"open":1}})", d},
        {"mode object two keys", R"({"name":"N","registration_mode":{"open":null,"invite":null}})",
         d},
        {"mode object empty", R"({"name":"N","registration_mode":{}})", d},
        {"mode object repeated key",
         R"({"name":"N","registration_mode":{"open":null,"open":null}})", d},
        {"mode null", R"({"name":"N","registration_mode":null})", d},
        {"mode number", R"({"name":"N","registration_mode":1})", d},
        {"negative limit", R"({"name":"N","max_upload_mb":-1})", d},
        {"fractional limit", R"({"name":"N","max_upload_mb":25.5})", d},
        {"limit written with point", R"({"name":"N","max_upload_mb":25.0})", d},
        {"limit above u32", R"({"name":"N","max_storage_mb":4294967296})", d},
        {"limit as text", R"({"name":"N","retention_days":"7"})", d},
        {"name not text", R"({"name":5})", d},
        {"name null", R"({"name":null})", d},
        {"description not text", R"({"name":"N","description":false})", d},
        {"uploads not boolean", R"({"name":"N","uploads_enabled":1})", d},
        {"icon not text", R"({"name":"N","icon":7})", d},
        {"repeated key", R"({"name":"N","name":"M"})", d},
        {"repeated unknown key", R"({"name":"N","x":1,"x":2})", d},
        {"trailing junk", R"({"name":"N"} x)", d},
        {"two objects", R"({"name":"N"}{})", d},
        {"empty text", "", d},
        {"not json", "Quendra", d},
        {"array", R"(["N"])", d},
        {"bare string", R"("N")", d},
        {"truncated", R"({"name":"N")", d},
        {"comment", R"({"name":"N" /* c */})", d},
    };
}

// The reader returns a plain settings value, so a rejected text shows only as equality with the
// defaults. The label names the failing row, and the loop goes on to the rest.
TEST(Settings, ReaderTable) {
    for (const auto& tc : read_cases()) {
        EXPECT_EQ(settings::from_stored_json(tc.stored), tc.want) << tc.label;
    }
}

// Compares the exact text, so key order, missing white space and the explicit null for an absent
// icon are all fixed.
TEST(Settings, StoredFormIsCompactInFieldOrder) {
    EXPECT_EQ(settings::to_stored_json(ServerSettings{}).value(),
              R"({"name":"Quendra-Server","description":"","registration_mode":"invite",)"
              R"("uploads_enabled":true,"max_upload_mb":25,"max_storage_mb":2048,)"
              R"("retention_days":0,"icon":null})");
    auto s = with([](ServerSettings& x) {
        // The quote, tab and backslash must come out as JSON escapes, while the umlaut and the
        // Greek letter stay as plain UTF-8.
        x.name = "Grüße \"α\"\t\\";
        x.registration_mode = RegistrationMode::Approval;
        x.uploads_enabled = false;
        x.max_storage_mb = 4294967295u;
        x.icon = "i.png";
    });
    EXPECT_EQ(settings::to_stored_json(s).value(),
              R"({"name":"Grüße \"α\"\t\\","description":"","registration_mode":"approval",)"
              R"("uploads_enabled":false,"max_upload_mb":25,"max_storage_mb":4294967295,)"
              R"("retention_days":0,"icon":"i.png"})");
    // Closes the circle: what the writer escapes, the reader must restore to an equal value.
    EXPECT_EQ(settings::from_stored_json(settings::to_stored_json(s).value()), s);
}

TEST(Settings, ModeTexts) {
    const std::pair<RegistrationMode, std::string_view> modes[] = {
        {RegistrationMode::Closed, "closed"},
        {RegistrationMode::Invite, "invite"},
        {RegistrationMode::Approval, "approval"},
        {RegistrationMode::Open, "open"}};
    // Both directions are checked from one table, so the text written for a mode is also the one
    // read back as that mode.
    for (auto [mode, text] : modes) {
        EXPECT_EQ(settings::registration_mode_text(mode), text);
        EXPECT_EQ(settings::registration_mode_from_text(text), mode);
    }
    // The match is case-sensitive, and a text that names no mode gives an empty optional rather
    // than a fallback mode.
    EXPECT_FALSE(settings::registration_mode_from_text("Invite").has_value());
    EXPECT_FALSE(settings::registration_mode_from_text("").has_value());
}

TEST(Settings, SaveAndLoadThroughTheDatabase) {
    TempDir dir;
    auto opened = open_db(dir);
    auto& c = opened.conn;
    // No row: defaults, and nothing is written.
    EXPECT_EQ(settings::load_settings(c).value(), settings::default_settings());
    // The outer value() is the success of the query, the inner has_value() tells whether a row
    // came back.
    EXPECT_FALSE(c.query_row("SELECT 1 FROM settings WHERE key='server'").value().has_value());

    ASSERT_TRUE(settings::save_settings(c, settings::default_settings()).has_value());
    EXPECT_EQ(settings::load_settings(c).value(), settings::default_settings());

    auto custom = with([](ServerSettings& s) {
        s.name = "Zweiter";
        s.icon = "x.png";
    });
    ASSERT_TRUE(settings::save_settings(c, custom).has_value());
    EXPECT_EQ(settings::load_settings(c).value(), custom);
    // Two saves leave one row, so the second replaced the first.
    EXPECT_EQ(c.query_row("SELECT count(*) FROM settings").value()->int64(0).value(), 1);

    // Text that is not valid UTF-8 cannot be written; the stored value stays.
    auto bad = with([](ServerSettings& s) { s.name = "\xff\xfe"; });
    // The bytes 0xff and 0xfe occur in no valid UTF-8 text. The failure must come back as an error
    // result, before the stored row is touched.
    auto r = settings::save_settings(c, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error::internal());
    EXPECT_EQ(settings::load_settings(c).value(), custom);
}

TEST(Settings, UnreadableRowGivesDefaultsAndStaysUnchanged) {
    // One well-formed object with an unknown mode, then empty text, truncated JSON, and valid JSON
    // that is not an object.
    const char* stored[] = {R"({"name":"N","registration_mode":"public"})", "", "{", "42"};
    for (const char* value : stored) {
        SCOPED_TRACE(value);
        // A new folder for each value, so the plain INSERT below meets no row left by the previous
        // round.
        TempDir dir;
        {
            auto opened = open_db(dir);
            ASSERT_TRUE(opened.conn
                            .execute("INSERT INTO settings (key, value) VALUES ('server', ?1)",
                                     std::string_view(value))
                            .has_value());
            // Starts after the database is open, so only events logged while loading count; the
            // fallback to defaults must be silent.
            log::ScopedCapture cap;
            EXPECT_EQ(settings::load_settings(opened.conn).value(), settings::default_settings());
            EXPECT_TRUE(cap.sink().events().empty());
        }
        // The shell ends its output with a newline, so the empty value is expected as a lone "\n".
        EXPECT_EQ(sqlite_shell(db_path(dir), "SELECT value FROM settings WHERE key='server'"),
                  std::string(value) + "\n");
    }
}

TEST(Settings, BlobValueGivesDefaults) {
    TempDir dir;
    auto opened = open_db(dir);
    // The blob holds the bytes of "{}". A column of the wrong type must lead to defaults, not to
    // an error, on which value() would throw.
    exec_ok(opened.conn, "INSERT INTO settings (key, value) VALUES ('server', x'7b7d')");
    EXPECT_EQ(settings::load_settings(opened.conn).value(), settings::default_settings());
}

TEST(Settings, TurnSecretCreatedOnceThenReused) {
    TempDir dir;
    std::string first;
    {
        auto opened = open_db(dir);
        first = settings::load_or_create_turn_secret(opened.conn).value();
        // The secret is 64 characters, all lowercase hex digits as the next check shows.
        EXPECT_EQ(first.size(), 64u);
        EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(settings::load_or_create_turn_secret(opened.conn).value(), first);
    }
    // The first connection is closed by now, so an equal secret must come from the file and not
    // from memory.
    auto opened = open_db(dir);
    EXPECT_EQ(settings::load_or_create_turn_secret(opened.conn).value(), first);
    EXPECT_EQ(sqlite_shell(db_path(dir), "SELECT value FROM settings WHERE key='turn_secret'"),
              first + "\n");
    // "anders" is neither 64 characters long nor hex, yet it is returned as stored: an existing
    // secret is not checked for the generated form.
    ASSERT_TRUE(settings::save_turn_secret(opened.conn, "anders").has_value());
    EXPECT_EQ(settings::load_or_create_turn_secret(opened.conn).value(), "anders");
}

}  // namespace
}  // namespace kestrum
