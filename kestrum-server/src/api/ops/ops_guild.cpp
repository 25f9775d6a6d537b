// The value rules of the guild structure and the follow-up every change ends with.
#include "api/ops/ops_guild.hpp"

#include <algorithm>

#include "api/ops/ops_admin.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "storage/perms.hpp"

namespace kestrum::ops_guild {

namespace {

// Plain range tests, so a byte above 0x7F, negative where char is signed, is simply rejected;
// std::isxdigit would need a cast to unsigned char first.
bool is_hex_digit(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

}  // namespace

Result<std::string> clean_channel_name(std::string_view kind, std::string_view name) {
    // The length is checked before dashes go in; that is enough, since a run of white space never
    // grows when it becomes one '-'.
    std::string cleaned = TRY(ops_admin::check_name(name, kMaxChannelName, "Kanalname"));
    if (kind != "text") return cleaned;

    // Every run of white space becomes one '-'; the pieces between keep every other character.
    std::string out;
    bool pending_dash = false;
    for (std::size_t i = 0; i < cleaned.size();) {
        const auto d = utf8::decode_at(cleaned, i);
        if (text::is_white_space(d.cp)) {
            // Only noted here and written before the next kept character, so white space at either
            // end leaves no dash: " a  b " gives "a-b".
            pending_dash = !out.empty();
        } else {
            if (pending_dash) out += '-';
            pending_dash = false;
            out.append(cleaned, i, d.len);
        }
        i += d.len;
    }
    if (out.empty()) return std::unexpected(error::validation("Kanalname: darf nicht leer sein"));
    return out;
}

Result<std::string> check_color(std::string_view color) {
    const std::string_view trimmed = text::trim_white_space(color);
    if (trimmed.empty()) return std::string();
    // The size test comes first and counts bytes: "#1aF09c" passes, "#fff" fails with 4.
    const bool ok = trimmed.size() == 7 && trimmed[0] == '#' &&
                    std::all_of(trimmed.begin() + 1, trimmed.end(), is_hex_digit);
    if (!ok) return std::unexpected(error::validation(kColorMessage));
    return std::string(trimmed);
}

std::int64_t clamp_structure_position(std::int64_t position) {
    return std::clamp<std::int64_t>(position, 0, kMaxStructurePosition);
}

// The lower bound keeps a requested role above 0, the rank stored_top_position gives a member
// without roles.
std::int64_t clamp_role_position(std::int64_t position) {
    return std::clamp<std::int64_t>(position, kMinRolePosition, kMaxRolePosition);
}

// Out-of-range values are refused here, not clamped as positions are.
Result<void> check_slowmode(std::int64_t seconds) {
    if (seconds < 0 || seconds > kMaxSlowmode) {
        return std::unexpected(error::validation(kSlowmodeMessage));
    }
    return {};
}

Result<void> check_user_limit(std::int64_t limit) {
    if (limit < 0 || limit > kMaxUserLimit) {
        return std::unexpected(error::validation(kUserLimitMessage));
    }
    return {};
}

OverrideBits mask_override(Perms allow, Perms deny) {
    const Perms a = allow & perms::CHANNEL_MASK;
    // Allow wins a conflict: within the mask, allow 0110 and deny 0011 are stored as 0110 and
    // 0001.
    return OverrideBits{a, deny & perms::CHANNEL_MASK & ~a};
}

// op is a view that is read after suspensions, so its text must outlive the coroutine, as a string
// literal does.
boost::asio::awaitable<void> finish_structure_change(ServerState& state, std::string_view op) {
    auto first = co_await ops_admin::after_structure_change(state);
    if (first) co_return;
    log::warn(kGuildLogTarget, "structure change follow-up failed, retrying",
              {{"op", op}, {"error", error::to_text(first.error())}});
    // Retried at once, without a delay; after a second failure the caller still carries on as
    // after a success.
    auto second = co_await ops_admin::after_structure_change(state);
    if (second) co_return;
    log::warn(kGuildLogTarget, "structure change follow-up failed again",
              {{"op", op}, {"error", error::to_text(second.error())}});
}

}  // namespace kestrum::ops_guild
