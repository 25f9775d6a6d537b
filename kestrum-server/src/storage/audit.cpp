#include "storage/audit.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/log.hpp"
#include "storage/store.hpp"

namespace kestrum::audit {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> write_row(db::Db db, std::int64_t actor, std::string action,
                                std::string target, std::string detail) {
    auto work = [&](db::Sql& c) -> Result<void> {
        store::write_audit(c, actor, action, target, detail);
        return {};
    };
    // write_audit logs its own failures; a closed database loses the entry silently.
    auto done = co_await db::call(db, std::move(work));
    (void)done;
}

}  // namespace

void record(const db::Db& db, asio::any_io_executor ex, Actor actor, std::string_view action,
            std::string target, std::string detail) {
    // An invite code admits new accounts, so the log line names only the kind of target.
    std::string_view logged = target;
    if (logged.starts_with("invite:")) logged = "invite";
    log::info(kLogTarget, "audit", {{"actor", actor.name}, {"action", action}, {"target", logged}});
    asio::co_spawn(
        std::move(ex),
        write_row(db, actor.id, std::string(action), std::move(target), std::move(detail)),
        asio::detached);
}

}  // namespace kestrum::audit
