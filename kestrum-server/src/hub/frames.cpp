/*
 * Turns results and events into finished JSON texts behind shared pointers. The envelope is
 * concatenated by hand around an already rendered body, so that body must be valid JSON: nothing
 * here parses or escapes it again.
 */
#include "hub/frames.hpp"

namespace kestrum::frames {

std::string render(const nlohmann::json& v) {
    // Invalid UTF-8 in a string becomes U+FFFD; the library's default handler would throw instead.
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

Frame reply_text(std::optional<std::uint64_t> re, std::string_view body, bool ok) {
    std::string re_text = re ? std::to_string(*re) : std::string("null");
    std::string out;
    // 25 is the error envelope's fixed text, 7 + 17 + 1 bytes; the success form needs 22.
    out.reserve(body.size() + re_text.size() + 25);
    out += ok ? "{\"d\":" : "{\"err\":";
    out += body;
    out += ok ? ",\"ok\":true,\"re\":" : ",\"ok\":false,\"re\":";
    out += re_text;
    out += '}';
    return std::make_shared<const std::string>(std::move(out));
}

}  // namespace

Frame reply_frame(std::optional<std::uint64_t> re, const Result<nlohmann::json>& result) {
    if (result) return reply_text(re, render(*result), true);
    return reply_text(re, error::to_json(result.error()), false);
}

Frame reply_frame_rendered(std::optional<std::uint64_t> re, std::string_view d) {
    return reply_text(re, d, true);
}

Frame error_reply(std::optional<std::uint64_t> re, ErrorKind kind, std::string_view message) {
    return reply_frame(re, std::unexpected(error::make(kind, message)));
}

Frame event_frame(std::string_view name, const nlohmann::json& payload) {
    return event_frame_rendered(name, render(payload));
}

Frame event_frame_rendered(std::string_view name, std::string_view payload) {
    std::string out;
    // The fixed text takes 14 bytes with the name's quotes; escapes in the name may need more.
    out.reserve(payload.size() + name.size() + 16);
    out += "{\"ev\":";
    // Rendered as a JSON value to get its quotes and escapes.
    out += render(nlohmann::json(name));
    out += ",\"d\":";
    out += payload;
    out += '}';
    return std::make_shared<const std::string>(std::move(out));
}

}  // namespace kestrum::frames
