/*
 * Turns JSON text into nlohmann::json values by recursive descent and words the mismatches found
 * while records are filled. `parse` runs one Parser over the text: value() picks a branch by the
 * first byte, recurses into containers and leaves tokens to string(), number() and literal(),
 * while skip() walks the same grammar without building. They share one position that only moves
 * forward and one error text that keeps its first entry, and a false result is handed straight up.
 * The detail functions at the end fill a Failure, which describe() makes into one line.
 */
#include "core/json_in.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace kestrum::json_in {

namespace {

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The lead byte carries the length mark and the top bits, each following byte six more bits under
// 0x80. For U+20AC the three-byte branch gives E2 82 AC. Surrogates must be resolved before the
// call, since no branch here refuses them.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

void Parser::skip_ws() {
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
}

bool Parser::fail(std::string description) {
    if (error_.empty()) error_ = std::move(description);
    return false;
}

bool Parser::expect(char c) {
    skip_ws();
    // peek() gives '\0' at the end, so at_end() is needed to tell the end from a real NUL byte in
    // the text.
    if (peek() == c && !at_end()) {
        ++pos_;
        return true;
    }
    if (at_end()) return fail(std::string("expected `") + c + "`, found the end of the input");
    return fail(std::string("expected `") + c + "` at offset " + std::to_string(pos_));
}

// A missing `c` is no failure: error_ stays as it was, though the white space before it is
// consumed either way.
bool Parser::accept(char c) {
    skip_ws();
    if (!at_end() && s_[pos_] == c) {
        ++pos_;
        return true;
    }
    return false;
}

bool Parser::finish() {
    skip_ws();
    if (!at_end()) return fail("trailing characters at offset " + std::to_string(pos_));
    return true;
}

bool Parser::container_depth(int depth) {
    // `depth` counts the containers outside this one. With kMaxDepth 128, depth 126 opens level
    // 127 and passes, while depth 127 would open level 128 and fails. This also bounds the
    // recursion of value() and skip().
    if (depth + 1 >= kMaxDepth) {
        return fail("nesting deeper than " + std::to_string(kMaxDepth - 1) + " levels");
    }
    return true;
}

bool Parser::literal(std::string_view word) {
    // substr shortens at the end of the text, so a cut-off `tru` simply compares unequal. What
    // follows the word is not looked at: in `truex` the x is left for the caller's next expect()
    // or finish() to refuse.
    if (s_.substr(pos_, word.size()) != word) {
        return fail("expected a value at offset " + std::to_string(pos_));
    }
    pos_ += word.size();
    return true;
}

// The position must be on the opening quote, because white space is not skipped here. `out` is
// cleared first, so one buffer can serve many keys, even after it was moved from; on failure it
// may hold a partial string.
bool Parser::string(std::string& out) {
    out.clear();
    if (peek() != '"' || at_end())
        return fail("expected a string at offset " + std::to_string(pos_));
    ++pos_;
    while (true) {
        if (at_end()) return fail("unterminated string");
        char c = s_[pos_];
        // Compared as unsigned, because where char is signed the bytes from 0x80 up would be
        // negative and be taken for control characters.
        auto uc = static_cast<unsigned char>(c);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (uc < 0x20) {
            return fail("control character in a string at offset " + std::to_string(pos_));
        }
        if (c == '\\') {
            ++pos_;
            if (at_end()) return fail("unterminated string");
            char e = s_[pos_++];
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    auto hex4 = [&](std::uint32_t& v) {
                        if (pos_ + 4 > s_.size()) return false;
                        v = 0;
                        for (int k = 0; k < 4; ++k) {
                            int h = text::hex_digit_value(s_[pos_ + k]);
                            if (h < 0) return false;
                            v = (v << 4) | static_cast<std::uint32_t>(h);
                        }
                        pos_ += 4;
                        return true;
                    };
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) return fail("invalid \\u escape in a string");
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone surrogate in a string");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t lo = 0;
                        if (s_.substr(pos_, 2) != "\\u") return fail("lone surrogate in a string");
                        pos_ += 2;
                        if (!hex4(lo)) return fail("invalid \\u escape in a string");
                        if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone surrogate in a string");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    return fail("invalid escape in a string");
            }
            continue;
        }
        if (uc < 0x80) {
            out.push_back(c);
            ++pos_;
            continue;
        }
        const auto d = utf8::decode_at(s_, pos_);
        if (d.cp == utf8::kInvalid) {
            return fail("invalid UTF-8 in a string at offset " + std::to_string(pos_));
        }
        out.append(s_.substr(pos_, d.len));
        pos_ += d.len;
    }
}

// Finds the end of the number by the JSON grammar first and converts afterwards. With a null `out`
// the same checks run and the result is dropped, which skip() relies on.
bool Parser::number(nlohmann::json* out) {
    std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
        negative = true;
        ++pos_;
    }
    if (at_end() || !is_digit(s_[pos_])) {
        return fail("expected a value at offset " + std::to_string(start));
    }
    // A leading 0 ends the integer part. In `01` the position stops before the 1, and parse() then
    // fails in finish() with trailing characters at offset 1.
    if (s_[pos_] == '0') {
        ++pos_;
    } else {
        while (!at_end() && is_digit(s_[pos_])) ++pos_;
    }
    std::size_t int_end = pos_;
    bool is_float = false;
    if (peek() == '.' && !at_end()) {
        ++pos_;
        if (at_end() || !is_digit(s_[pos_]))
            return fail("invalid number at offset " + std::to_string(start));
        while (!at_end() && is_digit(s_[pos_])) ++pos_;
        is_float = true;
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        ++pos_;
        if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
        if (at_end() || !is_digit(s_[pos_]))
            return fail("invalid number at offset " + std::to_string(start));
        while (!at_end() && is_digit(s_[pos_])) ++pos_;
        is_float = true;
    }
    std::string_view text = s_.substr(start, pos_ - start);
    if (!is_float) {
        std::string_view digits =
            s_.substr(negative ? start + 1 : start, int_end - start - (negative ? 1 : 0));
        std::uint64_t mag = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
        if (ec == std::errc{} && p == digits.data() + digits.size()) {
            if (!negative) {
                if (out) *out = nlohmann::json(mag);
                return true;
            }
            // "-0" stays a (negative) floating-point zero so that a sign is never lost.
            if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
                // The subtraction wraps in unsigned arithmetic and the cast gives the negative
                // value: for `-5`, 2^64 - 5 becomes -5. The limit 2^63 lets the smallest int64
                // through; one further, -9223372036854775809, goes on as floating point.
                if (out) *out = nlohmann::json(static_cast<std::int64_t>(0 - mag));
                return true;
            }
        }
        // Too large for a 64-bit integer: read as a floating-point number.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars reports both overflow and underflow this way and leaves d unchanged. strtod tells
    // them apart: `1e400` becomes infinite and fails, while `1e-400` becomes zero and is accepted.
    // The copy supplies the terminating NUL that a string_view lacks.
    if (ec == std::errc::result_out_of_range) {
        std::string copy(text);
        errno = 0;
        d = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(d)) return fail("number out of range at offset " + std::to_string(start));
    } else if (ec != std::errc{} || p != text.data() + text.size()) {
        return fail("invalid number at offset " + std::to_string(start));
    }
    if (out) *out = nlohmann::json(d);
    return true;
}

bool Parser::value(nlohmann::json& out, int depth, std::string* duplicate) {
    skip_ws();
    if (at_end()) return fail("expected a value, found the end of the input");
    char c = s_[pos_];
    switch (c) {
        case '{': {
            if (!container_depth(depth)) return false;
            ++pos_;
            out = nlohmann::json::object();
            if (accept('}')) return true;
            std::string key;
            while (true) {
                skip_ws();
                if (!string(key)) return false;
                if (!expect(':')) return false;
                if (out.contains(key)) {
                    if (!duplicate) return fail("duplicate key `" + key + "`");
                    if (duplicate->empty()) *duplicate = "duplicate field `" + key + "`";
                    // The repeated value still has to be consumed, or the position would stay in
                    // front of it. skip() enforces grammar and depth but does not look for
                    // repeated keys inside it.
                    if (!skip(depth + 1)) return false;
                } else {
                    nlohmann::json v;
                    if (!value(v, depth + 1, duplicate)) return false;
                    out.emplace(std::move(key), std::move(v));
                }
                // After a comma the loop demands another key, so `{"a":1,}` fails at the brace
                // with "expected a string".
                if (accept(',')) continue;
                return expect('}');
            }
        }
        case '[': {
            if (!container_depth(depth)) return false;
            ++pos_;
            out = nlohmann::json::array();
            if (accept(']')) return true;
            while (true) {
                nlohmann::json v;
                if (!value(v, depth + 1, duplicate)) return false;
                out.push_back(std::move(v));
                if (accept(',')) continue;
                return expect(']');
            }
        }
        case '"': {
            std::string s;
            if (!string(s)) return false;
            out = std::move(s);
            return true;
        }
        case 't':
            out = true;
            return literal("true");
        case 'f':
            out = false;
            return literal("false");
        case 'n':
            out = nullptr;
            return literal("null");
        default:
            return number(&out);
    }
}

// Mirrors value() branch by branch, except that repeated keys go unnoticed. On success the
// position is directly after the value, before any white space, which member_text() uses to cut
// exact spans.
bool Parser::skip(int depth) {
    skip_ws();
    if (at_end()) return fail("expected a value, found the end of the input");
    char c = s_[pos_];
    std::string scratch;
    switch (c) {
        case '{': {
            if (!container_depth(depth)) return false;
            ++pos_;
            if (accept('}')) return true;
            while (true) {
                skip_ws();
                if (!string(scratch)) return false;
                if (!expect(':')) return false;
                if (!skip(depth + 1)) return false;
                if (accept(',')) continue;
                return expect('}');
            }
        }
        case '[': {
            if (!container_depth(depth)) return false;
            ++pos_;
            if (accept(']')) return true;
            while (true) {
                if (!skip(depth + 1)) return false;
                if (accept(',')) continue;
                return expect(']');
            }
        }
        case '"':
            return string(scratch);
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number(nullptr);
    }
}

std::expected<nlohmann::json, std::string> parse(std::string_view text) {
    Parser p(text);
    nlohmann::json v;
    if (!p.value(v, 0) || !p.finish()) return std::unexpected(p.error());
    return v;
}

// The result is a view into `value_text` and lives no longer than that text. Malformed text gives
// nullopt just like an absent member, and whatever follows the member found is not examined.
std::optional<std::string_view> member_text(std::string_view value_text, std::string_view key,
                                            std::size_t index) {
    Parser p(value_text);
    // The span of the value that starts at the parser's position, after its white space.
    auto span = [&]() -> std::optional<std::string_view> {
        p.skip_ws();
        const std::size_t start = p.offset();
        // Depth 1, because the object or array opened below already counts as one level.
        if (!p.skip(1)) return std::nullopt;
        return value_text.substr(start, p.offset() - start);
    };
    if (p.accept('{')) {
        if (p.accept('}')) return std::nullopt;
        std::string name;
        while (true) {
            p.skip_ws();
            if (!p.string(name) || !p.expect(':')) return std::nullopt;
            if (name == key) return span();
            if (!p.skip(1)) return std::nullopt;
            if (!p.accept(',')) return std::nullopt;
        }
    }
    if (p.accept('[')) {
        if (p.accept(']')) return std::nullopt;
        // For `[10, 20]` and index 1, 10 is skipped, the comma accepted, and the span starts after
        // the space and returns `20`. An index past the last element ends at the missing comma.
        for (std::size_t i = 0;; ++i) {
            if (i == index) return span();
            if (!p.skip(1) || !p.accept(',')) return std::nullopt;
        }
    }
    return std::nullopt;
}

namespace detail {

std::string describe_value(const nlohmann::json& v) {
    auto compact = [](const nlohmann::json& x) {
        // Indent -1 keeps the dump on one line, and the replace handler substitutes invalid UTF-8
        // where the default handler would throw.
        return x.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "boolean `" + compact(v) + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + compact(v) + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + compact(v) + "`";
        case nlohmann::json::value_t::string:
            return "string " + compact(v);
        case nlohmann::json::value_t::array:
            return "array";
        case nlohmann::json::value_t::object:
            return "object";
        default:
            return "value";
    }
}

std::string describe(const Failure& f) {
    if (f.path.empty()) return f.what;
    std::string path;
    // The path was collected from the inside out, so it is walked backwards: `content`, `[2]`,
    // `items` becomes `items[2].content`. An index attaches without a dot.
    for (auto it = f.path.rbegin(); it != f.path.rend(); ++it) {
        if (!path.empty() && !it->starts_with("[")) path.push_back('.');
        path += *it;
    }
    return f.what + " at `" + path + "`";
}

bool invalid_type(Failure& f, const nlohmann::json& v, std::string_view expected) {
    f.what = "invalid type: " + describe_value(v) + ", expected " + std::string(expected);
    return false;
}

// Unsigned is tested first, because is_number_integer() is true for unsigned values too. `hi` must
// not be negative, or the cast would turn it into a huge limit. With the i8 range, 200 fails in
// the first branch and -129 in the second, both as an invalid value; 1.0 is a float and ends as an
// invalid type.
bool read_signed(Failure& f, const nlohmann::json& v, std::int64_t lo, std::int64_t hi,
                 std::string_view name, std::int64_t& out) {
    if (v.is_number_unsigned()) {
        auto x = v.get<std::uint64_t>();
        if (x > static_cast<std::uint64_t>(hi)) {
            f.what = "invalid value: " + describe_value(v) + ", expected " + std::string(name);
            return false;
        }
        out = static_cast<std::int64_t>(x);
        return true;
    }
    if (v.is_number_integer()) {
        auto x = v.get<std::int64_t>();
        if (x < lo || x > hi) {
            f.what = "invalid value: " + describe_value(v) + ", expected " + std::string(name);
            return false;
        }
        out = x;
        return true;
    }
    return invalid_type(f, v, name);
}

bool read_unsigned(Failure& f, const nlohmann::json& v, std::uint64_t hi, std::string_view name,
                   std::uint64_t& out) {
    if (v.is_number_unsigned()) {
        auto x = v.get<std::uint64_t>();
        if (x > hi) {
            f.what = "invalid value: " + describe_value(v) + ", expected " + std::string(name);
            return false;
        }
        out = x;
        return true;
    }
    // Parser::number() stores non-negative integers as unsigned, so a signed one from parsed text
    // is negative and below the range of an unsigned type.
    if (v.is_number_integer()) {
        f.what = "invalid value: " + describe_value(v) + ", expected " + std::string(name);
        return false;
    }
    return invalid_type(f, v, name);
}

// Call this only when `got` lies outside min..max, since the last branch takes it as too many.
// With 2 to 4 allowed, 1 gives "invalid length 1, expected at least 2 elements".
bool length_failure(Failure& f, std::size_t got, std::size_t min, std::size_t max) {
    auto elements = [](std::size_t n) {
        return std::to_string(n) + (n == 1 ? " element" : " elements");
    };
    std::string expected;
    if (min == max) {
        expected = elements(max);
    } else if (got < min) {
        expected = "at least " + elements(min);
    } else {
        expected = "at most " + elements(max);
    }
    f.what = "invalid length " + std::to_string(got) + ", expected " + expected;
    return false;
}

// read_record passes the full number of fields as `count`, so a short array is told that number
// even when the record lets trailing fields be left out.
bool exact_length_failure(Failure& f, std::size_t got, std::string_view name, std::size_t count) {
    f.what = "invalid length " + std::to_string(got) + ", expected ";
    if (got < count) {
        f.what += "struct " + std::string(name) + " with " + std::to_string(count) + " elements";
    } else {
        f.what += "fewer elements in array";
    }
    return false;
}

}  // namespace detail

}  // namespace kestrum::json_in
