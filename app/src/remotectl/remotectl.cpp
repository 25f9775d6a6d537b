/*
 * Turns one JSON value into a typed command and keeps the small state behind the control switch.
 * The object form and the array form go through the same steps: the tag picks a row of a table,
 * the row's fields are checked and stored as doubles by position, and the slots are then turned
 * into the matching struct. The first problem ends the read with an error text, so no half-read
 * command gets out. The switch is an atomic, while the target and the held inputs have a mutex
 * each, and no method here takes both.
 */
#include "remotectl/remotectl.hpp"

#include <array>
#include <limits>
#include <string_view>

#include "core/json_in.hpp"
#include "core/log.hpp"

namespace quendra::remotectl {
namespace {
using kestrum::json_in::detail::describe_value;
using nlohmann::json;

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + describe_value(v) + ", expected " + std::string(expected);
}

enum class Kind { F64, U8, U16, Bool };
// The place of a field in its row is also its slot in the value array and, moved up by one for the
// tag, its position in the array form.
struct FieldSpec {
    std::string_view name;
    Kind kind;
    bool defaults;  // missing reads as 0 / false instead of being refused
};

std::string_view kind_text(Kind k) {
    switch (k) {
        case Kind::F64:
            return "f64";
        case Kind::U8:
            return "u8";
        case Kind::U16:
            return "u16";
        case Kind::Bool:
            return "a boolean";
    }
    return "";
}

// One field value into a double holder (integers and flags fit exactly).
std::expected<double, std::string> read_value(const json& v, Kind kind) {
    switch (kind) {
        case Kind::F64:
            // Integers count as numbers too, so 3 is accepted and reads as 3.0.
            if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
            return v.get<double>();
        case Kind::Bool:
            if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
            return v.get<bool>() ? 1.0 : 0.0;
        case Kind::U8:
        case Kind::U16: {
            const std::uint64_t max = kind == Kind::U8 ? 255 : 65535;
            // Both integer storages are accepted as long as the value is not negative, so the
            // unsigned read below cannot wrap. For U8, 255 passes and 256 is refused as an invalid
            // value.
            if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
                auto x = v.get<std::uint64_t>();
                if (x > max) {
                    return std::unexpected("invalid value: " + describe_value(v) + ", expected " +
                                           std::string(kind_text(kind)));
                }
                return static_cast<double>(x);
            }
            // Only negative integers get here: the type is right and the range is wrong. A float
            // falls through to "invalid type", even a whole one such as 2.0.
            if (v.is_number_integer()) {
                return std::unexpected("invalid value: " + describe_value(v) + ", expected " +
                                       std::string(kind_text(kind)));
            }
            return std::unexpected(invalid_type(v, kind_text(kind)));
        }
    }
    return std::unexpected(std::string("unreadable"));
}

struct VariantSpec {
    std::string_view tag;
    std::string_view name;
    std::array<FieldSpec, 4> fields;
    std::size_t count;
};

// The row order is fixed, because find_variant() returns the row index and build() switches on it.
// The field order sets the slots as well: "w" lists dy first, so ["w", 1, 2] means dy 1 and dx 2.
// Slots past `count` are never read.
constexpr std::array<VariantSpec, 5> kVariants{{
    {"m", "Move", {{{"x", Kind::F64, false}, {"y", Kind::F64, false}}}, 2},
    {"r", "Rel", {{{"dx", Kind::F64, false}, {"dy", Kind::F64, false}}}, 2},
    {"b", "Button", {{{"b", Kind::U8, false}, {"d", Kind::Bool, false}}}, 2},
    {"w", "Wheel", {{{"dy", Kind::F64, true}, {"dx", Kind::F64, true}}}, 2},
    {"k",
     "Key",
     {{{"s", Kind::U16, true},
       {"e", Kind::Bool, true},
       {"c", Kind::U16, true},
       {"d", Kind::Bool, false}}},
     4},
}};

// Expects slots filled by read_value() or left at zero; its range checks are what keep the
// narrowing casts from losing anything. A new row in kVariants needs its own case, or it would
// come out as a Key.
Cmd build(std::size_t variant, const std::array<double, 4>& f) {
    switch (variant) {
        case 0:
            return Move{f[0], f[1]};
        case 1:
            return Rel{f[0], f[1]};
        case 2:
            return Button{static_cast<std::uint8_t>(f[0]), f[1] != 0};
        case 3:
            return Wheel{f[0], f[1]};
        default:
            return Key{static_cast<std::uint16_t>(f[0]), f[1] != 0,
                       static_cast<std::uint16_t>(f[2]), f[3] != 0};
    }
}

std::expected<std::size_t, std::string> find_variant(const json& tag) {
    if (!tag.is_string()) return std::unexpected(invalid_type(tag, "a variant tag"));
    const auto& text = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kVariants.size(); ++i) {
        if (kVariants[i].tag == text) return i;
    }
    return std::unexpected("unknown variant `" + text +
                           "`, expected one of `m`, `r`, `b`, `w`, `k`");
}

}  // namespace

// A field given twice never gets here: the strict parser of the call's arguments refuses it.

std::expected<Cmd, std::string> read_cmd(const json& v) {
    // Starts at zero, so a skipped field with a default already reads as 0 or false.
    std::array<double, 4> values{};
    if (v.is_object()) {
        auto t = v.find("t");
        if (t == v.end()) return std::unexpected(std::string("missing field `t`"));
        auto variant = find_variant(*t);
        if (!variant) return std::unexpected(variant.error());
        const auto& spec = kVariants[*variant];
        for (std::size_t i = 0; i < spec.count; ++i) {
            const auto& f = spec.fields[i];
            // Only a missing member takes the default. An explicit null is found here and then
            // refused by read_value(). Members the row does not name are ignored.
            auto it = v.find(f.name);
            if (it == v.end()) {
                if (!f.defaults) {
                    return std::unexpected("missing field `" + std::string(f.name) + "`");
                }
                continue;
            }
            auto x = read_value(*it, f.kind);
            if (!x) return std::unexpected(x.error());
            values[i] = *x;
        }
        return build(*variant, values);
    }
    if (v.is_array()) {
        if (v.empty()) return std::unexpected(std::string("invalid length 0, expected a tag"));
        auto variant = find_variant(v[0]);
        if (!variant) return std::unexpected(variant.error());
        const auto& spec = kVariants[*variant];
        for (std::size_t i = 0; i < spec.count; ++i) {
            const auto& f = spec.fields[i];
            // Element 0 is the tag, so field i sits at i + 1. For ["k", 30] the size is 2: s reads
            // 30, e and c keep their defaults, and d is refused as missing.
            if (i + 1 >= v.size()) {
                if (!f.defaults) {
                    return std::unexpected("missing field `" + std::string(f.name) + "`");
                }
                continue;
            }
            auto x = read_value(v[i + 1], f.kind);
            if (!x) return std::unexpected(x.error());
            values[i] = *x;
        }
        return build(*variant, values);
    }
    return std::unexpected(invalid_type(v, "internally tagged enum Cmd"));
}

void RemoteControl::set_target(const std::optional<std::string>& label) {
    // A "screen:" label names a screen, but no screen is resolved to an area, so every label
    // leaves the target empty.
    (void)label;
    auto lock = lock_state();
    target_.reset();
}

void RemoteControl::set_allowed(bool allowed) {
    // The exchange hands back the old value in the same atomic step, so when two calls race to the
    // same value, only one of them sees the change, empties the held inputs and logs.
    const bool old = allowed_.exchange(allowed);
    if (old && !allowed) {
        std::vector<std::uint32_t> released;
        {
            std::lock_guard lock(held_mu_);
            released.swap(held_.keys);
            held_.modifiers = 0;
            held_.buttons = 0;
        }
        // `released` is freed here, after the unlock.
    }
    if (old != allowed) {
        kestrum::log::info("ombrisa_lib::remotectl", "Fernsteuerung umgeschaltet",
                           {{"allowed", allowed}});
    }
}

std::size_t RemoteControl::held_count() {
    std::lock_guard lock(held_mu_);
    return held_.keys.size();
}

}  // namespace quendra::remotectl
