// The database layer: a thin RAII wrapper over one SQLite connection (statements, binding,
// stepping, strictly typed column reads, a transaction guard), the shared handle `Db` whose
// units of work run one at a time on the blocking pool, and the small shared helpers
// (clock, random codes).
//
// Every failure reported by SQLite becomes INTERNAL "Interner Serverfehler" through
// error::from_db_error, which logs SQLite's own text; nothing of it reaches a client. Only
// `open` keeps SQLite's text as the message, for the start error shown to the host.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"

namespace kestrum::db {

namespace asio = boost::asio;

inline constexpr int kSchemaVersion = 6;

namespace detail {
struct StmtCache;
}  // namespace detail

// A NULL bound to a parameter.
struct Null {};
// A BLOB bound to a parameter.
struct Blob {
    const void* data;
    std::size_t size;
};

// One prepared statement. Parameters are numbered ?1, ?2, ... and bound by position. A
// statement taken from its connection's cache goes back there (reset, bindings cleared) when
// it is destroyed; any other is finalized.
class Stmt {
  public:
    Stmt() = default;
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    Stmt(sqlite3_stmt* s, std::weak_ptr<detail::StmtCache> home, std::vector<sqlite3_stmt*>* slot)
        : s_(s), home_(std::move(home)), slot_(slot) {}
    Stmt(Stmt&& o) noexcept
        : s_(std::exchange(o.s_, nullptr)),
          home_(std::move(o.home_)),
          slot_(std::exchange(o.slot_, nullptr)) {}
    Stmt& operator=(Stmt&& o) noexcept;
    ~Stmt();

    Result<void> bind(int index, std::int64_t v);
    Result<void> bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
    Result<void> bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v)); }
    Result<void> bind(int index, double v);
    Result<void> bind(int index, std::string_view v);
    Result<void> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
    Result<void> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
    Result<void> bind(int index, Blob v);
    Result<void> bind(int index, Null);
    template <class T>
    Result<void> bind(int index, const std::optional<T>& v) {
        if (!v) return bind(index, Null{});
        return bind(index, *v);
    }

    // Binds every argument in order to ?1..?n; the count must equal the parameter count.
    template <class... A>
    Result<void> bind_all(const A&... args) {
        if (sizeof...(A) != static_cast<std::size_t>(sqlite3_bind_parameter_count(s_))) {
            return std::unexpected(parameter_count_mismatch(sizeof...(A)));
        }
        if constexpr (sizeof...(A) == 0) {
            return {};
        } else {
            int i = 0;
            Result<void> r;
            ((r = r ? bind(++i, args) : r), ...);
            return r;
        }
    }

    // True when a row is ready, false when the statement is done.
    Result<bool> step();
    Result<void> reset();

    // Strict column reads: a value of another storage class is a database error.
    Result<std::int64_t> int64(int col) const;
    Result<std::optional<std::int64_t>> opt_int64(int col) const;
    Result<double> real(int col) const;
    Result<std::string> text(int col) const;
    Result<std::optional<std::string>> opt_text(int col) const;
    Result<std::vector<std::uint8_t>> blob(int col) const;
    Result<bool> boolean(int col) const;  // an INTEGER 0 or 1 (any non-zero is true)
    bool is_null(int col) const;
    int column_count() const;

    sqlite3_stmt* raw() const { return s_; }

  private:
    friend class Sql;
    ApiError parameter_count_mismatch(std::size_t given) const;
    void release();
    sqlite3_stmt* s_ = nullptr;
    std::weak_ptr<detail::StmtCache> home_;
    std::vector<sqlite3_stmt*>* slot_ = nullptr;  // the cache's free list for this text
};

// One open SQLite connection with its cache of prepared statements.
class Sql {
  public:
    Sql() = default;
    explicit Sql(sqlite3* c);
    Sql(Sql&& o) noexcept
        : c_(std::exchange(o.c_, nullptr)),
          cache_(std::move(o.cache_)),
          flat_(std::exchange(o.flat_, false)),
          spoiled_(std::exchange(o.spoiled_, false)) {}
    Sql& operator=(Sql&& o) noexcept;
    ~Sql();

    // Opens a file with the given sqlite3_open_v2 flags (no pragmas, no migrations).
    static Result<Sql> open_raw(const std::filesystem::path& path, int flags);

    // A statement for one SQL text: a cached one of the same text when one is free, else a
    // newly prepared one that joins the cache when it is destroyed.
    Result<Stmt> prepare(std::string_view sql);
    // Runs one or more statements without parameters.
    Result<void> exec(std::string_view sql);
    // Runs one statement without parameters through the statement cache.
    Result<void> run(std::string_view sql);
    // Prepares, binds the arguments to ?1..?n, runs to completion; returns changed rows.
    template <class... A>
    Result<std::int64_t> execute(std::string_view sql, const A&... args) {
        auto st = TRY(prepare(sql));
        TRY(st.bind_all(args...));
        while (TRY(st.step())) {
        }
        return static_cast<std::int64_t>(sqlite3_changes64(c_));
    }
    // Prepares, binds and steps once: the statement on its first row, or nullopt for no rows.
    template <class... A>
    Result<std::optional<Stmt>> query_row(std::string_view sql, const A&... args) {
        auto st = TRY(prepare(sql));
        TRY(st.bind_all(args...));
        if (!TRY(st.step())) return std::optional<Stmt>{};
        return std::optional<Stmt>{std::move(st)};
    }

    std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(c_); }
    bool in_transaction() const { return c_ && !sqlite3_get_autocommit(c_); }
    sqlite3* raw() const { return c_; }
    // SQLite's current error text for this connection.
    std::string error_text() const;

    // Flat nesting: a Transaction begun inside the open transaction issues no SQL at all, and
    // one dropped without commit marks the connection spoiled instead of rolling back (its
    // writes stay, so whoever set the mode must roll the whole transaction back). The grouped
    // transactions run their units this way first. Setting the mode clears the mark.
    void set_flat_nesting(bool on) {
        flat_ = on;
        spoiled_ = false;
    }
    bool flat_nesting() const { return flat_; }
    bool spoiled() const { return spoiled_; }

  private:
    friend class Transaction;
    Result<Stmt> prepare_new(std::string_view sql);
    void drop_cache();
    sqlite3* c_ = nullptr;
    std::shared_ptr<detail::StmtCache> cache_;
    bool flat_ = false;
    bool spoiled_ = false;
};

// "BEGIN DEFERRED" on construction; "ROLLBACK" on destruction unless committed (only while the
// connection is still inside a transaction; a failing rollback is ignored). Inside a
// transaction that is already open (a grouped unit of work) it is a savepoint instead, which
// commit releases and destruction rolls back; on a connection in flat nesting it issues no SQL
// and destruction without commit marks the connection spoiled.
class Transaction {
  public:
    static Result<Transaction> begin(Sql& c);
    Transaction(Transaction&& o) noexcept : c_(std::exchange(o.c_, nullptr)), kind_(o.kind_) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Result<void> commit();

  private:
    enum class Kind { outer, savepoint, flat };
    Transaction(Sql& c, Kind kind) : c_(&c), kind_(kind) {}
    Sql* c_;
    Kind kind_;
};

// Opens the database file `db_file` (the data folder's kestrum.db) with
// READWRITE|CREATE|URI|NOMUTEX, applies the connection pragmas, brings the schema up to
// kSchemaVersion and adds the connection's TEMP trigger that keeps message ids from being
// handed out twice (store::kNextMessageId). `created_new()` is true when the file's user_version
// was 0 before migrating (a new database, to be seeded). A file of a newer schema fails with
// INTERNAL and the message "Datenbank stammt aus einer neueren Version (Schema {v}, unterstützt
// 6)", the file untouched. Every other failure (not a database, locked, read-only, a failed
// migration) is INTERNAL with SQLite's own text as the message ("file is not a database").
struct Opened {
    Sql conn;
    int previous_version = 0;
    bool created_new() const { return previous_version == 0; }
};
Result<Opened> open(const std::filesystem::path& db_file);
// Runs the migrations from the connection's current user_version up to kSchemaVersion and
// returns the version found before migrating. A version above kSchemaVersion is refused and
// the file left unchanged. Each step commits on its own and logs INFO "database migrated".
Result<int> migrate(Sql& c);
// Runs the missing migration steps up to `target` only (tests build fixtures of older
// versions with it); a target outside 0..kSchemaVersion is an error.
Result<void> migrate_to(Sql& c, int target);
// The connection's PRAGMA user_version.
Result<int> user_version(Sql& c);
// The newer-schema refusal sentence for version v.
std::string newer_version_message(int v);

// What the after-commit steps of one grouped transaction share: one object of each type asked
// for, made on first use and destroyed (last made first) once every step of the group has run
// and before any of its callers is answered. A fan-out gathers its receivers' wake-ups there,
// so each receiver is woken once for the whole group instead of once per event.
class GroupScope {
  public:
    GroupScope() = default;
    GroupScope(const GroupScope&) = delete;
    GroupScope& operator=(const GroupScope&) = delete;
    ~GroupScope() { end(); }

    template <class X>
    X& shared() {
        static const char tag = 0;
        for (auto& slot : slots_) {
            if (slot.tag == &tag) return *static_cast<X*>(slot.object.get());
        }
        auto object = std::make_shared<X>();
        X& out = *object;
        slots_.push_back({&tag, std::move(object)});
        return out;
    }
    // Destroys the shared objects, last made first.
    void end() {
        while (!slots_.empty()) slots_.pop_back();
    }

  private:
    struct Slot {
        const void* tag;
        std::shared_ptr<void> object;
    };
    std::vector<Slot> slots_;
};

namespace detail {
// A caller's resumption: `run` on `ex` (the executor its answer is delivered on).
struct Resumption {
    asio::any_io_executor ex;
    std::move_only_function<void()> run;
};

// How one run of a grouped unit ended.
enum class UnitRun {
    succeeded,  // its writes are to stay
    failed,     // it answered an error
    threw,      // it threw (logged already); it is not run again
};

// One unit of work waiting for a grouped transaction.
struct GroupedUnit {
    // Runs the work on the connection and keeps its result; may run more than once.
    std::function<UnitRun(Sql&)> run;
    // Runs after the commit, in the order the units ran, for a unit that succeeded.
    std::function<void(GroupScope&)> after_commit;
    // The caller's answer: its own result, or `failure` when the transaction did not commit.
    std::function<Resumption(std::optional<ApiError> failure)> finish;
};

// One grouped transaction that has ended, waiting for its after-commit steps and answers.
struct EndedGroup {
    std::vector<GroupedUnit> units;
    std::vector<bool> succeeded;
    std::optional<ApiError> failure;  // set when the transaction did not commit
};
}  // namespace detail

// The shared state behind a handle: one mutex over an optional connection, the units waiting
// for the next grouped transaction, the ended groups waiting to be announced and answered,
// and a read-only connection of its own for long reads.
// The write-ahead log is copied back into the file by a connection of its own on the pool
// (`checkpointer`), so the writer's commits never wait for that copy and its syncs.
// Lock order: `mu` before `group_mu`; `ended_mu`, `read_mu` and `checkpoint_mu` are never held
// with another.
struct DbShared : std::enable_shared_from_this<DbShared> {
    std::mutex mu;
    std::optional<Sql> conn;
    std::mutex group_mu;
    std::vector<detail::GroupedUnit> waiting;
    bool draining = false;  // a drain task runs or is posted
    std::mutex ended_mu;
    std::deque<detail::EndedGroup> ended;  // in commit order
    bool announcing = false;               // an announcing task runs or is posted
    std::mutex read_mu;
    std::optional<Sql> reader;
    std::mutex checkpoint_mu;
    std::optional<Sql> checkpointer;
    std::atomic<bool> checkpointing{false};  // a checkpoint task runs or is posted
    std::optional<asio::thread_pool::executor_type> pool;
};

// The database handle of one server. Copies share one connection; units of work run on the
// blocking pool it was made with, one at a time.
class Db {
  public:
    Db() = default;
    Db(Sql conn, asio::thread_pool::executor_type pool);

    // Takes the connection out under the mutex, checkpoints it (TRUNCATE) and closes it; a
    // checkpoint that fails is only logged at DEBUG. Later calls answer "Datenbank ist
    // geschlossen". Runs on the calling thread.
    void close();
    bool is_open() const;

    // Direct access for the start-up's own steps, before anything is served.
    template <class F>
    auto with_connection(F&& work) -> std::invoke_result_t<F, Sql&> {
        std::lock_guard lock(shared_->mu);
        if (!shared_->conn) {
            return std::unexpected(error::make(ErrorKind::Internal, error::kDatabaseClosedMessage));
        }
        return work(*shared_->conn);
    }

    const std::shared_ptr<DbShared>& shared() const { return shared_; }
    asio::thread_pool::executor_type pool() const { return *pool_; }

  private:
    std::shared_ptr<DbShared> shared_;
    std::optional<asio::thread_pool::executor_type> pool_;
};

namespace detail {
void log_panic(std::string_view what);
std::string describe(std::exception_ptr e);
// Queues a grouped unit and starts a drain task on the pool unless one runs.
void enqueue_grouped(const std::shared_ptr<DbShared>& shared, asio::thread_pool::executor_type pool,
                     GroupedUnit unit);
// The unit's result, or INTERNAL when it threw (logged once as a panic; `threw` is set).
template <class R, class F>
R run_guarded(F& work, Sql& c, bool& threw) {
    std::exception_ptr failure;
    try {
        return work(c);
    } catch (...) {
        failure = std::current_exception();
    }
    threw = true;
    log_panic(describe(failure));
    return std::unexpected(error::internal());
}
}  // namespace detail

// Runs `work(Sql&)` -> Result<T> on the blocking pool while holding the handle's mutex, and
// resumes the caller on its own executor with the result. A unit that throws is logged once
// ("database task panicked") and answered INTERNAL; a closed handle answers
// "Datenbank ist geschlossen" without running the unit.
template <class F>
auto call(const Db& db, F work) -> asio::awaitable<std::invoke_result_t<F&, Sql&>> {
    using R = std::invoke_result_t<F&, Sql&>;
    auto shared = db.shared();
    // The unit's events carry the caller's instance tag.
    auto task = [shared, work = std::move(work),
                 tag = log::current_instance()]() mutable -> asio::awaitable<R> {
        log::InstanceScope scope(tag);
        std::lock_guard lock(shared->mu);
        if (!shared->conn) {
            co_return std::unexpected(
                error::make(ErrorKind::Internal, error::kDatabaseClosedMessage));
        }
        co_return work(*shared->conn);
    };
    std::exception_ptr failure;
    try {
        co_return co_await asio::co_spawn(db.pool(), std::move(task), asio::use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }
    detail::log_panic(detail::describe(failure));
    co_return std::unexpected(error::internal());
}

// Runs `work(Sql&)` -> Result<T> like `call`, but together with every other grouped unit
// waiting at that moment, in one transaction. The units first run one after another with no
// savepoint between them (nested Transactions issue none either: SQLite's full-text index
// writes a segment at every savepoint); when all succeed, that transaction commits. When one
// fails, throws or drops a nested Transaction, the whole transaction is rolled back and the
// batch runs again with each unit inside its own savepoint, so a unit that fails rolls back
// only its own writes and answers its own error; a unit that threw is not run again and
// answers INTERNAL (its panic logged once). So `work` may run twice and must touch nothing but
// the connection: no state outside it that a second run would see changed, and the result
// of its last run is the one answered. `after(const T&)` (or
// `after(const T&, GroupScope&)`) runs once the transaction has committed, in the order the
// units ran, before any caller of that transaction resumes (events that must go out in commit
// order are sent there); it runs on a task of its own, in commit order across transactions,
// while the connection already runs the next transaction. Every caller resumes only after the
// commit; a failed commit answers each of them INTERNAL. The callers of the transactions
// announced together are resumed with one hand-off to each runtime, not with a hand-off each.
template <class F, class After>
auto call_grouped(const Db& db, F work, After after)
    -> asio::awaitable<std::invoke_result_t<F&, Sql&>> {
    using R = std::invoke_result_t<F&, Sql&>;
    auto shared = db.shared();
    auto pool = db.pool();
    auto box = std::make_shared<std::optional<R>>();
    auto tag = log::current_instance();
    auto init = [&](auto handler) {
        using H = decltype(handler);
        auto h = std::make_shared<H>(std::move(handler));
        detail::GroupedUnit unit;
        unit.run = [box, work = std::move(work), tag](Sql& c) mutable {
            log::InstanceScope scope(tag);
            bool threw = false;
            box->emplace(detail::run_guarded<R>(work, c, threw));
            if (threw) return detail::UnitRun::threw;
            return (*box)->has_value() ? detail::UnitRun::succeeded : detail::UnitRun::failed;
        };
        unit.after_commit = [box, after = std::move(after), tag](GroupScope& group) mutable {
            log::InstanceScope scope(tag);
            if constexpr (std::is_invocable_v<After&, decltype(***box), GroupScope&>) {
                after(***box, group);
            } else {
                after(***box);
            }
        };
        unit.finish = [box, h](std::optional<ApiError> failure) {
            R r = failure || !*box ? R(std::unexpected(failure ? *failure : error::internal()))
                                   : std::move(**box);
            asio::any_io_executor ex = asio::get_associated_executor(*h);
            return detail::Resumption{std::move(ex),
                                      [h, r = std::move(r)]() mutable { (*h)(std::move(r)); }};
        };
        detail::enqueue_grouped(shared, pool, std::move(unit));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        init, asio::use_awaitable);
}

// Runs a unit that only reads like `call`, on the handle's read-only connection when it has
// one, so it never holds up the writer (the file is in WAL mode: the reader sees every commit
// made before it starts). Without a read-only connection it runs as `call`.
template <class F>
auto read_call(const Db& db, F work) -> asio::awaitable<std::invoke_result_t<F&, Sql&>> {
    using R = std::invoke_result_t<F&, Sql&>;
    auto shared = db.shared();
    bool has_reader = false;
    {
        std::lock_guard lock(shared->read_mu);
        has_reader = shared->reader.has_value();
    }
    if (!has_reader) co_return co_await call(db, std::move(work));
    auto task = [shared, work = std::move(work),
                 tag = log::current_instance()]() mutable -> asio::awaitable<R> {
        log::InstanceScope scope(tag);
        std::lock_guard lock(shared->read_mu);
        if (!shared->reader) {
            co_return std::unexpected(
                error::make(ErrorKind::Internal, error::kDatabaseClosedMessage));
        }
        co_return work(*shared->reader);
    };
    std::exception_ptr failure;
    try {
        co_return co_await asio::co_spawn(db.pool(), std::move(task), asio::use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }
    detail::log_panic(detail::describe(failure));
    co_return std::unexpected(error::internal());
}

// Wall-clock milliseconds since the Unix epoch (0 before it), through the injectable clock.
std::int64_t now_ms();
// Replaces the clock (tests); an empty function restores the system clock.
void set_clock_for_testing(std::function<std::int64_t()> clock);

// n bytes from the operating system's secure random source.
std::vector<std::uint8_t> random_bytes(std::size_t n);
// n characters of "ABCDEFGHJKLMNPQRSTUVWXYZ23456789", each from one random byte & 31.
std::string random_code(std::size_t n);
// n random bytes as 2n lower-case hex digits.
std::string random_hex(std::size_t n);

}  // namespace kestrum::db
