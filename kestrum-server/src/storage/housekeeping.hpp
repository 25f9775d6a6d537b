// Housekeeping of a running server: once an hour it removes expired sessions, invites that can
// no longer be used (never the owner set-up invite), upload rows never bound to a message,
// messages past the retention with their attachments and audit rows beyond the newest 10000;
// then the stored files of the removed attachments and leftover temporary upload files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "storage/db.hpp"
#include "storage/files.hpp"

namespace kestrum::housekeeping {

inline constexpr std::string_view kTarget = "kestrum_server::maintenance";
inline constexpr std::chrono::seconds kFirstDelay{60};
inline constexpr std::chrono::seconds kPeriod{3600};
// An upload row not bound to a message within this time is abandoned.
inline constexpr std::int64_t kUnboundAgeMs = 3'600'000;
inline constexpr std::int64_t kKeptAuditRows = 10000;
// Messages purged per transaction, so that one pass never holds the database for long.
inline constexpr std::int64_t kPurgeBatch = 5000;
inline constexpr std::int64_t kDayMs = 86'400'000;

// What one pass removed.
struct Report {
    std::int64_t sessions = 0;
    std::int64_t invites = 0;
    std::vector<std::string> stale_uploads;  // ids of unbound attachment rows deleted
    std::int64_t purged_messages = 0;
    std::vector<std::string> purged_uploads;  // ids of attachment rows of purged messages
};

// What a pass reads afresh each time: the session lifetime and the message retention
// (0: messages never expire).
struct Inputs {
    std::int64_t session_ms = 0;
    std::uint32_t retention_days = 0;
};

// Steps 1-4 in one unit of work: expired sessions, dead invites, unbound attachment rows
// older than an hour. Each statement reads the clock again and commits by itself.
Result<void> remove_expired(db::Sql& c, std::int64_t session_ms, Report& report);
// One transaction: up to kPurgeBatch of the oldest messages created before `cutoff_ms`, their
// attachment rows first. Answers the number of messages deleted.
Result<std::int64_t> purge_batch(db::Sql& c, std::int64_t cutoff_ms, Report& report);
// Keeps the audit rows whose id is greater than the highest id minus kKeptAuditRows.
Result<void> trim_audit(db::Sql& c);

// One pass: the database work (the purge in batches, each its own unit of work), then the
// files: those of the removed attachment rows and the "tmp-" uploads older than an hour.
// Logs INFO "housekeeping" {sessions, invites, stale_uploads, purged_messages} when it
// removed rows, ERROR "housekeeping failed" {error} when a step failed (the files of rows
// already deleted are still removed).
boost::asio::awaitable<Result<Report>> run_once(db::Db db, files::Uploads uploads, Inputs inputs);

// Waits until the given instant; false when the wait was cancelled.
using WaitUntil =
    std::function<boost::asio::awaitable<bool>(std::chrono::steady_clock::time_point)>;
// A steady_timer wait on the calling coroutine's executor.
WaitUntil steady_wait();

// The task of one server: the first pass kFirstDelay after `start`, then one per kPeriod on
// that grid; passes that fell behind follow one another at once. A failed pass does not end
// it; it ends when a wait is cancelled.
boost::asio::awaitable<void> run_housekeeping(db::Db db, files::Uploads uploads,
                                              std::function<Inputs()> read_inputs,
                                              std::chrono::steady_clock::time_point start,
                                              WaitUntil wait);

}  // namespace kestrum::housekeeping
