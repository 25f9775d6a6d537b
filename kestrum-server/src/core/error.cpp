/*
 * Maps error kinds to a code, an HTTP status and a name through one constant table, and builds and
 * renders ApiError values. The builder functions pair a kind with a message; from_db_error and
 * from_io_error also log the underlying cause, which the returned error does not carry. to_json
 * and http_body share object_of and dump, while to_text gives a plain line.
 */
#include "core/error.hpp"

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace kestrum::error {
namespace {

// code goes into the JSON output and name into to_text; both view string literals, so they stay
// valid for the whole run.
struct KindInfo {
    std::string_view code;
    std::string_view name;
    int status;
};

// Indexed by ErrorKind; INVALID_INVITE and USERNAME_TAKEN answer 400, STORAGE_FULL 507,
// VOICE_FULL 409 and SERVER_FULL 503 on purpose.
constexpr std::array<KindInfo, kErrorKindCount> kKinds{{
    {"BAD_REQUEST", "BadRequest", 400},
    {"VALIDATION", "Validation", 400},
    {"UNAUTHORIZED", "Unauthorized", 401},
    {"INVALID_CREDENTIALS", "InvalidCredentials", 401},
    {"ACCOUNT_PENDING", "AccountPending", 403},
    {"ACCOUNT_BANNED", "AccountBanned", 403},
    {"REGISTRATION_CLOSED", "RegistrationClosed", 403},
    {"INVALID_INVITE", "InvalidInvite", 400},
    {"USERNAME_TAKEN", "UsernameTaken", 400},
    {"PERMISSION_DENIED", "PermissionDenied", 403},
    {"NOT_FOUND", "NotFound", 404},
    {"CONFLICT", "Conflict", 409},
    {"RATE_LIMITED", "RateLimited", 429},
    {"TOO_LARGE", "TooLarge", 413},
    {"UPLOADS_DISABLED", "UploadsDisabled", 403},
    {"STORAGE_FULL", "StorageFull", 507},
    {"BLOCKED", "Blocked", 403},
    {"VOICE_FULL", "VoiceFull", 409},
    {"SERVER_FULL", "ServerFull", 503},
    {"INTERNAL", "Internal", 500},
}};

// The enumerator's value is the row number, so a new kind needs its row at the same position. A
// row left out at the end would not stop compilation: it would be filled with empty texts and
// status 0.
const KindInfo& info(ErrorKind kind) {
    return kKinds[static_cast<std::size_t>(kind)];
}

constexpr std::string_view kTarget = "kestrum_server::error";

}  // namespace

std::string_view code_text(ErrorKind kind) {
    return info(kind).code;
}
int http_status(ErrorKind kind) {
    return info(kind).status;
}
std::string_view kind_name(ErrorKind kind) {
    return info(kind).name;
}

ApiError make(ErrorKind kind, std::string_view message) {
    return {kind, std::string(message)};
}

// The entity is placed before a fixed ending, so "Kanal" gives "Kanal nicht gefunden".
ApiError not_found(std::string_view entity) {
    return {ErrorKind::NotFound, std::string(entity) + " nicht gefunden"};
}

ApiError internal() {
    return make(ErrorKind::Internal, kInternalMessage);
}
ApiError bad_request(std::string_view message) {
    return make(ErrorKind::BadRequest, message);
}
ApiError validation(std::string_view message) {
    return make(ErrorKind::Validation, message);
}
ApiError permission_denied() {
    return make(ErrorKind::PermissionDenied, "Keine Berechtigung");
}

// The database text goes to the log alone; the caller gets the general internal error.
ApiError from_db_error(std::string_view db_error_text) {
    log::error(kTarget, "database error", {{"error", db_error_text}});
    return internal();
}

ApiError from_io_error(std::error_code ec) {
    log::error(kTarget, "io error", {{"error", ec.message()}});
    // Comparing with std::errc goes through the error category's mapping, so a system code for a
    // full disk matches and leads to status 507.
    if (ec == std::errc::no_space_on_device) {
        return make(ErrorKind::StorageFull, "Kein Speicherplatz verfügbar");
    }
    return internal();
}

namespace {
// ordered_json keeps insertion order, so code is written before msg.
nlohmann::ordered_json object_of(const ApiError& e) {
    nlohmann::ordered_json j;
    j["code"] = code_text(e.kind);
    j["msg"] = e.message;
    return j;
}
std::string dump(const nlohmann::ordered_json& j) {
    // -1 gives compact output on one line and false leaves non-ASCII characters unescaped. The
    // replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string to_json(const ApiError& e) {
    return dump(object_of(e));
}

// Wraps the object that to_json writes bare in an outer "error" key.
std::string http_body(const ApiError& e) {
    nlohmann::ordered_json j;
    j["error"] = object_of(e);
    return dump(j);
}

// Uses the name, not the code, as in "NotFound: Kanal nicht gefunden".
std::string to_text(const ApiError& e) {
    std::string s(kind_name(e.kind));
    s += ": ";
    s += e.message;
    return s;
}

}  // namespace kestrum::error
