// Account deletion: the tombstone and everything that goes with the account.
#include <string>

#include "storage/store.hpp"

namespace kestrum::store {

namespace {

constexpr std::string_view kLastOwnerMessage =
    "Der einzige Serverinhaber kann sein Konto nicht löschen";

// The freed-name form "geloescht-<id>"; when an older row already holds it (names of that form
// are refused at registration, but not every database was made by this server), a suffix.
Result<void> write_tombstone(db::Sql& c, std::int64_t user_id) {
    for (int attempt = 0;; ++attempt) {
        std::string name = "geloescht-" + std::to_string(user_id);
        if (attempt > 0) name += "-" + std::to_string(attempt);
        auto taken = TRY(c.query_row("SELECT count(*) FROM users WHERE username=?1 AND id != ?2",
                                     name, user_id));
        if (taken && TRY(taken->int64(0)) > 0) continue;
        taken.reset();
        TRY(
            c.execute("UPDATE users SET username = ?2, display_name = 'Gelöschter Benutzer', "
                      "password_hash = '',\n"
                      "         status = 'deleted', avatar = NULL, status_text = '', is_owner = 0, "
                      "bio = '', banner = '' WHERE id=?1",
                      user_id, name));
        return {};
    }
}

}  // namespace

Result<DeletedAccount> delete_account(db::Sql& c, std::int64_t user_id, bool delete_messages) {
    auto tx = TRY(db::Transaction::begin(c));
    DeletedAccount out;
    {
        auto row = TRY(c.query_row("SELECT avatar, is_owner FROM users WHERE id=?1", user_id));
        if (!row) return std::unexpected(error::from_db_error("no users row for the account"));
        out.avatar = TRY(row->opt_text(0));
        // Counted again here, under the transaction, so the last two owners cannot both leave.
        if (TRY(row->int64(1)) != 0) {
            row.reset();
            auto others = TRY(c.query_row(
                "SELECT count(*) FROM users WHERE is_owner=1 AND status='active' AND id != ?1",
                user_id));
            if (!others || TRY(others->int64(0)) == 0) {
                return std::unexpected(error::make(ErrorKind::Conflict, kLastOwnerMessage));
            }
        }
    }
    if (delete_messages) {
        {
            auto st = TRY(c.prepare(
                "SELECT a.id FROM attachments a JOIN messages m ON m.id = a.message_id WHERE "
                "m.author_id=?1"));
            TRY(st.bind_all(user_id));
            while (TRY(st.step())) out.attachments.push_back(TRY(st.text(0)));
        }
        TRY(
            c.execute("DELETE FROM attachments WHERE message_id IN (SELECT id FROM messages WHERE "
                      "author_id=?1)",
                      user_id));
        TRY(c.execute("DELETE FROM messages WHERE author_id=?1", user_id));
    }
    TRY(c.execute("DELETE FROM sessions WHERE user_id=?1", user_id));
    TRY(c.execute("DELETE FROM user_roles WHERE user_id=?1", user_id));
    TRY(c.execute("DELETE FROM relationships WHERE user_id=?1 OR target_id=?1", user_id));
    TRY(c.execute("DELETE FROM read_states WHERE user_id=?1", user_id));
    // Nobody keeps encrypting to an account that is gone.
    TRY(c.execute("DELETE FROM e2e_keys WHERE user_id=?1", user_id));
    TRY(write_tombstone(c, user_id));
    TRY(tx.commit());
    return out;
}

}  // namespace kestrum::store
