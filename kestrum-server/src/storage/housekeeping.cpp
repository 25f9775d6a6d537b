/*
 * Deletes outdated rows in small database jobs and afterwards removes the stored files that
 * belonged to them. A pass runs the expiry job, then the purge batches while messages may expire,
 * then the audit trim, and a failed job skips the database jobs after it. The jobs share one
 * report, which collects counts and attachment ids, and those ids drive the file removal. Ids
 * enter the report only once their delete statement or transaction has succeeded. An endless timer
 * loop starts the passes and reads the settings again before each.
 */
#include "storage/housekeeping.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/pool.hpp"

namespace kestrum::housekeeping {

namespace asio = boost::asio;

namespace {

Result<std::vector<std::string>> ids_of(db::Sql& c, std::string_view sql, std::int64_t p1,
                                        std::int64_t p2) {
    auto st = TRY(c.prepare(sql));
    TRY(st.bind_all(p1, p2));
    std::vector<std::string> out;
    while (TRY(st.step())) out.push_back(TRY(st.text(0)));
    return out;
}

void append(std::vector<std::string>& to, std::vector<std::string> from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The oldest messages of the batch, by id (the order they were written in).
constexpr std::string_view kBatch =
    "(SELECT id FROM messages WHERE created_at < ?1 ORDER BY id LIMIT ?2)";

}  // namespace

// Counts are added as the statements succeed, so an error further down leaves the earlier numbers
// in the report.
Result<void> remove_expired(db::Sql& c, std::int64_t session_ms, Report& report) {
    report.sessions +=
        TRY(c.execute("DELETE FROM sessions WHERE last_seen < ?1", db::now_ms() - session_ms));
    // A NULL expiry or use limit switches off its half of the condition, so an invite with neither
    // stays. With max_uses 5 the row goes once uses reaches 5.
    report.invites +=
        TRY(c.execute("DELETE FROM invites WHERE owner_setup=0 AND ((expires_at IS NOT NULL AND "
                      "expires_at < ?1)\n"
                      "         OR (max_uses IS NOT NULL AND uses >= max_uses))",
                      db::now_ms()));
    // Listed and deleted in one unit of work, so no upload can bind in between.
    const std::int64_t unbound_before = db::now_ms() - kUnboundAgeMs;
    // The cutoff is computed once, so this SELECT and the DELETE below match the same rows. A
    // second clock reading could delete a row whose id was not listed, and its file would stay
    // behind.
    auto st =
        TRY(c.prepare("SELECT id FROM attachments WHERE message_id IS NULL AND created_at < ?1"));
    TRY(st.bind_all(unbound_before));
    std::vector<std::string> ids;
    while (TRY(st.step())) ids.push_back(TRY(st.text(0)));
    TRY(c.execute("DELETE FROM attachments WHERE message_id IS NULL AND created_at < ?1",
                  unbound_before));
    append(report.stale_uploads, std::move(ids));
    return {};
}

Result<std::int64_t> purge_batch(db::Sql& c, std::int64_t cutoff_ms, Report& report) {
    static const std::string kSelect =
        "SELECT id FROM attachments WHERE message_id IN " + std::string(kBatch);
    static const std::string kDeleteAttachments =
        "DELETE FROM attachments WHERE message_id IN " + std::string(kBatch);
    static const std::string kDeleteMessages =
        "DELETE FROM messages WHERE id IN " + std::string(kBatch);
    // The three statements pick the same batch only while no message of it is gone. Deleting
    // messages first would make the attachment subquery select the next 5000 instead. An error
    // returns before the commit and leaves the report untouched.
    auto tx = TRY(db::Transaction::begin(c));
    auto ids = TRY(ids_of(c, kSelect, cutoff_ms, kPurgeBatch));
    TRY(c.execute(kDeleteAttachments, cutoff_ms, kPurgeBatch));
    const std::int64_t purged = TRY(c.execute(kDeleteMessages, cutoff_ms, kPurgeBatch));
    TRY(tx.commit());
    append(report.purged_uploads, std::move(ids));
    report.purged_messages += purged;
    return purged;
}

Result<void> trim_audit(db::Sql& c) {
    // With a highest id of 25000, ids up to 15000 go. Gaps in the ids count too, so fewer than
    // 10000 rows may remain. On an empty table max(id) is NULL and nothing matches.
    TRY(c.execute("DELETE FROM audit_log WHERE id <= (SELECT max(id) FROM audit_log) - ?1",
                  kKeptAuditRows));
    return {};
}

asio::awaitable<Result<Report>> run_once(db::Db db, files::Uploads uploads, Inputs inputs) {
    Report report;
    auto expire = [&](db::Sql& c) { return remove_expired(c, inputs.session_ms, report); };
    Result<void> outcome = co_await db::call(db, std::move(expire));
    if (outcome && inputs.retention_days > 0) {
        // Fixed before the loop, so messages that age past the limit during the purge wait for the
        // next pass. 30 days give 2592000000 ms.
        const std::int64_t cutoff =
            db::now_ms() - static_cast<std::int64_t>(inputs.retention_days) * kDayMs;
        for (;;) {
            auto purge = [&](db::Sql& c) { return purge_batch(c, cutoff, report); };
            auto batch = co_await db::call(db, std::move(purge));
            if (!batch) {
                outcome = std::unexpected(std::move(batch).error());
                break;
            }
            // A short batch means nothing older is left: 12000 expired messages take batches of
            // 5000, 5000 and 2000. Exactly 5000 need a second batch that deletes none.
            if (*batch < kPurgeBatch) break;
        }
    }
    if (outcome) {
        auto trim = [](db::Sql& c) { return trim_audit(c); };
        outcome = co_await db::call(db, std::move(trim));
    }

    // Files of rows whose deletion committed go even when a later step failed: nothing can
    // reach them any more.
    auto removing_stale = files::remove_attachment_files(uploads, report.stale_uploads);
    co_await std::move(removing_stale);
    auto removing_purged = files::remove_attachment_files(uploads, report.purged_uploads);
    co_await std::move(removing_purged);
    // Runs on the blocking pool with its own copy of the folder path. A file that cannot be
    // unlinked is found again by a later pass.
    auto sweep = [data_dir = uploads.data_dir] {
        for (const auto& path :
             files::stale_temp_uploads(data_dir, std::filesystem::file_time_type::clock::now())) {
            (void)::unlink(path.c_str());
        }
        return true;
    };
    auto sweeping =
        pool::run(uploads.pool, std::move(sweep), false, kTarget, "temporary upload sweep failed");
    co_await std::move(sweeping);

    if (!outcome) {
        log::error(kTarget, "housekeeping failed", {{"error", error::to_text(outcome.error())}});
        co_return std::unexpected(std::move(outcome).error());
    }
    const auto stale_count = static_cast<std::int64_t>(report.stale_uploads.size());
    // Trimmed audit rows are not counted, so a pass that removed only those logs nothing.
    if (report.sessions + report.invites + stale_count + report.purged_messages > 0) {
        log::info(kTarget, "housekeeping",
                  {{"sessions", report.sessions},
                   {"invites", report.invites},
                   {"stale_uploads", stale_count},
                   {"purged_messages", report.purged_messages}});
    }
    co_return report;
}

WaitUntil steady_wait() {
    return [](std::chrono::steady_clock::time_point due) -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, due);
        // as_tuple delivers the timer's error as a value instead of throwing, so a cancelled wait
        // becomes false.
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    };
}

asio::awaitable<void> run_housekeeping(db::Db db, files::Uploads uploads,
                                       std::function<Inputs()> read_inputs,
                                       std::chrono::steady_clock::time_point start,
                                       WaitUntil wait) {
    // Fixed grid from the first pass: a late pass does not move the ones after it.
    for (auto due = start + kFirstDelay;; due += kPeriod) {
        auto waiting = wait(due);
        if (!co_await std::move(waiting)) co_return;
        // The result can be dropped because run_once has already logged a failure, and the next
        // pass tries again.
        auto pass = run_once(db, uploads, read_inputs());
        (void)co_await std::move(pass);
    }
}

}  // namespace kestrum::housekeeping
