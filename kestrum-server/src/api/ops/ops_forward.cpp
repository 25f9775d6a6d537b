/*
 * Forwards a message by writing a new one into the target channel with its own copies of the
 * attachment files. Permissions and storage space are checked first, then the files are copied on
 * the blocking pool, and then one database unit counts the space again and writes the rows. Files
 * therefore exist before their rows, and a flag shared with that unit tells whether the copies
 * must be removed after a failure. The broadcast follows only a successful write.
 */
#include "api/ops/ops_forward.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "api/forms.hpp"
#include "api/ops/ops_chat.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"
#include "storage/files.hpp"
#include "storage/messages.hpp"
#include "storage/perms.hpp"
#include "storage/store.hpp"

namespace kestrum::ops_forward {

namespace asio = boost::asio;

namespace {

// Removes copies that never became part of a message, on the blocking pool.
asio::awaitable<void> discard_copies(const ServerState& state, std::vector<std::string> ids) {
    if (ids.empty()) co_return;
    co_await files::remove_attachment_files(state.uploads(), std::move(ids));
}

// The sum of the attachment sizes.
std::int64_t total_size(const ChatMessage& m) {
    // A negative stored size counts as 0, so it cannot lower the sum: sizes 300, -1 and 200 give
    // 500.
    std::int64_t sum = 0;
    for (const auto& a : m.attachments) sum += std::max<std::int64_t>(a.size, 0);
    return sum;
}

// The stored rows plus the space running uploads hold must leave room for `bytes` more
// (STORAGE_FULL otherwise). Units never interleave, so no upload's grant and no other forward
// comes between this count and the rows the same unit writes after it.
Result<void> check_room(db::Sql& c, ServerState& state, std::int64_t quota, std::int64_t bytes) {
    // Filling the quota exactly is allowed: with 900 used, 50 held and a quota of 1000, 50 more
    // bytes pass and 51 are refused.
    const std::int64_t used = TRY(store::attachment_storage_bytes(c));
    std::int64_t held = 0;
    {
        std::lock_guard lock(state.held_uploads.mu);
        held = static_cast<std::int64_t>(state.held_uploads.bytes);
    }
    if (used + held + bytes > quota) {
        return std::unexpected(error::make(ErrorKind::StorageFull, kStorageExhausted));
    }
    return {};
}

}  // namespace

// Writes the message row and its attachment rows in one transaction. Space and permissions are the
// caller's duty. An error alone does not tell whether the message exists; committed does.
Result<ChatMessage> forward_message_task(db::Sql& c, const ChatMessage& source,
                                         const std::vector<std::string>& new_ids,
                                         std::int64_t target, std::int64_t user, bool& committed) {
    auto tx = TRY(db::Transaction::begin(c));
    // A forward of a forward keeps the first author: if B forwards A's message and C forwards B's
    // copy, both copies name A.
    const std::int64_t origin = source.forwarded_from.value_or(source.author_id);
    static const std::string kInsert =
        "INSERT INTO messages (id, channel_id, author_id, content, created_at, forwarded_from) "
        "VALUES (" +
        std::string(store::kNextMessageId) + ", ?1, ?2, ?3, ?4, ?5)";
    TRY(c.execute(kInsert, target, user, source.content, db::now_ms(), origin));
    const std::int64_t id = c.last_insert_rowid();
    // Pairs ids with attachments by position, so new_ids must be in the order of
    // source.attachments. Name, size and type are taken over, while the uploader is the forwarding
    // user.
    for (std::size_t i = 0; i < source.attachments.size() && i < new_ids.size(); ++i) {
        const auto& a = source.attachments[i];
        TRY(c.execute(
            "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, size, "
            "mime, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            new_ids[i], id, target, user, a.filename, a.size, a.mime, db::now_ms()));
    }
    TRY(tx.commit());
    // Set before the read-back: if load_message fails, the rows already refer to the copied files,
    // and the caller must not delete them.
    committed = true;
    auto stored = TRY(store::load_message(c, id));
    if (!stored) return std::unexpected(error::not_found("Nachricht"));
    return std::move(*stored);
}

asio::awaitable<Result<nlohmann::json>> forward_message(ws::Connection& conn, nlohmann::json d) {
    auto req = CO_TRY(json_in::read<ForwardReq>(d));
    CO_TRY(ws::take_message_token(conn));
    auto state = conn.state;
    const std::int64_t user = conn.user_id;
    const std::int64_t target = req.channel_id;

    CO_TRY_AWAIT(found, ops_chat::load_message_or_not_found(state->db, req.message_id));
    // Text and attachment list are fixed from here on; an edit of the source made during the
    // copying does not reach the forward.
    ChatMessage source = std::move(*found);

    CO_TRY(perms::require_channel(state->access, user, source.channel_id, perms::VIEW_CHANNEL));
    // The target is checked for sending, the source only for viewing. The refusals come before the
    // copying, so a refused forward leaves no files to clean up.
    CO_TRY(perms::require_channel(state->access, user, target, perms::SEND_MESSAGES));
    const bool has_files = !source.attachments.empty();
    if (has_files) CO_TRY(perms::require_channel(state->access, user, target, perms::ATTACH_FILES));
    if (source.poll) co_return std::unexpected(error::validation(kPollForwardRefused));
    CO_TRY(ops_chat::check_slowmode(*state, user, target));
    CO_TRY_AWAIT(block, ops_chat::check_block(state, user, target));

    // Copies take storage like uploads do, so they obey the same switch and limit.
    std::optional<std::int64_t> quota;
    // Stays 0 for a message without attachments; quota is then empty and both space checks are
    // skipped.
    const std::int64_t bytes = total_size(source);
    if (has_files) {
        const auto settings = lib::settings_snapshot(*state);
        if (!settings.uploads_enabled) {
            co_return std::unexpected(error::make(ErrorKind::UploadsDisabled, kUploadsDisabled));
        }
        // Megabytes to bytes: a setting of 500 gives 524288000.
        quota = static_cast<std::int64_t>(settings.max_storage_mb) * 1048576;
        // A first count, so that a forward with no room is turned away before any file is copied.
        // It reserves nothing, which is why the write counts again.
        auto usage = [state, limit = *quota, bytes](db::Sql& c) {
            return check_room(c, *state, limit, bytes);
        };
        CO_TRY_AWAIT(room, db::call(state->db, std::move(usage)));
    }

    std::vector<std::string> source_ids;
    for (const auto& a : source.attachments) source_ids.push_back(a.id);
    auto copy = [st = state, ids = std::move(source_ids)] {
        return files::copy_attachment_files(st->uploads(), ids);
    };
    Result<std::vector<std::string>> on_throw = std::unexpected(error::internal());
    auto copying = pool::run(state->runtime.pool, std::move(copy), std::move(on_throw),
                             files::kTarget, "copying attachments failed");
    CO_TRY_AWAIT(copies, std::move(copying));

    // Shared between the write, which sets it inside the database unit, and this coroutine, which
    // reads it afterwards.
    auto committed = std::make_shared<bool>(false);
    // ids is a copy of *copies, not a move, because the clean-up below still needs the list.
    auto write = [state, quota, bytes, source, ids = *copies, target, user,
                  committed](db::Sql& c) -> Result<ChatMessage> {
        // Counted again: space taken while the files were copied (an upload stored or let in,
        // another forward) would otherwise push the copies past the limit.
        if (quota) TRY(check_room(c, *state, *quota, bytes));
        return forward_message_task(c, source, ids, target, user, *committed);
    };
    // Awaited without CO_TRY_AWAIT, as an early return would skip the removal of the copied files.
    auto stored = co_await db::call(state->db, std::move(write));
    if (!stored) {
        // Covers a failed second count as well as a failed insert or commit; after a commit the
        // files belong to the stored message and stay.
        if (!*committed) co_await discard_copies(*state, std::move(*copies));
        co_return std::unexpected(std::move(stored).error());
    }

    auto answer = forms::serialize_message(*stored);
    auto frame =
        hub::event_frame(frames::ev::kMessageCreated, {{"message", answer}, {"nonce", nullptr}});
    hub::broadcast_to_channel(state->hub, state->access, target, frame);
    co_return answer;
}

}  // namespace kestrum::ops_forward
