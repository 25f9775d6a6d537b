// The one error type of the server: a kind (which fixes the code text clients test and the
// HTTP status) and a German message shown to the user unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrum {

enum class ErrorKind : std::uint8_t {
    BadRequest,
    Validation,
    Unauthorized,
    InvalidCredentials,
    AccountPending,
    AccountBanned,
    RegistrationClosed,
    InvalidInvite,
    UsernameTaken,
    PermissionDenied,
    NotFound,
    Conflict,
    RateLimited,
    TooLarge,
    UploadsDisabled,
    StorageFull,
    Blocked,
    VoiceFull,
    ServerFull,
    Internal,
};
inline constexpr int kErrorKindCount = 20;

struct ApiError {
    ErrorKind kind = ErrorKind::Internal;
    std::string message;

    friend bool operator==(const ApiError&, const ApiError&) = default;
};

template <class T>
using Result = std::expected<T, ApiError>;

namespace error {

inline constexpr std::string_view kInternalMessage = "Interner Serverfehler";
inline constexpr std::string_view kDatabaseClosedMessage = "Datenbank ist geschlossen";

// "BAD_REQUEST" ... "INTERNAL".
std::string_view code_text(ErrorKind kind);
// The HTTP status an error of this kind answers with.
int http_status(ErrorKind kind);
// The kind's name as used in the log text form ("BadRequest" ... "Internal").
std::string_view kind_name(ErrorKind kind);

ApiError make(ErrorKind kind, std::string_view message);
// "{entity} nicht gefunden".
ApiError not_found(std::string_view entity);
ApiError internal();
ApiError bad_request(std::string_view message);
ApiError validation(std::string_view message);
ApiError permission_denied();

// Logs the database's own text (ERROR "database error") and answers INTERNAL.
ApiError from_db_error(std::string_view db_error_text);
// Logs the OS error (ERROR "io error"); ENOSPC becomes STORAGE_FULL, anything else INTERNAL.
ApiError from_io_error(std::error_code ec);

// The error object {"code":..,"msg":..}, compact JSON.
std::string to_json(const ApiError& e);
// The HTTP error body {"error":{"code":..,"msg":..}}.
std::string http_body(const ApiError& e);
// "Kind: message", the only printable form; used in log fields.
std::string to_text(const ApiError& e);

}  // namespace error
}  // namespace kestrum

// Unwraps a Result or returns its error from the enclosing function.
#define TRY(expr)                                                                 \
    ({                                                                            \
        auto&& try_result_ = (expr);                                              \
        if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                                           \
    })

// The same for coroutines, for an expression that is not awaited.
#define CO_TRY(expr)                                                                 \
    ({                                                                               \
        auto&& try_result_ = (expr);                                                 \
        if (!try_result_) co_return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                                              \
    })

// Awaits an awaitable of a Result into the new variable `name` and returns its error from the
// coroutine; on success `name` holds the Result (`*name`, `name->`). It is a declaration, not
// a statement expression like CO_TRY, because g++ 12 fails with an internal compiler error on
// co_await inside a statement expression.
#define CO_TRY_AWAIT(name, ...)         \
    auto name = co_await (__VA_ARGS__); \
    if (!name) co_return std::unexpected(std::move(name).error())
