// The reader of the client's WebSocket frames: the request frame, and the token inside the
// first request's `d`.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "hub/frames.hpp"

namespace kestrum::request {

// Reads one request frame: one JSON value with white space around it; nesting of 128 levels
// fails. In the object form keys other than id/op/d are skipped (also repeated ones), while
// a repeated id, op or d fails; a key repeated inside `d` sets d_fault. The id must be null or
// an integer of digits only that fits in 64 bits. The error is a description for the log;
// the client only ever sees BAD_REQUEST "Ungültiges JSON".
std::expected<frames::Req, std::string> parse_request(std::string_view text);

inline constexpr std::string_view kTokenMissingMessage = "Token fehlt";

// The argument of the "auth" request: {"token": text} or [text].
struct AuthReq {
    std::string token;  // unchanged, not trimmed
};
// Fails with BAD_REQUEST "Token fehlt" for anything that is not one of the two forms, and for
// a d with a repeated key (the request's d_fault).
Result<AuthReq> read_auth_request(const nlohmann::json& d, std::string_view d_fault = {});

}  // namespace kestrum::request
