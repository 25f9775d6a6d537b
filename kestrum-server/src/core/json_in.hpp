// The strict JSON reader every request goes through. Two layers:
//
//  - Text: `parse` reads exactly one JSON value (white space around it allowed) into a
//    nlohmann::json, refusing nesting of kMaxDepth levels, duplicate object keys, invalid
//    UTF-8, lone surrogates and numbers out of the double range before any value is built.
//    `Parser` offers the same grammar piecewise to frame readers that treat some keys specially.
//  - Records: a request record declares its fields once and `read<R>(d)` fills it from a value:
//    exact types (an integer field refuses 1.0 and "1"), ranges checked, unknown keys skipped,
//    optional fields, and the array form where the record allows it. A mismatch answers
//    BAD_REQUEST "Ungültige Anfrage: " + a description such as "missing field `content`" or
//    "invalid type: string \"x\", expected u64 at `channel_id`".
//
// Declaring a record:
//
//     struct SendMessage {
//         std::int64_t channel_id = 0;
//         std::string content;
//         std::optional<std::int64_t> reply_to;   // absent or null: nullopt
//         std::uint32_t limit = 50;               // declared with optional_field: absent keeps 50
//         static constexpr bool json_array_form = true;  // also [channel_id, content, ...]
//         static constexpr auto json_fields() {
//             return std::tuple{json_in::field("channel_id", &SendMessage::channel_id),
//                               json_in::field("content", &SendMessage::content),
//                               json_in::field("reply_to", &SendMessage::reply_to),
//                               json_in::optional_field("limit", &SendMessage::limit)};
//         }
//     };
//     Result<SendMessage> r = json_in::read<SendMessage>(d);
//
// Member types: bool, every integer type, double, std::string, nlohmann::json (any value),
// std::optional<T>, std::vector<T> and other records.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace kestrum::json_in {

// Containers nested this deep fail (the outermost container is level 1); 127 levels are read.
inline constexpr int kMaxDepth = 128;

inline constexpr std::string_view kBadRequestPrefix = "Ungültige Anfrage: ";

// ---------------------------------------------------------------------------------------
// Text layer

// Reads JSON text piece by piece. Every method returns false on a failure and leaves the
// description in error(); after a failure the parser must not be used further.
class Parser {
  public:
    explicit Parser(std::string_view text) : s_(text) {}

    // Skips space, tab, line feed and carriage return.
    void skip_ws();
    bool at_end() const { return pos_ >= s_.size(); }
    // The next byte, or '\0' at the end.
    char peek() const { return at_end() ? '\0' : s_[pos_]; }
    std::size_t offset() const { return pos_; }
    std::string_view text() const { return s_; }
    // Consumes `c` (after white space) or fails naming what was expected.
    bool expect(char c);
    // Consumes `c` after white space when it is there.
    bool accept(char c);

    // One value into `out`; `depth` is the number of containers around it. Objects inside it
    // refuse duplicate keys. With `duplicate` given, a repeated key is no failure of the text:
    // its first value is kept, the later one only checked, and the first repetition is
    // described in *duplicate (left as it is when there is none).
    bool value(nlohmann::json& out, int depth, std::string* duplicate = nullptr);
    // One value, checked but not built (keys may repeat inside it).
    bool skip(int depth);
    // A string token at the current position, escapes resolved.
    bool string(std::string& out);
    // Fails unless only white space is left.
    bool finish();

    bool fail(std::string description);
    const std::string& error() const { return error_; }

  private:
    bool number(nlohmann::json* out);
    bool literal(std::string_view word);
    bool container_depth(int depth);

    std::string_view s_;
    std::size_t pos_ = 0;
    std::string error_;
};

// Exactly one value with optional white space around it.
std::expected<nlohmann::json, std::string> parse(std::string_view text);

// The text of one member inside the text of a value that was read already: in an object the
// first member named `key`, in an array the element at `index`; none when the value is
// neither or has no such member. The member is returned as written, without the white space
// around it, so that a value can be passed on byte for byte.
std::optional<std::string_view> member_text(std::string_view value_text, std::string_view key,
                                            std::size_t index);

// ---------------------------------------------------------------------------------------
// Record layer

template <class R, class T>
struct Field {
    std::string_view name;
    T R::*member;
    bool may_be_absent;  // absent keeps the member's value (std::optional members always may)
};

// A field that must be present (unless its member is a std::optional).
template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member) {
    return {name, member, false};
}
// A field that may be absent, keeping the member's initial value then. Null is still read
// as a value of the member's type (so it fails for a non-optional member).
template <class R, class T>
constexpr Field<R, T> optional_field(std::string_view name, T R::*member) {
    return {name, member, true};
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class R>
concept Record = requires {
    R::json_fields();
};

// A record that declares `static constexpr std::string_view json_name` is called
// "struct <name>" in descriptions, and its array form must hold every field (see
// min_elements).
template <class R>
constexpr std::string_view record_name() {
    if constexpr (requires { R::json_name; }) {
        return R::json_name;
    } else {
        return {};
    }
}

// A named record's array form holds every field unless the record declares
// `static constexpr std::size_t json_min_elements`: then the trailing fields may be left out.
template <class R>
constexpr std::size_t min_elements(std::size_t total) {
    if constexpr (requires { R::json_min_elements; }) {
        return R::json_min_elements;
    } else {
        return total;
    }
}

template <class R>
constexpr bool array_form() {
    if constexpr (requires { R::json_array_form; }) {
        return R::json_array_form;
    } else {
        return false;
    }
}

// Where a mismatch happened and what it was; the path is filled while unwinding.
struct Failure {
    std::string what;
    std::vector<std::string> path;  // innermost first
};

std::string describe_value(const nlohmann::json& v);
std::string describe(const Failure& f);
bool invalid_type(Failure& f, const nlohmann::json& v, std::string_view expected);
bool read_signed(Failure& f, const nlohmann::json& v, std::int64_t lo, std::int64_t hi,
                 std::string_view name, std::int64_t& out);
bool read_unsigned(Failure& f, const nlohmann::json& v, std::uint64_t hi, std::string_view name,
                   std::uint64_t& out);
bool length_failure(Failure& f, std::size_t got, std::size_t min, std::size_t max);
bool exact_length_failure(Failure& f, std::size_t got, std::string_view name, std::size_t count);

template <std::integral T>
constexpr std::string_view int_name() {
    if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1) return "i8";
        if constexpr (sizeof(T) == 2) return "i16";
        if constexpr (sizeof(T) == 4) return "i32";
        if constexpr (sizeof(T) == 8) return "i64";
    } else {
        if constexpr (sizeof(T) == 1) return "u8";
        if constexpr (sizeof(T) == 2) return "u16";
        if constexpr (sizeof(T) == 4) return "u32";
        if constexpr (sizeof(T) == 8) return "u64";
    }
}

template <class T>
bool read_value(const nlohmann::json& v, T& out, Failure& f);

template <Record R>
bool read_record(const nlohmann::json& v, R& out, Failure& f) {
    constexpr auto fields = R::json_fields();
    if (v.is_object()) {
        bool ok = true;
        std::apply(
            [&](const auto&... fd) {
                auto one = [&](const auto& d) {
                    using M = std::remove_cvref_t<decltype(out.*(d.member))>;
                    auto it = v.find(d.name);
                    if (it == v.end()) {
                        if (d.may_be_absent || is_optional<M>::value) return true;
                        f.what = "missing field `" + std::string(d.name) + "`";
                        return false;
                    }
                    if (!read_value(*it, out.*(d.member), f)) {
                        f.path.emplace_back(d.name);
                        return false;
                    }
                    return true;
                };
                ok = (one(fd) && ...);
            },
            fields);
        return ok;
    }
    if (array_form<R>() && v.is_array()) {
        constexpr std::size_t total = std::tuple_size_v<decltype(fields)>;
        // Elements fill the fields in order; the ones left out must all be allowed to be.
        std::size_t required = 0;
        std::size_t index = 0;
        std::apply(
            [&](const auto&... fd) {
                auto count = [&](const auto& d) {
                    using M = std::remove_cvref_t<decltype(out.*(d.member))>;
                    ++index;
                    if (!d.may_be_absent && !is_optional<M>::value) required = index;
                };
                (count(fd), ...);
            },
            fields);
        if constexpr (!record_name<R>().empty()) {
            if (v.size() < min_elements<R>(total) || v.size() > total)
                return exact_length_failure(f, v.size(), record_name<R>(), total);
        } else if (v.size() < required || v.size() > total) {
            return length_failure(f, v.size(), required, total);
        }
        bool ok = true;
        index = 0;
        std::apply(
            [&](const auto&... fd) {
                auto one = [&](const auto& d) {
                    std::size_t i = index++;
                    if (i >= v.size()) return true;
                    if (!read_value(v[i], out.*(d.member), f)) {
                        f.path.emplace_back("[" + std::to_string(i) + "]");
                        return false;
                    }
                    return true;
                };
                ok = (one(fd) && ...);
            },
            fields);
        return ok;
    }
    if constexpr (!record_name<R>().empty()) {
        return invalid_type(f, v, "struct " + std::string(record_name<R>()));
    } else {
        return invalid_type(f, v, array_form<R>() ? "an object or an array" : "an object");
    }
}

template <class T>
bool read_value(const nlohmann::json& v, T& out, Failure& f) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return invalid_type(f, v, "a boolean");
        out = v.get<bool>();
        return true;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        std::int64_t x = 0;
        if (!read_signed(f, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                         int_name<T>(), x)) {
            return false;
        }
        out = static_cast<T>(x);
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        std::uint64_t x = 0;
        if (!read_unsigned(f, v, std::numeric_limits<T>::max(), int_name<T>(), x)) return false;
        out = static_cast<T>(x);
        return true;
    } else if constexpr (std::is_same_v<T, double>) {
        if (!v.is_number()) return invalid_type(f, v, "f64");
        out = v.get<double>();
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return invalid_type(f, v, "a string");
        out = v.get_ref<const std::string&>();
        return true;
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        out = v;
        return true;
    } else if constexpr (is_optional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        typename T::value_type inner{};
        if (!read_value(v, inner, f)) return false;
        out = std::move(inner);
        return true;
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array()) return invalid_type(f, v, "an array");
        T items;
        items.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            typename T::value_type item{};
            if (!read_value(v[i], item, f)) {
                f.path.emplace_back("[" + std::to_string(i) + "]");
                return false;
            }
            items.push_back(std::move(item));
        }
        out = std::move(items);
        return true;
    } else if constexpr (Record<T>) {
        return read_record(v, out, f);
    } else {
        static_assert(Record<T>, "json_in: unsupported member type");
        return false;
    }
}

}  // namespace detail

// The record from `d`, or the mismatch's description.
template <class R>
std::expected<R, std::string> decode(const nlohmann::json& d) {
    R out{};
    detail::Failure f;
    if (!detail::read_value(d, out, f)) return std::unexpected(detail::describe(f));
    return out;
}

// The record from `d`, or BAD_REQUEST "Ungültige Anfrage: " + the description.
template <class R>
Result<R> read(const nlohmann::json& d) {
    auto r = decode<R>(d);
    if (!r) return std::unexpected(error::bad_request(std::string(kBadRequestPrefix) + r.error()));
    return std::move(*r);
}

// The record from JSON text (strict `parse`, then `read`); a text that is not valid JSON
// answers BAD_REQUEST "Ungültige Anfrage: " + the parser's description.
template <class R>
Result<R> read_text(std::string_view text) {
    auto v = parse(text);
    if (!v) return std::unexpected(error::bad_request(std::string(kBadRequestPrefix) + v.error()));
    return read<R>(*v);
}

}  // namespace kestrum::json_in
