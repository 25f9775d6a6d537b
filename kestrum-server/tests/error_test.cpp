/*
 * Pins the error module's outward contract: the code, name and HTTP status of each error kind, the
 * JSON and plain-text forms, the adapters that turn database and I/O failures into errors, and the
 * early return through TRY. One table drives the kind checks; the other tests build errors through
 * the module's factories and compare whole strings, so a changed word, key order or escape fails.
 * The adapter test also captures the log, because the cause must appear there and not in the
 * returned error.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace kestrum {
namespace {

struct KindCase {
    ErrorKind kind;
    const char* code;
    const char* name;
    int status;
};

// Rows follow the numeric order of ErrorKind, since the test compares each kind's value with its
// row index. A new kind needs its row at the same position. Several kinds share a status, such as
// 403, so only the code tells them apart.
const KindCase kKindCases[] = {
    {ErrorKind::BadRequest, "BAD_REQUEST", "BadRequest", 400},
    {ErrorKind::Validation, "VALIDATION", "Validation", 400},
    {ErrorKind::Unauthorized, "UNAUTHORIZED", "Unauthorized", 401},
    {ErrorKind::InvalidCredentials, "INVALID_CREDENTIALS", "InvalidCredentials", 401},
    {ErrorKind::AccountPending, "ACCOUNT_PENDING", "AccountPending", 403},
    {ErrorKind::AccountBanned, "ACCOUNT_BANNED", "AccountBanned", 403},
    {ErrorKind::RegistrationClosed, "REGISTRATION_CLOSED", "RegistrationClosed", 403},
    {ErrorKind::InvalidInvite, "INVALID_INVITE", "InvalidInvite", 400},
    {ErrorKind::UsernameTaken, "USERNAME_TAKEN", "UsernameTaken", 400},
    {ErrorKind::PermissionDenied, "PERMISSION_DENIED", "PermissionDenied", 403},
    {ErrorKind::NotFound, "NOT_FOUND", "NotFound", 404},
    {ErrorKind::Conflict, "CONFLICT", "Conflict", 409},
    {ErrorKind::RateLimited, "RATE_LIMITED", "RateLimited", 429},
    {ErrorKind::TooLarge, "TOO_LARGE", "TooLarge", 413},
    {ErrorKind::UploadsDisabled, "UPLOADS_DISABLED", "UploadsDisabled", 403},
    {ErrorKind::StorageFull, "STORAGE_FULL", "StorageFull", 507},
    {ErrorKind::Blocked, "BLOCKED", "Blocked", 403},
    {ErrorKind::VoiceFull, "VOICE_FULL", "VoiceFull", 409},
    {ErrorKind::ServerFull, "SERVER_FULL", "ServerFull", 503},
    {ErrorKind::Internal, "INTERNAL", "Internal", 500},
};

TEST(ApiError, KindCodeStatusTable) {
    // A kind added without a row stops the build here. With the index check below, each value from
    // 0 to the count minus one is covered once.
    static_assert(std::size(kKindCases) == kErrorKindCount);
    for (std::size_t i = 0; i < std::size(kKindCases); ++i) {
        const auto& c = kKindCases[i];
        SCOPED_TRACE(c.code);
        EXPECT_EQ(static_cast<std::size_t>(c.kind), i);
        EXPECT_EQ(error::code_text(c.kind), c.code);
        EXPECT_EQ(error::kind_name(c.kind), c.name);
        EXPECT_EQ(error::http_status(c.kind), c.status);
    }
}

TEST(ApiError, JsonForms) {
    auto e = error::make(ErrorKind::StorageFull, "Kein Speicherplatz verfügbar");
    EXPECT_EQ(error::to_json(e), R"({"code":"STORAGE_FULL","msg":"Kein Speicherplatz verfügbar"})");
    EXPECT_EQ(error::http_body(e),
              R"({"error":{"code":"STORAGE_FULL","msg":"Kein Speicherplatz verfügbar"}})");
    // An empty message still writes the msg key.
    EXPECT_EQ(error::to_json(error::make(ErrorKind::Conflict, "")),
              R"({"code":"CONFLICT","msg":""})");
    EXPECT_EQ(error::to_json(error::make(ErrorKind::BadRequest, "a\"b\n")),
              R"({"code":"BAD_REQUEST","msg":"a\"b\n"})");
}

TEST(ApiError, TextFormAndNotFound) {
    // The text form starts with the kind's name, not with its upper-case code.
    EXPECT_EQ(error::to_text(error::internal()), "Internal: Interner Serverfehler");
    EXPECT_EQ(error::to_text(error::make(ErrorKind::Internal, "Datenbank ist geschlossen")),
              "Internal: Datenbank ist geschlossen");
    auto nf = error::not_found("Kanal");
    EXPECT_EQ(nf.kind, ErrorKind::NotFound);
    EXPECT_EQ(nf.message, "Kanal nicht gefunden");
}

TEST(ApiError, AdaptersLogAndHideTheCause) {
    // Must exist before the adapters run, or their events would not be captured.
    log::ScopedCapture cap;
    auto db = error::from_db_error("UNIQUE constraint failed: users.username");
    // The database text names a table and a column; equality with the generic error shows that
    // none of it reaches the caller.
    EXPECT_EQ(db, error::internal());
    auto db_events = cap.find("database error", "kestrum_server::error");
    ASSERT_EQ(db_events.size(), 1u);
    EXPECT_EQ(db_events[0].level, log::Level::Error);
    EXPECT_EQ(log::field(db_events[0], "error"), "UNIQUE constraint failed: users.username");

    struct IoCase {
        std::errc errc;
        ErrorKind kind;
        const char* msg;
    };
    const IoCase io_cases[] = {
        {std::errc::no_space_on_device, ErrorKind::StorageFull, "Kein Speicherplatz verfügbar"},
        {std::errc::no_such_file_or_directory, ErrorKind::Internal, "Interner Serverfehler"},
        {std::errc::permission_denied, ErrorKind::Internal, "Interner Serverfehler"},
    };
    for (const auto& c : io_cases) {
        auto e = error::from_io_error(std::make_error_code(c.errc));
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.message, c.msg);
    }
    // Three cases give exactly three events, so the full disk is logged as well although it has an
    // error kind of its own.
    EXPECT_EQ(cap.find("io error", "kestrum_server::error").size(), std::size(io_cases));
}

Result<int> half(int v) {
    if (v % 2) return std::unexpected(error::validation("ungerade"));
    return v / 2;
}

// TRY yields the value or returns the error from this function at once: 8 gives 4 and then 2,
// while 6 gives 3 and fails in the second call.
Result<int> quarter(int v) {
    int h = TRY(half(v));
    return TRY(half(h));
}

TEST(ApiError, TryPropagates) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error().message, "ungerade");
}

}  // namespace
}  // namespace kestrum
