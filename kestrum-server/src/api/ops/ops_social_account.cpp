// user.delete_account: the password-confirmed deletion of the caller's own account.
#include "api/ops/ops_social.hpp"
#include "core/json_in.hpp"
#include "hub/frames.hpp"
#include "hub/hub.hpp"
#include "hub/state.hpp"
#include "hub/voice.hpp"
#include "storage/auth.hpp"
#include "storage/files.hpp"
#include "storage/perms.hpp"

namespace kestrum::ops_social {

namespace {

// The password has no usable default, while a request that leaves out delete_messages keeps the
// flag at false: the messages are included only when the caller asks for it.
struct DeleteAccountReq {
    std::string password;
    bool delete_messages = false;
    static constexpr std::string_view json_name = "DeleteAccountReq";
    static constexpr std::size_t json_min_elements = 1;
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{
            json_in::field("password", &DeleteAccountReq::password),
            json_in::optional_field("delete_messages", &DeleteAccountReq::delete_messages)};
    }
};

constexpr std::string_view kLastOwnerMessage =
    "Der einzige Serverinhaber kann sein Konto nicht löschen";

}  // namespace

Answer delete_account(ws::Connection& conn, nlohmann::json d) {
    auto req = CO_TRY(json_in::read<DeleteAccountReq>(d));
    ServerState& state = *conn.state;
    const std::int64_t user = conn.user_id;

    // The answer is copied out in a block of its own, so the cache's read guard is gone before the
    // first co_await.
    bool owner = false;
    {
        auto cache = state.access.read();
        owner = perms::is_owner(*cache, user);
    }
    // Only an owner costs the extra query. A count of 2 lets the caller go on; a count of 1 ends
    // in Conflict before the password is looked at.
    if (owner) {
        auto work = [](db::Sql& c) { return store::count_active_owners(c); };
        CO_TRY_AWAIT(owners, db::call(state.db, std::move(work)));
        if (*owners < 2) {
            co_return std::unexpected(error::make(ErrorKind::Conflict, kLastOwnerMessage));
        }
    }

    CO_TRY_AWAIT(stored, load_password_hash_task(state.db, user));
    if (!co_await auth::verify_password_task(state.runtime.pool, req.password, *stored)) {
        co_return std::unexpected(
            error::make(ErrorKind::InvalidCredentials, "Passwort ist falsch"));
    }

    // The unit carries the hash that the password was checked against and compares it with the row
    // again, because the check ran outside the database.
    auto work = [user, with = req.delete_messages,
                 proven = *stored](db::Sql& c) -> Result<store::DeletedAccount> {
        // A password replaced during the check (that also ended this session) proves nothing.
        auto row = TRY(c.query_row("SELECT password_hash FROM users WHERE id=?1", user));
        // A missing row and a changed hash get the same answer as a wrong password.
        if (!row || TRY(row->text(0)) != proven) {
            return std::unexpected(
                error::make(ErrorKind::InvalidCredentials, "Passwort ist falsch"));
        }
        row.reset();
        auto deleted = TRY(store::delete_account(c, user, with));
        // Reached only when the deletion succeeded, so a failed one leaves no audit entry.
        store::write_audit(c, user, "user.delete", "user:" + std::to_string(user),
                           with ? "with messages" : "");
        return deleted;
    };
    CO_TRY_AWAIT(deleted, db::call(state.db, std::move(work)));

    // Files go after the database unit: if that fails, the rows still find the files they name.
    if (deleted->avatar) co_await files::remove_image_file(state.uploads(), *deleted->avatar);
    co_await files::remove_attachment_files(state.uploads(), std::move(deleted->attachments));

    // The result is kept and judged later, because the seat and the connections have to end even
    // when the reload fails.
    auto reloaded = co_await lib::reload_access_cache(state);
    voice::force_leave(state, user);
    if (reloaded) {
        hub::broadcast_all(state.hub,
                           hub::event_frame(frames::ev::kMemberRemoved, {{"user_id", user}}));
    }
    // The account is gone whatever the reload did: its connections must not stay signed in.
    hub::disconnect_user(state.hub, user, "account deleted");
    // The caller gets the reload's error although the deletion itself is already stored.
    if (!reloaded) co_return std::unexpected(std::move(reloaded).error());
    co_return nlohmann::json::object();
}

}  // namespace kestrum::ops_social
