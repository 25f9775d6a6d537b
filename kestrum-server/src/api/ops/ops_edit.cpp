/*
 * Edits and deletes stored messages. Each handler loads the message, checks permissions against
 * the channel found in it, hands the write to its task as one database unit, and broadcasts only
 * after that write has succeeded. The tasks do no permission checks, so whoever calls them must
 * have done these first. Deleting also removes attachment files and, for someone else's message,
 * records an audit entry.
 */
#include "api/ops/ops_edit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/forms.hpp"
#include "api/ops/ops_chat.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"
#include "storage/audit.hpp"
#include "storage/files.hpp"
#include "storage/perms.hpp"
#include "storage/store.hpp"

namespace kestrum::ops_edit {

namespace asio = boost::asio;

// Replaces the whole mention set instead of comparing old and new, so a name taken out of the text
// loses its row. The caller passes text already cleaned and mentions already resolved from it.
Result<ChatMessage> edit_message_task(db::Sql& c, std::int64_t message, const std::string& text,
                                      const std::vector<std::int64_t>& mentions) {
    auto tx = TRY(db::Transaction::begin(c));
    auto row = TRY(c.query_row("SELECT channel_id FROM messages WHERE id=?1", message));
    // Deleted since the handler loaded it.
    if (!row) return std::unexpected(error::not_found("Nachricht"));
    // The mention rows take their channel from the stored message, not from the caller.
    const std::int64_t channel = TRY(row->int64(0));
    TRY(c.execute("UPDATE messages SET content=?2, edited_at=?3 WHERE id=?1", message, text,
                  db::now_ms()));
    TRY(c.execute("DELETE FROM mentions WHERE message_id=?1", message));
    // OR IGNORE lets a user id that occurs twice in the list pass without failing the edit.
    for (auto user : mentions) {
        TRY(c.execute(
            "INSERT OR IGNORE INTO mentions (message_id, user_id, channel_id) VALUES (?1, ?2, ?3)",
            message, user, channel));
    }
    // The record is read back after the commit, so an error from here on reaches the caller
    // although the edit is stored.
    TRY(tx.commit());
    auto stored = TRY(store::load_message(c, message));
    if (!stored) return std::unexpected(error::not_found("Nachricht"));
    return std::move(*stored);
}

Result<std::vector<std::string>> delete_message_task(db::Sql& c, std::int64_t message) {
    auto tx = TRY(db::Transaction::begin(c));
    // The ids must be collected before the rows go, because the caller needs them to find the
    // files. The block ends the SELECT before the deletes start. A message without attachments
    // gives an empty list.
    std::vector<std::string> ids;
    {
        auto st = TRY(c.prepare("SELECT id FROM attachments WHERE message_id=?1"));
        TRY(st.bind_all(message));
        while (TRY(st.step())) ids.push_back(TRY(st.text(0)));
    }
    // The foreign key only sets message_id to NULL, which would leave the rows behind.
    TRY(c.execute("DELETE FROM attachments WHERE message_id=?1", message));
    TRY(c.execute("DELETE FROM messages WHERE id=?1", message));
    TRY(tx.commit());
    return ids;
}

// The token is taken before anything is loaded, so an edit that is refused later costs one too.
// Viewing is checked before authorship, so someone who cannot see the channel does not learn whose
// message it is.
asio::awaitable<Result<nlohmann::json>> edit_message(ws::Connection& conn, nlohmann::json d) {
    auto req = CO_TRY(json_in::read<EditReq>(d));
    CO_TRY(ws::take_message_token(conn));
    auto state = conn.state;
    const std::int64_t user = conn.user_id;
    CO_TRY_AWAIT(message, ops_chat::load_message_or_not_found(state->db, req.message_id));
    const std::int64_t channel = message->channel_id;
    CO_TRY(perms::require_channel(state->access, user, channel, perms::VIEW_CHANNEL));
    if (message->author_id != user) {
        co_return std::unexpected(error::make(ErrorKind::PermissionDenied, kEditOthersDenied));
    }
    // A member who may no longer send (a timeout, an override) may not post by editing either.
    CO_TRY(perms::require_channel(state->access, user, channel, perms::SEND_MESSAGES));
    auto text =
        CO_TRY(text::clean_text(req.content, ops_chat::kMaxContentChars, true, "Nachricht"));
    // Tested on the cleaned text. A message with attachments may lose its text entirely, one
    // without may not.
    if (text.empty() && message->attachments.empty()) {
        co_return std::unexpected(error::validation("Nachricht ist leer"));
    }
    CO_TRY_AWAIT(block, ops_chat::check_block(state, user, channel));
    // Must run before the lambda below, which moves text away.
    CO_TRY_AWAIT(mentioned, ops_chat::resolve_mentions(conn, channel, text));

    auto work = [id = req.message_id, text = std::move(text), ids = std::move(*mentioned)](
                    db::Sql& c) { return edit_message_task(c, id, text, ids); };
    CO_TRY_AWAIT(stored, db::call(state->db, std::move(work)));
    hub::broadcast_to_channel(state->hub, state->access, stored->channel_id,
                              ops_chat::message_updated_frame(*stored));
    co_return forms::serialize_message(*stored);
}

// Authors need only VIEW_CHANNEL to delete their own message, unlike editing, which also asks for
// SEND_MESSAGES. Others need MANAGE_MESSAGES on top.
asio::awaitable<Result<nlohmann::json>> delete_message(ws::Connection& conn, nlohmann::json d) {
    auto req = CO_TRY(json_in::read<IdReq>(d));
    auto state = conn.state;
    const std::int64_t user = conn.user_id;
    CO_TRY_AWAIT(message, ops_chat::load_message_or_not_found(state->db, req.message_id));
    const std::int64_t channel = message->channel_id;
    CO_TRY(perms::require_channel(state->access, user, channel, perms::VIEW_CHANNEL));
    const bool own = message->author_id == user;
    if (!own) {
        CO_TRY(perms::require_channel(state->access, user, channel, perms::MANAGE_MESSAGES));
    }
    auto work = [id = req.message_id](db::Sql& c) { return delete_message_task(c, id); };
    CO_TRY_AWAIT(removed, db::call(state->db, std::move(work)));
    // Rows first, then files: a file that cannot go stays as an orphan, never a row without it.
    co_await files::remove_attachment_files(state->uploads(), std::move(*removed));

    // The channel id comes from the record loaded at the start, since the row no longer exists.
    auto frame = hub::event_frame(frames::ev::kMessageDeleted,
                                  {{"channel_id", channel}, {"id", req.message_id}});
    hub::broadcast_to_channel(state->hub, state->access, channel, frame);
    // Deleting one's own message leaves no audit entry. The author is noted because the message
    // can no longer be looked up.
    if (!own) {
        audit::record(
            state->db, state->runtime.executor, {conn.user_id, conn.username}, "message.delete",
            "message:" + std::to_string(req.message_id),
            "author:" + std::to_string(message->author_id) + " channel:" + std::to_string(channel));
    }
    co_return nlohmann::json::object();
}

}  // namespace kestrum::ops_edit
