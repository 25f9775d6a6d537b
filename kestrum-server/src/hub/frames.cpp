#include "hub/frames.hpp"

namespace kestrum::frames {

namespace {

std::string dump(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Frame reply_frame(std::optional<std::uint64_t> re, const Result<nlohmann::json>& result) {
    std::string re_text = re ? std::to_string(*re) : std::string("null");
    std::string out;
    if (result) {
        std::string d = dump(*result);
        out.reserve(d.size() + re_text.size() + 22);
        out += "{\"d\":";
        out += d;
        out += ",\"ok\":true,\"re\":";
    } else {
        std::string err = error::to_json(result.error());
        out.reserve(err.size() + re_text.size() + 25);
        out += "{\"err\":";
        out += err;
        out += ",\"ok\":false,\"re\":";
    }
    out += re_text;
    out += '}';
    return std::make_shared<const std::string>(std::move(out));
}

Frame error_reply(std::optional<std::uint64_t> re, ErrorKind kind, std::string_view message) {
    return reply_frame(re, std::unexpected(error::make(kind, message)));
}

Frame event_frame(std::string_view name, const nlohmann::json& payload) {
    std::string out;
    out.reserve(128);
    out += "{\"ev\":";
    out += dump(nlohmann::json(name));
    out += ",\"d\":";
    out += dump(payload);
    out += '}';
    return std::make_shared<const std::string>(std::move(out));
}

}  // namespace kestrum::frames
