// channel.create, channel.update, channel.delete and the category operations.
#include <mutex>

#include "api/forms.hpp"
#include "api/ops/ops_admin.hpp"
#include "api/ops/ops_guild.hpp"
#include "api/ops/ops_voice.hpp"
#include "core/text.hpp"
#include "hub/state.hpp"
#include "hub/voice.hpp"
#include "storage/audit.hpp"
#include "storage/files.hpp"
#include "storage/perms.hpp"

namespace kestrum::ops_guild {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Audit target in the form kind:id, so channel 12 is recorded as "channel:12" and cannot be mixed
// up with category 12.
std::string channel_target(std::int64_t id) {
    return "channel:" + std::to_string(id);
}

std::string category_target(std::int64_t id) {
    return "category:" + std::to_string(id);
}

// Create and update both pass topics through here, so a stored topic obeys the same limit
// whichever request set it.
Result<std::string> clean_topic(std::string_view topic) {
    return text::clean_text(topic, kMaxTopic, false, "Thema");
}

// Scans the loaded categories for the id; an empty list ends in NOT_FOUND like a wrong id. It runs
// on the caller's connection, in the same unit of work as the write that relies on it.
Result<void> require_category(db::Sql& c, std::int64_t id) {
    const auto categories = TRY(store::load_categories(c));
    for (const auto& cat : categories) {
        if (cat.id == id) return {};
    }
    return std::unexpected(error::not_found("Kategorie"));
}

// The stored channel behind a guard that already passed; DM channels are not for these ops.
asio::awaitable<Result<Channel>> load_managed_channel(ServerState& state, std::int64_t id) {
    // The id is captured by value because the lambda is handed to the database while this
    // coroutine is suspended.
    auto loaded =
        co_await db::call(state.db, [id](db::Sql& c) { return store::load_channel(c, id); });
    auto channel = CO_TRY(std::move(loaded));
    // The guard reads the access cache, not the table, so a channel can pass it and still have no
    // row here.
    if (!channel) co_return std::unexpected(error::not_found("Kanal"));
    if (channel->kind == "dm") co_return std::unexpected(error::permission_denied());
    co_return std::move(*channel);
}

// The request's changes on the loaded record, in their order; the first error wins.
Result<void> apply_update(Channel& ch, const ChannelUpdate& req) {
    // The name rules depend on the channel's kind, which the request does not carry; that is why
    // this needs a loaded record and not just the request.
    if (req.name) ch.name = TRY(clean_channel_name(ch.kind, *req.name));
    if (req.topic) ch.topic = TRY(clean_topic(*req.topic));
    // A null category is a real value meaning "no category", so the flag and not the value tells
    // whether the request names the field.
    if (req.category_given) ch.category_id = req.category_id;
    // An out-of-range position is moved into range, while a bad slow mode or user limit below
    // refuses the request.
    if (req.position) ch.position = clamp_structure_position(*req.position);
    // Fields before a failing one have already been changed in ch at this point, so callers must
    // drop the record on an error, as both do.
    if (req.slowmode) {
        TRY(check_slowmode(*req.slowmode));
        ch.slowmode = *req.slowmode;
    }
    if (req.user_limit) {
        TRY(check_user_limit(*req.user_limit));
        ch.user_limit = *req.user_limit;
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Units of work

Result<Channel> create_channel_task(db::Sql& c, std::string_view kind, std::string_view name,
                                    std::string_view topic, std::optional<std::int64_t> category) {
    // Without a category the channel stands at the top level and there is nothing to look up.
    if (category) TRY(require_category(c, *category));
    // The new channel goes behind the last one of its category: positions 0, 1 and 4 give 5, and
    // an empty category gives -1 + 1 = 0. IS is needed instead of = because the category may be
    // null, and = NULL matches no row. Direct-message channels stay out of the numbering.
    auto row = TRY(c.query_row(
        "SELECT coalesce(max(position), -1) + 1 FROM channels WHERE category_id IS ?1 AND kind != "
        "'dm'",
        category));
    // An aggregate without GROUP BY yields one row even for an empty table, so a missing row is an
    // internal error and not an empty category.
    if (!row) return std::unexpected(error::internal());
    const std::int64_t position = TRY(row->int64(0));
    TRY(c.execute(
        "INSERT INTO channels (kind, name, topic, category_id, position, created_at) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6)",
        kind, name, topic, category, position, db::now_ms()));
    // Read back so that the result also holds the columns the insert leaves to the table, such as
    // slow mode and user limit.
    auto created = TRY(store::load_channel(c, c.last_insert_rowid()));
    if (!created) return std::unexpected(error::internal());
    return std::move(*created);
}

// Writes the editable columns from ch whether they changed or not, so the caller must pass a
// complete, current record; a partly filled one would overwrite stored values.
Result<void> update_channel_task(db::Sql& c, const Channel& ch) {
    if (ch.category_id) TRY(require_category(c, *ch.category_id));
    // SQLite counts a matched row as changed even when the values are the same, so 0 means that no
    // such row exists and not that the update had no effect.
    const auto changed = TRY(c.execute(
        "UPDATE channels SET name=?2, topic=?3, category_id=?4, position=?5, slowmode=?6, "
        "user_limit=?7 WHERE id=?1 AND kind != 'dm'",
        ch.id, ch.name, ch.topic, ch.category_id, ch.position, ch.slowmode, ch.user_limit));
    // Deleted since the handler loaded it.
    if (changed == 0) return std::unexpected(error::not_found("Kanal"));
    return {};
}

// Returns the ids of the attachments whose rows it removed, so that the caller can delete their
// files after the commit. A channel without attachments gives an empty list.
Result<std::vector<std::string>> delete_channel_task(db::Sql& c, std::int64_t channel_id) {
    auto tx = TRY(db::Transaction::begin(c));
    std::vector<std::string> ids;
    {
        // The ids must be collected before the rows are deleted, as nothing else here remembers
        // them. The inner block ends the statement's life before the deletes and the commit run.
        auto st = TRY(c.prepare("SELECT id FROM attachments WHERE channel_id=?1"));
        TRY(st.bind_all(channel_id));
        while (TRY(st.step())) ids.push_back(TRY(st.text(0)));
    }
    // Rows that name the channel go before the channel itself. A failure at any of these steps
    // returns before the commit.
    TRY(c.execute("DELETE FROM attachments WHERE channel_id=?1", channel_id));
    TRY(c.execute("DELETE FROM mentions WHERE channel_id=?1", channel_id));
    TRY(c.execute("DELETE FROM channels WHERE id=?1", channel_id));
    TRY(tx.commit());
    return ids;
}

// Appends the category behind the last one: existing positions 0 to 2 give 3, and the first
// category gets 0. Only the id is returned, since the handler already has the name.
Result<std::int64_t> create_category_task(db::Sql& c, std::string_view name) {
    auto row = TRY(c.query_row("SELECT coalesce(max(position), -1) + 1 FROM categories"));
    if (!row) return std::unexpected(error::internal());
    const std::int64_t position = TRY(row->int64(0));
    TRY(c.execute("INSERT INTO categories (name, position) VALUES (?1, ?2)", name, position));
    return c.last_insert_rowid();
}

// Replaces name and position together. False means that the id does not exist; writing the same
// values again still gives true.
Result<bool> update_category_task(db::Sql& c, std::int64_t id, std::string_view name,
                                  std::int64_t position) {
    auto changed = TRY(
        c.execute("UPDATE categories SET name=?2, position=?3 WHERE id=?1", id, name, position));
    return changed > 0;
}

// False means the id was already gone, which the handler answers with NOT_FOUND.
Result<bool> delete_category_task(db::Sql& c, std::int64_t id) {
    auto changed = TRY(c.execute("DELETE FROM categories WHERE id=?1", id));
    return changed > 0;
}

// ---------------------------------------------------------------------------------------
// Requests

Result<ChannelUpdate> read_channel_update(const json& d) {
    // Keeps "not mentioned" apart from "set to null". {"channel_id": 5} leaves the category alone,
    // while {"channel_id": 5, "category_id": null} takes the channel out of it. After a plain read
    // both could look the same.
    auto req = TRY(json_in::read<ChannelUpdate>(d));
    // The array form always carries the category; the object form only when the key is there.
    req.category_given = d.is_array() || d.contains("category_id");
    return req;
}

// ---------------------------------------------------------------------------------------
// Channels

asio::awaitable<Result<json>> create_channel(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<ChannelCreate>(d));
    ServerState& state = *conn.state;
    CO_TRY(perms::require_server(state.access, conn.user_id, perms::CREATE_CHANNELS));
    // Also keeps "dm" from being created through this request.
    if (req.kind != "text" && req.kind != "voice") {
        co_return std::unexpected(error::validation(kKindMessage));
    }
    std::string name = CO_TRY(clean_channel_name(req.kind, req.name));
    std::string topic = CO_TRY(clean_topic(req.topic));

    // Name, topic and category are copied into the work, which leaves the coroutine's own values
    // untouched while it waits.
    auto work = [kind = req.kind, name, topic, category = req.category_id](db::Sql& c) {
        return create_channel_task(c, kind, name, topic, category);
    };
    auto created = co_await db::call(state.db, std::move(work));
    // A failed insert returns here, so neither the audit entry nor the structure change follows.
    const Channel channel = CO_TRY(std::move(created));
    audit::record(conn.state->db, conn.state->runtime.executor, {conn.user_id, conn.username},
                  "channel.create", channel_target(channel.id), channel.name);
    // Awaited before the answer, so the requester hears of the new channel only once the structure
    // change has been carried through.
    co_await finish_structure_change(state, "channel.create");
    co_return forms::serialize_channel(channel);
}

// Applies the request twice: once to a loaded copy to refuse bad input early, then inside the
// write to the row as it stands at that moment.
asio::awaitable<Result<json>> update_channel(ws::Connection& conn, json d) {
    auto req = CO_TRY(read_channel_update(d));
    ServerState& state = *conn.state;
    CO_TRY(
        perms::require_channel(state.access, conn.user_id, req.channel_id, perms::MANAGE_CHANNELS));
    auto loaded = co_await load_managed_channel(state, req.channel_id);
    Channel channel = CO_TRY(std::move(loaded));
    // Only the check matters here; the changed copy is replaced by the written record further
    // down.
    CO_TRY(apply_update(channel, req));

    // Applied again to the channel as stored when it is written: a change another manager made
    // since the look above stays unless this request names the same field.
    auto work = [req](db::Sql& c) -> Result<Channel> {
        // For example, a request that only renames the channel keeps a topic another manager
        // stored a moment ago, because the topic is taken from this fresh read.
        auto current = TRY(store::load_channel(c, req.channel_id));
        if (!current || current->kind == "dm") return std::unexpected(error::not_found("Kanal"));
        TRY(apply_update(*current, req));
        TRY(update_channel_task(c, *current));
        return std::move(*current);
    };
    auto updated = co_await db::call(state.db, std::move(work));
    // From here on the audit entry and the answer use the record that was written, not the earlier
    // copy.
    channel = CO_TRY(std::move(updated));
    audit::record(conn.state->db, conn.state->runtime.executor, {conn.user_id, conn.username},
                  "channel.update", channel_target(channel.id), channel.name);
    co_await finish_structure_change(state, "channel.update");
    co_return forms::serialize_channel(channel);
}

asio::awaitable<Result<json>> delete_channel(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<ChannelId>(d));
    ServerState& state = *conn.state;
    CO_TRY(
        perms::require_channel(state.access, conn.user_id, req.channel_id, perms::MANAGE_CHANNELS));
    auto loaded = co_await load_managed_channel(state, req.channel_id);
    const Channel channel = CO_TRY(std::move(loaded));

    // Collects the user ids under the voice mutex and releases it before the first force_leave, so
    // no leave runs with the lock held. With nobody seated it does nothing, which lets it run
    // twice.
    auto clear_seats = [&state, id = channel.id] {
        std::vector<std::int64_t> seated;
        {
            std::lock_guard lock(state.voice->mu);
            for (const auto& seat :
                 ops_voice::channel_participants(state.voice->participants, id)) {
                seated.push_back(seat.user_id);
            }
        }
        for (std::int64_t user : seated) voice::force_leave(state, user);
    };
    // Seats first, while the channel's viewers can still be told; each leave announces itself.
    clear_seats();

    auto work = [id = channel.id](db::Sql& c) { return delete_channel_task(c, id); };
    auto deleted = co_await db::call(state.db, std::move(work));
    // A failed delete ends the request here, before any file is removed or an audit entry is
    // written.
    auto attachment_ids = CO_TRY(std::move(deleted));
    // Only now that no row names them may the files go.
    co_await files::remove_attachment_files(state.uploads(), std::move(attachment_ids));
    // The name comes from the record loaded before the delete; the row can no longer supply it.
    audit::record(conn.state->db, conn.state->runtime.executor, {conn.user_id, conn.username},
                  "channel.delete", channel_target(channel.id), channel.name);
    co_await finish_structure_change(state, "channel.delete");
    // A join could pass while the cache still held the channel; from now on joins are refused.
    clear_seats();
    co_return json::object();
}

// ---------------------------------------------------------------------------------------
// Categories

asio::awaitable<Result<json>> create_category(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<CategoryCreate>(d));
    ServerState& state = *conn.state;
    // Creating needs CREATE_CHANNELS, while changing or deleting a category needs MANAGE_CHANNELS.
    CO_TRY(perms::require_server(state.access, conn.user_id, perms::CREATE_CHANNELS));
    std::string name = CO_TRY(ops_admin::check_name(req.name, kMaxCategoryName, "Kategoriename"));

    auto work = [name](db::Sql& c) { return create_category_task(c, name); };
    auto created = co_await db::call(state.db, std::move(work));
    const std::int64_t id = CO_TRY(std::move(created));
    audit::record(conn.state->db, conn.state->runtime.executor, {conn.user_id, conn.username},
                  "category.create", category_target(id), name);
    co_await finish_structure_change(state, "category.create");
    // Built from the checked name and the new id without another read.
    co_return json{{"id", id}, {"name", name}};
}

asio::awaitable<Result<json>> update_category(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<CategoryUpdate>(d));
    ServerState& state = *conn.state;
    CO_TRY(perms::require_server(state.access, conn.user_id, perms::MANAGE_CHANNELS));
    std::string name = CO_TRY(ops_admin::check_name(req.name, kMaxCategoryName, "Kategoriename"));
    // Clamped like a channel position, so an extreme value is moved into range and not refused.
    const std::int64_t position = clamp_structure_position(req.position);

    auto work = [id = req.category_id, name, position](db::Sql& c) {
        return update_category_task(c, id, name, position);
    };
    auto updated = co_await db::call(state.db, std::move(work));
    // CO_TRY passes on a database error first; only then does the remaining false mean that the
    // category is unknown.
    if (!CO_TRY(std::move(updated))) co_return std::unexpected(error::not_found("Kategorie"));
    co_await finish_structure_change(state, "category.update");
    co_return json::object();
}

asio::awaitable<Result<json>> delete_category(ws::Connection& conn, json d) {
    auto req = CO_TRY(json_in::read<CategoryId>(d));
    ServerState& state = *conn.state;
    CO_TRY(perms::require_server(state.access, conn.user_id, perms::MANAGE_CHANNELS));

    auto work = [id = req.category_id](db::Sql& c) { return delete_category_task(c, id); };
    auto deleted = co_await db::call(state.db, std::move(work));
    // An unknown id leaves before the audit entry and the structure change, as nothing was
    // altered.
    if (!CO_TRY(std::move(deleted))) co_return std::unexpected(error::not_found("Kategorie"));
    // The detail stays empty because the delete reports only a flag and the name was never loaded.
    audit::record(conn.state->db, conn.state->runtime.executor, {conn.user_id, conn.username},
                  "category.delete", category_target(req.category_id), "");
    co_await finish_structure_change(state, "category.delete");
    co_return json::object();
}

}  // namespace kestrum::ops_guild
