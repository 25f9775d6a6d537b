/*
 * Reads messages and accounts from the database and lists the channels a user may view. A message
 * is built in two stages: its own row first, with the reply preview, then mentions, attachments,
 * reactions and polls, fetched for a whole list with one query per table. An index from message id
 * to list position routes each fetched row to its message. Text that is not valid UTF-8 in a
 * checked column fails the whole read instead of being passed on.
 */
#include "storage/messages.hpp"

#include <unordered_map>

#include "core/utf8.hpp"
#include "storage/perms.hpp"

namespace kestrum {
namespace store {

namespace {

// A text column that must also hold well-formed UTF-8.
Result<std::string> utf8_text(const db::Stmt& row, int col) {
    auto s = TRY(row.text(col));
    if (!utf8::valid(s)) {
        return std::unexpected(
            error::from_db_error("column " + std::to_string(col) + " is not valid UTF-8"));
    }
    return s;
}

// Position of each record by message id.
using Index = std::unordered_map<std::int64_t, std::size_t>;

// The pointer goes into the list itself, so it holds only while the list is neither resized nor
// reordered. Null means the id is not in the list.
ChatMessage* find(std::vector<ChatMessage>& list, const Index& index, std::int64_t id) {
    auto it = index.find(id);
    return it == index.end() ? nullptr : &list[it->second];
}

// Prepares the template with P in place of "{}" and binds the ids in list order.
Result<db::Stmt> prepare_in(db::Sql& c, std::string_view before, std::string_view after,
                            const std::string& placeholders, const std::vector<ChatMessage>& list) {
    // The placeholder text must hold exactly one mark per list entry. Bind positions start at 1,
    // so entry 0 goes to position 1.
    std::string sql(before);
    sql += placeholders;
    sql += after;
    auto st = TRY(c.prepare(sql));
    for (std::size_t i = 0; i < list.size(); ++i) {
        TRY(st.bind(static_cast<int>(i + 1), list[i].id));
    }
    return st;
}

// The stored option texts; anything but a JSON array of strings gives none.
std::vector<PollOption> parse_options(const std::string& text) {
    // The false argument turns off exceptions, so broken JSON comes back as a discarded value.
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded() || !v.is_array()) return {};
    std::vector<PollOption> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        // One wrong element empties the whole list. Skipping just that element would shift the
        // later options, and votes, which are stored as positions, would land on the wrong text.
        if (!e.is_string()) return {};
        out.push_back(PollOption{e.get<std::string>(), {}});
    }
    return out;
}

}  // namespace

// Columns are read by position, so the order here is tied to the SELECT that supplies the row.
// Column 7 decides whether there is a preview: when it is NULL, columns 8 and 9 are not read. The
// reply_to value in column 4 is kept independently of that.
Result<ChatMessage> read_message_row(const db::Stmt& row) {
    ChatMessage m;
    auto reply_id = TRY(row.opt_int64(7));
    m.id = TRY(row.int64(0));
    m.channel_id = TRY(row.int64(1));
    m.author_id = TRY(row.int64(2));
    m.content = TRY(utf8_text(row, 3));
    m.reply_to = TRY(row.opt_int64(4));
    m.created_at = TRY(row.int64(5));
    m.edited_at = TRY(row.opt_int64(6));
    if (reply_id) {
        ReplyPreview p;
        p.id = *reply_id;
        p.author_id = TRY(row.int64(8));
        p.content = TRY(utf8_text(row, 9));
        m.reply_preview = std::move(p);
    }
    m.forwarded_from = TRY(row.opt_int64(11));
    m.pinned_at = TRY(row.opt_int64(10));
    return m;
}

namespace detail {
Result<std::vector<ChatMessage>> read_message_rows(db::Stmt& st) {
    std::vector<ChatMessage> out;
    while (TRY(st.step())) out.push_back(TRY(read_message_row(st)));
    return out;
}
}  // namespace detail

// For 3 this gives "?,?,?", 5 bytes, which is the 2n-1 reserved. Zero returns early because 2n-1
// would wrap around in an unsigned type.
std::string sql_placeholders(std::size_t n) {
    std::string s;
    if (n == 0) return s;
    s.reserve(2 * n - 1);
    s.push_back('?');
    for (std::size_t i = 1; i < n; ++i) s += ",?";
    return s;
}

// Appends to what the messages already hold, so it belongs on freshly read rows; a second call
// would double mentions, attachments and reactions. An error can leave the list partly filled.
Result<void> hydrate_messages(db::Sql& c, std::vector<ChatMessage>& list) {
    if (list.empty()) return {};
    Index index;
    index.reserve(list.size());
    // emplace keeps the first position for a repeated id, so a later duplicate in the list gets no
    // details.
    for (std::size_t i = 0; i < list.size(); ++i) index.emplace(list[i].id, i);
    const std::string p = sql_placeholders(list.size());

    {
        auto st = TRY(prepare_in(
            c, "SELECT message_id, user_id FROM mentions WHERE message_id IN (", ")", p, list));
        while (TRY(st.step())) {
            auto mid = TRY(st.int64(0));
            auto uid = TRY(st.int64(1));
            if (auto* m = find(list, index, mid)) m->mentions.push_back(uid);
        }
    }
    {
        auto st = TRY(prepare_in(c,
                                 "SELECT message_id, id, filename, size, mime FROM attachments "
                                 "WHERE message_id IN (",
                                 ") ORDER BY created_at", p, list));
        while (TRY(st.step())) {
            auto mid = TRY(st.int64(0));
            MessageAttachment a;
            a.id = TRY(utf8_text(st, 1));
            a.filename = TRY(utf8_text(st, 2));
            a.size = TRY(st.int64(3));
            a.mime = TRY(utf8_text(st, 4));
            if (auto* m = find(list, index, mid)) m->attachments.push_back(std::move(a));
        }
    }
    {
        auto st = TRY(
            prepare_in(c, "SELECT message_id, emoji, user_id FROM reactions WHERE message_id IN (",
                       ") ORDER BY created_at, emoji", p, list));
        while (TRY(st.step())) {
            auto mid = TRY(st.int64(0));
            auto emoji = TRY(utf8_text(st, 1));
            auto uid = TRY(st.int64(2));
            auto* m = find(list, index, mid);
            if (!m) continue;
            ReactionGroup* group = nullptr;
            // Rows arrive by time, so groups stand in the order of their first reaction and users
            // in the order they reacted. If user 1 gives A, user 2 gives B and user 3 gives A, the
            // result is A with 1 and 3, then B with 2.
            for (auto& g : m->reactions) {
                if (g.emoji == emoji) {
                    group = &g;
                    break;
                }
            }
            if (group) {
                group->users.push_back(uid);
            } else {
                m->reactions.push_back(ReactionGroup{std::move(emoji), {uid}});
            }
        }
    }
    // Stays false when no listed message has a poll, which saves the votes query.
    bool any_poll = false;
    {
        auto st = TRY(prepare_in(c,
                                 "SELECT message_id, question, options, multi, ends_at FROM polls "
                                 "WHERE message_id IN (",
                                 ")", p, list));
        while (TRY(st.step())) {
            auto mid = TRY(st.int64(0));
            Poll poll;
            poll.question = TRY(utf8_text(st, 1));
            poll.options = parse_options(TRY(utf8_text(st, 2)));
            poll.multi = TRY(st.int64(3)) != 0;
            poll.ends_at = TRY(st.opt_int64(4));
            if (auto* m = find(list, index, mid)) {
                m->poll = std::move(poll);
                any_poll = true;
            }
        }
    }
    if (any_poll) {
        auto st = TRY(prepare_in(
            c, "SELECT message_id, user_id, option FROM poll_votes WHERE message_id IN (",
            ") ORDER BY rowid", p, list));
        while (TRY(st.step())) {
            auto mid = TRY(st.int64(0));
            auto uid = TRY(st.int64(1));
            auto option = TRY(st.int64(2));
            auto* m = find(list, index, mid);
            if (!m || !m->poll) continue;
            auto& options = m->poll->options;
            // With three options, 0 to 2 are accepted. This also drops every vote of a poll whose
            // option list came back empty from parse_options. The negative test must precede the
            // cast to an unsigned index.
            if (option < 0 || option >= static_cast<std::int64_t>(options.size())) continue;
            options[static_cast<std::size_t>(option)].voters.push_back(uid);
        }
    }
    return {};
}

Result<std::optional<ChatMessage>> load_message(db::Sql& c, std::int64_t id) {
    std::string sql(kMessageSelect);
    sql += " WHERE m.id=?1";
    auto row = TRY(c.query_row(sql, id));
    // A missing message is an empty optional, distinct from a database error.
    if (!row) return std::optional<ChatMessage>{};
    std::vector<ChatMessage> list;
    list.push_back(TRY(read_message_row(*row)));
    TRY(hydrate_messages(c, list));
    return std::optional<ChatMessage>{std::move(list.front())};
}

// Only deleted accounts are filtered out here, so a caller that needs an active one must check the
// status, as lookup_active_ids does.
Result<std::optional<UserWithHash>> user_by_username(db::Sql& c, std::string_view username) {
    std::string sql = "SELECT ";
    sql += kUserColumns;
    sql += ", password_hash FROM users WHERE username=?1 AND status != 'deleted'";
    auto row = TRY(c.query_row(sql, username));
    if (!row) return std::optional<UserWithHash>{};
    UserWithHash out;
    out.user = TRY(read_user_row(*row));
    // Column 12 relies on kUserColumns naming exactly 12 columns (0 to 11). Adding or removing one
    // there must move this index as well.
    out.password_hash = TRY(row->text(12));
    return std::optional<UserWithHash>{std::move(out)};
}

std::vector<std::int64_t> visible_channels(const AccessCache& cache, std::int64_t user) {
    std::vector<std::int64_t> out;
    // Taken once, so that all channels are judged at the same instant. The result follows the
    // iteration order of the cache's channel map.
    const auto now = db::now_ms();
    for (const auto& [id, channel] : cache.channels) {
        if (perms::channel_perms(cache, user, id, now) & perms::VIEW_CHANNEL) out.push_back(id);
    }
    return out;
}

}  // namespace store
}  // namespace kestrum
