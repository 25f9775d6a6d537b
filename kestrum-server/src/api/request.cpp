/*
 * Turns the text of one client frame into a Req and takes the token out of a parsed `d`.
 * parse_request picks the object or the array reader by the first bracket; both share read_id,
 * read_op and read_d, so a field obeys the same rules in either form. One Parser carries the
 * position and the error text through all of them, and a false result stops the reading at once.
 * read_auth_request works later, on the `d` and d_fault that came out of that reading.
 */
#include "api/request.hpp"

#include "core/json_in.hpp"

namespace kestrum::request {

using frames::Req;

namespace {

// The id rule: null, or an integer of digits only within 64 bits (the parser gives every
// other number a signed or floating-point type).
bool read_id(json_in::Parser& p, std::optional<std::uint64_t>& id) {
    nlohmann::json v;
    if (!p.value(v, 1)) return false;
    if (v.is_null()) {
        id.reset();
        return true;
    }
    if (v.is_number_unsigned()) {
        id = v.get<std::uint64_t>();
        return true;
    }
    return p.fail("id must be null or an unsigned 64-bit integer");
}

bool read_op(json_in::Parser& p, std::string& op) {
    p.skip_ws();
    if (p.peek() != '"' || p.at_end()) return p.fail("op must be a string");
    return p.string(op);
}

// The d value, with its text kept for operations that pass a part of it on unchanged.
bool read_d(json_in::Parser& p, Req& req) {
    // White space goes first so that start is the value's first byte: in `{"op":"x","d": [1]}`
    // start is 15, the offset after the value 18, and d_text becomes `[1]`.
    p.skip_ws();
    const std::size_t start = p.offset();
    if (!p.value(req.d, 1, &req.d_fault)) return false;
    req.d_text = p.text().substr(start, p.offset() - start);
    return true;
}

bool read_object(json_in::Parser& p, Req& req) {
    bool seen_id = false, seen_op = false, seen_d = false;
    if (p.accept('}')) return p.fail("missing op");
    std::string key;
    while (true) {
        p.skip_ws();
        if (!p.string(key)) return false;
        if (!p.expect(':')) return false;
        // Runs before the value is read, so a second id, op or d fails without overwriting the
        // first.
        auto once = [&](bool& seen) {
            if (seen) return p.fail("duplicate key `" + key + "`");
            seen = true;
            return true;
        };
        if (key == "id") {
            if (!once(seen_id) || !read_id(p, req.id)) return false;
        } else if (key == "op") {
            if (!once(seen_op) || !read_op(p, req.op)) return false;
        } else if (key == "d") {
            if (!once(seen_d) || !read_d(p, req)) return false;
        } else if (!p.skip(1)) {
            return false;
        }
        if (p.accept(',')) continue;
        if (!p.expect('}')) return false;
        break;
    }
    // Only op is compulsory here; without id or d the fields stay as Req{} set them.
    if (!seen_op) return p.fail("missing op");
    return true;
}

// Position decides the meaning: `[7,"voice.leave"]` is complete, a third element is d, and a comma
// after that fails.
bool read_array(json_in::Parser& p, Req& req) {
    if (p.accept(']')) return p.fail("a request array needs two or three elements");
    if (!read_id(p, req.id)) return false;
    if (!p.accept(',')) return p.fail("a request array needs two or three elements");
    if (!read_op(p, req.op)) return false;
    if (p.accept(',')) {
        if (!read_d(p, req)) return false;
        if (p.accept(',')) return p.fail("a request array needs two or three elements");
    }
    return p.expect(']');
}

}  // namespace

std::expected<Req, std::string> parse_request(std::string_view text) {
    json_in::Parser p(text);
    Req req;
    p.skip_ws();
    bool ok = false;
    if (p.accept('{')) {
        ok = read_object(p, req);
    } else if (p.accept('[')) {
        ok = read_array(p, req);
    } else {
        // Anything else is refused, but only after it was found to be JSON at all.
        ok = p.skip(0) && p.finish() && p.fail("a request must be an object or an array");
    }
    // finish() is skipped once a reader has failed, which leaves that reader's error as the one
    // returned.
    if (!ok || !p.finish()) return std::unexpected(p.error());
    return req;
}

Result<AuthReq> read_auth_request(const nlohmann::json& d, std::string_view d_fault) {
    // A repeated key leaves no single token to take.
    if (!d_fault.empty()) return std::unexpected(error::bad_request(kTokenMissingMessage));
    const nlohmann::json* token = nullptr;
    if (d.is_object()) {
        auto it = d.find("token");
        if (it != d.end()) token = &*it;
    } else if (d.is_array() && d.size() == 1) {
        token = &d[0];
    }
    // Covers a missing token and one of another type; an empty string passes and is returned as it
    // is.
    if (!token || !token->is_string()) {
        return std::unexpected(error::bad_request(kTokenMissingMessage));
    }
    return AuthReq{token->get<std::string>()};
}

}  // namespace kestrum::request
