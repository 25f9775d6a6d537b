/*
 * Finds "@name" candidates in message text, turns them into account ids and keeps those that may
 * see a channel. The scan is pure and walks the text once, decoding UTF-8 and remembering the
 * previous character to tell a mention from an at sign inside a word. Lookup and filter both
 * preserve the order of the scan.
 */
#include "storage/mentions.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "core/utf8.hpp"
#include "storage/messages.hpp"
#include "storage/perms.hpp"

namespace kestrum::mentions {

namespace {

bool ascii_alnum(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool name_char(char32_t c) {
    return ascii_alnum(c) || c == '-' || c == '.' || c == '_';
}

// A character after which an at sign begins nothing: a letter or digit of any script, or "_".
bool glues_to_at(char32_t c) {
    if (ascii_alnum(c) || c == '_') return true;
    // Must come before the ICU lookups, which expect a real code point. A malformed byte therefore
    // counts as a separator, and an at sign after it can begin a mention.
    if (c == utf8::kInvalid) return false;
    auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch; };
        return lower(x) == lower(y);
    });
}

}  // namespace

std::vector<std::string> find_candidates(std::string_view text) {
    std::vector<std::string> out;
    char32_t prev = 0;
    bool at_start = true;
    std::size_t i = 0;
    while (i < text.size()) {
        auto d = utf8::decode_at(text, i);
        // "(@anna" begins a mention, "mail@host" does not, because "l" glues to the at sign.
        const bool begins = d.cp == '@' && (at_start || !glues_to_at(prev));
        prev = d.cp;
        at_start = false;
        i += d.len;
        if (!begins) continue;
        // Name characters are ASCII, so the run is measured in bytes.
        std::size_t end = i;
        while (end < text.size() && name_char(static_cast<unsigned char>(text[end]))) ++end;
        std::string_view name = text.substr(i, end - i);
        while (!name.empty() && (name.back() == '.' || name.back() == '-')) name.remove_suffix(1);
        // The walk resumes at the character that ended the run; the character before it is
        // the run's last one.
        if (end > i) {
            // In "@a@bob" the second at sign follows "a" and begins nothing. In "@anna.@bob" it
            // follows the dot, so both names are found.
            prev = static_cast<unsigned char>(text[end - 1]);
            i = end;
        }
        // Checked after trimming trailing dots and hyphens, so "@a." is too short. A run of 33
        // characters is dropped whole, not cut to 32.
        if (name.size() < kMinName || name.size() > kMaxName) continue;
        if (std::ranges::any_of(
                out, [&](const std::string& n) { return equal_ascii_nocase(n, name); })) {
            continue;
        }
        out.emplace_back(name);
        if (out.size() == kMaxCandidates) break;
    }
    return out;
}

Result<std::vector<std::int64_t>> lookup_active_ids(db::Sql& c,
                                                    const std::vector<std::string>& names) {
    std::vector<std::int64_t> ids;
    for (const auto& name : names) {
        // An unknown name is skipped without an error, while a database error ends the whole
        // lookup.
        auto found = TRY(store::user_by_username(c, name));
        if (found && found->user.status == UserStatus::Active) ids.push_back(found->user.id);
    }
    return ids;
}

std::vector<std::int64_t> keep_viewers(const AccessCache& cache, std::int64_t channel_id,
                                       const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> out;
    // One clock reading serves the whole list, so every id is judged at the same instant.
    const auto now = db::now_ms();
    for (auto id : ids) {
        if (perms::channel_perms(cache, id, channel_id, now) & perms::VIEW_CHANNEL)
            out.push_back(id);
    }
    return out;
}

}  // namespace kestrum::mentions
