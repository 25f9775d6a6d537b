// The request frame reader and the strict JSON reader under it. Besides not crashing: what
// the strict reader accepts, the permissive nlohmann parser reads to the same value, and a
// value it built reads back unchanged from its own rendering.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/request.hpp"
#include "core/json_in.hpp"
#include "hub/frames.hpp"

namespace {

using kestrum::json_in::parse;
using nlohmann::json;

void check(bool ok, const char* what, std::string_view input) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_frames: %s for input of %zu bytes\n", what, input.size());
    std::abort();
}

std::string render(const json& v) {
    return v.dump(-1, ' ', false, json::error_handler_t::strict);
}

void round_trip(const json& v, std::string_view input) {
    auto again = parse(render(v));
    check(again.has_value(), "own rendering refused", input);
    check(*again == v, "own rendering read back differently", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto v = parse(text)) {
        const json loose = json::parse(text, nullptr, /*allow_exceptions=*/false);
        check(!loose.is_discarded(), "accepted text the permissive parser refuses", text);
        check(loose == *v, "accepted text read differently by the permissive parser", text);
        round_trip(*v, text);
    }

    if (auto req = kestrum::request::parse_request(text)) {
        round_trip(req->d, text);
        (void)kestrum::request::read_auth_request(req->d);
        // The answer to it must render, whatever the id and payload.
        auto frame = kestrum::frames::reply_frame(req->id, req->d);
        check(frame && parse(*frame).has_value(), "reply frame not valid JSON", text);
        frame = kestrum::frames::event_frame(req->op, req->d);
        check(frame && parse(*frame).has_value(), "event frame not valid JSON", text);
    }
    return 0;
}
