#include "storage/db.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unordered_map>

#include "core/doorbell.hpp"
#include "core/log_buffer.hpp"
#include "core/pool.hpp"

namespace kestrum::db {
namespace {

constexpr std::string_view kTarget = "kestrum_server::db";

// The failure SQLite reports for this connection, logged and answered INTERNAL.
ApiError sqlite_error(sqlite3* c, std::string_view what) {
    std::string text(what);
    text += ": ";
    text += c ? sqlite3_errmsg(c) : "no connection";
    return error::from_db_error(text);
}

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

// Checks that column `col` of the current row exists and holds `want` (or NULL when allowed).
Result<int> column_type(sqlite3_stmt* s, int col, int want, bool null_ok) {
    if (!s) return std::unexpected(error::from_db_error("column read on an empty statement"));
    if (col < 0 || col >= sqlite3_data_count(s)) {
        return std::unexpected(error::from_db_error("column " + std::to_string(col) +
                                                    " is out of range or no row is ready"));
    }
    int type = sqlite3_column_type(s, col);
    if (type == want || (null_ok && type == SQLITE_NULL)) return type;
    std::string text = "column ";
    text += std::to_string(col);
    if (const char* name = sqlite3_column_name(s, col)) {
        text += " (";
        text += name;
        text += ")";
    }
    text += " holds ";
    text += type_name(type);
    text += ", expected ";
    text += type_name(want);
    return std::unexpected(error::from_db_error(text));
}

struct TestClock {
    std::mutex mu;
    std::function<std::int64_t()> fn;
};
TestClock& test_clock() {
    static TestClock c;
    return c;
}
std::atomic<bool> g_test_clock_set{false};

std::int64_t system_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// ---- statement cache ----

namespace detail {

// The free statements of one connection by SQL text. Texts built at run time (a list of n
// placeholders) make the set of texts open-ended, so it stops growing at kMaxTexts.
struct StmtCache {
    static constexpr std::size_t kMaxTexts = 512;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::unordered_map<std::string, std::vector<sqlite3_stmt*>, Hash, std::equal_to<>> free;

    ~StmtCache() {
        for (auto& [text, list] : free) {
            for (auto* s : list) sqlite3_finalize(s);
        }
    }
};

}  // namespace detail

// ---- Stmt ----

void Stmt::release() {
    if (!s_) return;
    auto home = home_.lock();
    if (home && slot_) {
        // A statement that failed reports its error again from reset; the next use starts clean.
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
        slot_->push_back(std::exchange(s_, nullptr));
    } else {
        sqlite3_finalize(std::exchange(s_, nullptr));
    }
    home_.reset();
    slot_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
        home_ = std::move(o.home_);
        slot_ = std::exchange(o.slot_, nullptr);
    }
    return *this;
}

Stmt::~Stmt() {
    release();
}

namespace {
Result<void> bind_result(sqlite3_stmt* s, int rc, int index) {
    if (rc == SQLITE_OK) return {};
    return std::unexpected(
        sqlite_error(s ? sqlite3_db_handle(s) : nullptr, "bind ?" + std::to_string(index)));
}
}  // namespace

Result<void> Stmt::bind(int index, std::int64_t v) {
    return bind_result(s_, sqlite3_bind_int64(s_, index, v), index);
}

Result<void> Stmt::bind(int index, double v) {
    return bind_result(s_, sqlite3_bind_double(s_, index, v), index);
}

Result<void> Stmt::bind(int index, std::string_view v) {
    // A null pointer would bind NULL; an empty text stays a zero-length TEXT.
    const char* data = v.data() ? v.data() : "";
    return bind_result(
        s_, sqlite3_bind_text64(s_, index, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8), index);
}

Result<void> Stmt::bind(int index, Blob v) {
    // A null pointer would bind NULL; an empty blob stays a zero-length BLOB.
    static const std::uint8_t kEmpty = 0;
    const void* data = v.size ? v.data : &kEmpty;
    return bind_result(s_, sqlite3_bind_blob64(s_, index, data, v.size, SQLITE_TRANSIENT), index);
}

Result<void> Stmt::bind(int index, Null) {
    return bind_result(s_, sqlite3_bind_null(s_, index), index);
}

ApiError Stmt::parameter_count_mismatch(std::size_t given) const {
    std::string text = "statement takes ";
    text += std::to_string(s_ ? sqlite3_bind_parameter_count(s_) : 0);
    text += " parameters, ";
    text += std::to_string(given);
    text += " given";
    if (s_) {
        text += ": ";
        text += sqlite3_sql(s_);
    }
    return error::from_db_error(text);
}

Result<bool> Stmt::step() {
    if (!s_) return std::unexpected(error::from_db_error("step on an empty statement"));
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(sqlite_error(sqlite3_db_handle(s_), "step"));
}

Result<void> Stmt::reset() {
    if (!s_) return {};
    if (sqlite3_reset(s_) != SQLITE_OK) {
        return std::unexpected(sqlite_error(sqlite3_db_handle(s_), "reset"));
    }
    sqlite3_clear_bindings(s_);
    return {};
}

Result<std::int64_t> Stmt::int64(int col) const {
    TRY(column_type(s_, col, SQLITE_INTEGER, false));
    return static_cast<std::int64_t>(sqlite3_column_int64(s_, col));
}

Result<std::optional<std::int64_t>> Stmt::opt_int64(int col) const {
    int type = TRY(column_type(s_, col, SQLITE_INTEGER, true));
    if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{sqlite3_column_int64(s_, col)};
}

Result<double> Stmt::real(int col) const {
    TRY(column_type(s_, col, SQLITE_FLOAT, false));
    return sqlite3_column_double(s_, col);
}

Result<std::string> Stmt::text(int col) const {
    TRY(column_type(s_, col, SQLITE_TEXT, false));
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
}

Result<std::optional<std::string>> Stmt::opt_text(int col) const {
    int type = TRY(column_type(s_, col, SQLITE_TEXT, true));
    if (type == SQLITE_NULL) return std::optional<std::string>{};
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return std::optional<std::string>{
        std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s_, col)))};
}

Result<std::vector<std::uint8_t>> Stmt::blob(int col) const {
    TRY(column_type(s_, col, SQLITE_BLOB, false));
    auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, col));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(s_, col));
    if (!p || n == 0) return std::vector<std::uint8_t>{};
    return std::vector<std::uint8_t>(p, p + n);
}

Result<bool> Stmt::boolean(int col) const {
    TRY(column_type(s_, col, SQLITE_INTEGER, false));
    return sqlite3_column_int64(s_, col) != 0;
}

bool Stmt::is_null(int col) const {
    return !s_ || sqlite3_column_type(s_, col) == SQLITE_NULL;
}

int Stmt::column_count() const {
    return s_ ? sqlite3_column_count(s_) : 0;
}

// ---- Sql ----

Sql::Sql(sqlite3* c) : c_(c), cache_(c ? std::make_shared<detail::StmtCache>() : nullptr) {}

void Sql::drop_cache() {
    // The cached statements are finalized first; a statement still held elsewhere finalizes
    // itself, and sqlite3_close_v2 waits for it.
    cache_.reset();
}

Sql& Sql::operator=(Sql&& o) noexcept {
    if (this != &o) {
        drop_cache();
        if (c_) sqlite3_close_v2(c_);
        c_ = std::exchange(o.c_, nullptr);
        cache_ = std::move(o.cache_);
        flat_ = std::exchange(o.flat_, false);
        spoiled_ = std::exchange(o.spoiled_, false);
    }
    return *this;
}

Sql::~Sql() {
    drop_cache();
    if (c_) sqlite3_close_v2(c_);
}

Result<Sql> Sql::open_raw(const std::filesystem::path& path, int flags) {
    sqlite3* c = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &c, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = "open " + path.string() + ": ";
        text += c ? sqlite3_errmsg(c) : sqlite3_errstr(rc);
        if (c) sqlite3_close_v2(c);
        return std::unexpected(error::from_db_error(text));
    }
    sqlite3_extended_result_codes(c, 1);
    return Sql(c);
}

Result<Stmt> Sql::prepare(std::string_view sql) {
    if (!c_) return std::unexpected(error::from_db_error("prepare on a closed connection"));
    std::vector<sqlite3_stmt*>* slot = nullptr;
    if (cache_) {
        auto it = cache_->free.find(sql);
        if (it == cache_->free.end() && cache_->free.size() < detail::StmtCache::kMaxTexts) {
            it = cache_->free.emplace(std::string(sql), std::vector<sqlite3_stmt*>{}).first;
        }
        if (it != cache_->free.end()) {
            slot = &it->second;
            if (!slot->empty()) {
                sqlite3_stmt* s = slot->back();
                slot->pop_back();
                return Stmt(s, cache_, slot);
            }
        }
    }
    auto st = TRY(prepare_new(sql));
    if (!slot) return st;
    return Stmt(std::exchange(st.s_, nullptr), cache_, slot);
}

Result<Stmt> Sql::prepare_new(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(c_, sql.data(), static_cast<int>(sql.size()), &s, &tail);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(c_, "prepare"));
    Stmt st(s);
    if (!s) return std::unexpected(error::from_db_error("prepare: the text holds no statement"));
    // A second statement in the text would be silently ignored; refuse it instead.
    for (const char* end = sql.data() + sql.size(); tail && tail < end; ++tail) {
        if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') {
            return std::unexpected(
                error::from_db_error("prepare: more than one statement in the text"));
        }
    }
    return st;
}

Result<void> Sql::exec(std::string_view sql) {
    if (!c_) return std::unexpected(error::from_db_error("exec on a closed connection"));
    std::string text(sql);
    char* msg = nullptr;
    int rc = sqlite3_exec(c_, text.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        std::string err = "exec: ";
        err += msg ? msg : sqlite3_errmsg(c_);
        sqlite3_free(msg);
        return std::unexpected(error::from_db_error(err));
    }
    return {};
}

Result<void> Sql::run(std::string_view sql) {
    auto st = TRY(prepare(sql));
    while (TRY(st.step())) {
    }
    return {};
}

std::string Sql::error_text() const {
    return c_ ? sqlite3_errmsg(c_) : "no connection";
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Sql& c) {
    if (c.in_transaction()) {
        if (c.flat_nesting()) return Transaction(c, Kind::flat);
        TRY(c.run("SAVEPOINT unit"));
        return Transaction(c, Kind::savepoint);
    }
    TRY(c.run("BEGIN DEFERRED"));
    return Transaction(c, Kind::outer);
}

Transaction::~Transaction() {
    if (!c_) return;
    if (kind_ == Kind::flat) {
        // Its writes are still there: the whole transaction has to be rolled back.
        c_->spoiled_ = true;
        return;
    }
    if (c_->in_transaction()) {
        // A failing rollback is ignored: the connection then ends the transaction itself.
        if (kind_ == Kind::savepoint) {
            (void)c_->run("ROLLBACK TO unit");
            (void)c_->run("RELEASE unit");
        } else {
            (void)c_->run("ROLLBACK");
        }
    }
}

Result<void> Transaction::commit() {
    if (!c_) return std::unexpected(error::from_db_error("commit without a transaction"));
    if (kind_ != Kind::flat) TRY(c_->run(kind_ == Kind::savepoint ? "RELEASE unit" : "COMMIT"));
    c_ = nullptr;
    return {};
}

// ---- Db ----

namespace {

// A read-only connection to the writer's file, for reads that must not wait for the writer;
// none for an in-memory database or a file that cannot be opened again.
// A second connection to the writer's database file, opened with `flags`; none for an
// in-memory database or when it cannot be opened (`what` names it in the debug line).
std::optional<Sql> open_beside(Sql& writer, int flags, std::string_view what) {
    const char* file = writer.raw() ? sqlite3_db_filename(writer.raw(), "main") : nullptr;
    if (!file || !*file) return std::nullopt;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file, &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    Sql conn(raw);
    if (rc != SQLITE_OK) {
        log::debug(kTarget, what, {{"error", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)}});
        return std::nullopt;
    }
    sqlite3_extended_result_codes(raw, 1);
    return conn;
}

std::optional<Sql> open_reader(Sql& writer) {
    if (!writer.raw()) return std::nullopt;
    // Outside WAL mode a reader would block the writer's commits instead of running beside them.
    {
        auto mode = writer.query_row("PRAGMA journal_mode");
        if (!mode || !*mode) return std::nullopt;
        auto text = (*mode)->text(0);
        if (!text || *text != "wal") return std::nullopt;
    }
    auto reader = open_beside(writer, SQLITE_OPEN_READONLY, "no read-only connection");
    if (reader) sqlite3_busy_timeout(reader->raw(), 5000);
    return reader;
}

// A connection of its own for copying the write-ahead log back into the file, beside the
// writer; none where there is no read-only connection either.
std::optional<Sql> open_checkpointer(Sql& writer) {
    auto checkpointer = open_beside(writer, SQLITE_OPEN_READWRITE, "no checkpoint connection");
    // The same syncs as the writer's own checkpoints would make.
    if (!checkpointer || !checkpointer->exec("PRAGMA synchronous = NORMAL")) return std::nullopt;
    return checkpointer;
}

// The log length at which a checkpoint starts (SQLite's own default for the writer), and the
// length at which the writer copies the log back itself, because commits that never pause
// would otherwise let the log grow without end.
constexpr int kCheckpointPages = 1000;
constexpr int kWriterCheckpointPages = 10000;

// Copies as much of the log back into the file as no reader still needs, without taking the
// writer's lock.
void run_checkpoint(const std::shared_ptr<DbShared>& shared) {
    {
        std::lock_guard lock(shared->checkpoint_mu);
        if (shared->checkpointer) {
            sqlite3* c = shared->checkpointer->raw();
            const int rc =
                sqlite3_wal_checkpoint_v2(c, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            if (rc != SQLITE_OK) {
                log::debug(kTarget, "checkpoint failed", {{"error", sqlite3_errmsg(c)}});
            }
        }
    }
    shared->checkpointing.store(false);
}

// Runs on the writer after each commit with the log's length in pages. It always answers
// SQLITE_OK: any other code would fail the COMMIT that has already happened.
int after_wal_commit(void* arg, sqlite3* writer, const char* schema, int pages) {
    auto* shared = static_cast<DbShared*>(arg);
    if (pages >= kWriterCheckpointPages) {
        // Busy while the other checkpoint runs; the next commit tries again.
        (void)sqlite3_wal_checkpoint_v2(writer, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                        nullptr);
        return SQLITE_OK;
    }
    if (pages >= kCheckpointPages && shared->pool && !shared->checkpointing.exchange(true)) {
        asio::post(*shared->pool, [weak = shared->weak_from_this()] {
            if (auto s = weak.lock()) run_checkpoint(s);
        });
    }
    return SQLITE_OK;
}

// Most units in one grouped transaction; the rest wait for the next one.
constexpr std::size_t kMaxGroup = 256;

// The failure every unit is answered with when SQLite itself ended the transaction (an I/O or
// full-disk error).
ApiError transaction_ended(Sql& c) {
    return error::from_db_error("grouped transaction ended by " + c.error_text());
}

// Runs every unit of the batch in the open transaction with no savepoint between them, until
// one does not succeed or drops a nested transaction. Returns how many succeeded before that
// (all of them when the transaction may commit as it is), or the failure every unit is
// answered with.
Result<std::size_t> run_flat(Sql& c, std::vector<detail::GroupedUnit>& batch,
                             std::vector<detail::UnitRun>& runs) {
    c.set_flat_nesting(true);
    std::size_t i = 0;
    for (; i < batch.size(); ++i) {
        runs[i] = batch[i].run(c);
        if (!c.in_transaction()) break;
        if (runs[i] != detail::UnitRun::succeeded || c.spoiled()) break;
    }
    c.set_flat_nesting(false);
    if (!c.in_transaction()) return std::unexpected(transaction_ended(c));
    return i;
}

// Runs every unit of the batch in the open transaction, each inside its own savepoint, so a
// unit that fails rolls back alone. A unit that threw in the flat run is not run again.
Result<void> run_with_savepoints(Sql& c, std::vector<detail::GroupedUnit>& batch,
                                 std::vector<detail::UnitRun>& runs) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (runs[i] == detail::UnitRun::threw) continue;
        TRY(c.run("SAVEPOINT grouped"));
        runs[i] = batch[i].run(c);
        if (!c.in_transaction()) return std::unexpected(transaction_ended(c));
        if (runs[i] != detail::UnitRun::succeeded) TRY(c.run("ROLLBACK TO grouped"));
        TRY(c.run("RELEASE grouped"));
    }
    return {};
}

// Runs one batch of grouped units in one transaction: first flat, and only when that run does
// not succeed as a whole, rolled back and again with a savepoint per unit. Returns the failure
// every unit is answered with when the transaction did not commit.
std::optional<ApiError> run_group(std::optional<Sql>& conn, std::vector<detail::GroupedUnit>& batch,
                                  std::vector<bool>& succeeded) {
    succeeded.assign(batch.size(), false);
    if (!conn) return error::make(ErrorKind::Internal, error::kDatabaseClosedMessage);
    Sql& c = *conn;
    std::vector<detail::UnitRun> runs(batch.size(), detail::UnitRun::failed);
    auto attempt = [&]() -> Result<void> {
        // IMMEDIATE: this connection is the only writer, so the write lock is taken up front.
        TRY(c.run("BEGIN IMMEDIATE"));
        if (TRY(run_flat(c, batch, runs)) < batch.size()) {
            TRY(c.run("ROLLBACK"));
            TRY(c.run("BEGIN IMMEDIATE"));
            TRY(run_with_savepoints(c, batch, runs));
        }
        return c.run("COMMIT");
    };
    auto done = attempt();
    if (!done) {
        if (c.in_transaction()) sqlite3_exec(c.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
        return done.error();
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        succeeded[i] = runs[i] == detail::UnitRun::succeeded;
    }
    return std::nullopt;
}

// Resumes the callers of ended groups in commit order: one hand-off through each runtime's
// doorbell instead of a post each (a post can keep this thread waiting until a thread woke);
// each caller then runs on its own executor, right there when its strand is free.
void resume_all(std::vector<detail::Resumption> all) {
    struct Pending {
        asio::any_io_executor base;  // the runtime under the callers' strands
        std::vector<detail::Resumption> batch;
    };
    std::vector<Pending> open;
    for (auto& r : all) {
        auto base = logbuf::strand_base(r.ex);
        auto it = std::find_if(open.begin(), open.end(),
                               [&](const Pending& p) { return p.base == base; });
        if (it == open.end()) it = open.insert(open.end(), Pending{std::move(base), {}});
        it->batch.push_back(std::move(r));
    }
    for (auto& p : open) {
        doorbell::hand_to(p.base, [b = std::move(p.batch)]() mutable {
            for (auto& r : b) asio::dispatch(r.ex, std::move(r.run));
        });
    }
}

// Runs the after-commit steps of ended groups in commit order, then answers their units.
// Groups that ended while the previous ones were announced are announced together, so their
// receivers are woken once for all of them.
void announce_ended(std::deque<detail::EndedGroup>& groups) {
    {
        GroupScope scope;
        for (auto& group : groups) {
            if (group.failure) continue;
            for (std::size_t i = 0; i < group.units.size(); ++i) {
                if (!group.succeeded[i]) continue;
                try {
                    group.units[i].after_commit(scope);
                } catch (...) {
                    detail::log_panic(detail::describe(std::current_exception()));
                }
            }
        }
        try {
            scope.end();
        } catch (...) {
            detail::log_panic(detail::describe(std::current_exception()));
        }
    }
    std::vector<detail::Resumption> resumptions;
    for (auto& group : groups) {
        for (auto& unit : group.units) resumptions.push_back(unit.finish(group.failure));
    }
    resume_all(std::move(resumptions));
}

// Announces and answers ended groups in commit order until none waits. Only one such task
// runs at a time, so the order holds across groups.
void announce_groups(const std::shared_ptr<DbShared>& shared) {
    for (;;) {
        std::deque<detail::EndedGroup> groups;
        {
            std::lock_guard lock(shared->ended_mu);
            if (shared->ended.empty()) {
                shared->announcing = false;
                return;
            }
            groups.swap(shared->ended);
        }
        announce_ended(groups);
    }
}

// Takes every waiting unit (after the connection, so whatever arrived meanwhile joins) and
// runs them as one transaction, until no unit waits. Only one drain runs at a time. The
// announcing and answering of a group that ended (the fan-out of its events, a wake-up per
// caller) is handed to a task of its own, so the connection goes on with the next group
// meanwhile instead of leaving its callers' successors waiting behind that work.
void drain_groups(const std::shared_ptr<DbShared>& shared, asio::thread_pool::executor_type pool) {
    for (;;) {
        detail::EndedGroup group;
        {
            std::lock_guard conn_lock(shared->mu);
            {
                std::lock_guard lock(shared->group_mu);
                if (shared->waiting.empty()) {
                    shared->draining = false;
                    return;
                }
                if (shared->waiting.size() <= kMaxGroup) {
                    group.units.swap(shared->waiting);
                } else {
                    auto end = shared->waiting.begin() + kMaxGroup;
                    group.units.assign(std::make_move_iterator(shared->waiting.begin()),
                                       std::make_move_iterator(end));
                    shared->waiting.erase(shared->waiting.begin(), end);
                }
            }
            group.failure = run_group(shared->conn, group.units, group.succeeded);
        }
        bool start = false;
        {
            std::lock_guard lock(shared->ended_mu);
            shared->ended.push_back(std::move(group));
            start = !std::exchange(shared->announcing, true);
        }
        if (start) asio::post(pool, [shared] { announce_groups(shared); });
    }
}

}  // namespace

namespace detail {

void enqueue_grouped(const std::shared_ptr<DbShared>& shared, asio::thread_pool::executor_type pool,
                     GroupedUnit unit) {
    bool start = false;
    {
        std::lock_guard lock(shared->group_mu);
        shared->waiting.push_back(std::move(unit));
        start = !std::exchange(shared->draining, true);
    }
    if (start) asio::post(pool, [shared, pool] { drain_groups(shared, pool); });
}

}  // namespace detail

Db::Db(Sql conn, asio::thread_pool::executor_type pool)
    : shared_(std::make_shared<DbShared>()), pool_(pool) {
    shared_->pool = pool;
    shared_->reader = open_reader(conn);
    if (shared_->reader) shared_->checkpointer = open_checkpointer(conn);
    if (shared_->checkpointer) sqlite3_wal_hook(conn.raw(), after_wal_commit, shared_.get());
    shared_->conn.emplace(std::move(conn));
}

void Db::close() {
    if (!shared_) return;
    {
        // The reader goes first, so the checkpoint below can empty the write-ahead log.
        std::lock_guard lock(shared_->read_mu);
        shared_->reader.reset();
    }
    {
        // Waits for a checkpoint that runs.
        std::lock_guard lock(shared_->checkpoint_mu);
        shared_->checkpointer.reset();
    }
    std::lock_guard lock(shared_->mu);
    if (!shared_->conn) return;
    Sql conn = std::move(*shared_->conn);
    shared_->conn.reset();
    int rc = sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                       nullptr);
    // A checkpoint that cannot finish (a reader elsewhere) loses nothing: the write-ahead log
    // stays and is replayed on the next open.
    if (rc != SQLITE_OK) {
        log::debug(kTarget, "checkpoint failed", {{"error", sqlite3_errmsg(conn.raw())}});
    }
    // The connection closes as `conn` goes out of scope.
}

bool Db::is_open() const {
    if (!shared_) return false;
    std::lock_guard lock(shared_->mu);
    return shared_->conn.has_value();
}

// ---- helpers ----

namespace detail {

void log_panic(std::string_view what) {
    log::error(kTarget, "database task panicked", {{"error", what}});
}

std::string describe(std::exception_ptr e) {
    return pool::describe(e);
}

}  // namespace detail

std::int64_t now_ms() {
    if (g_test_clock_set.load(std::memory_order_acquire)) {
        auto& c = test_clock();
        std::lock_guard lock(c.mu);
        if (c.fn) {
            std::int64_t v = c.fn();
            return v < 0 ? 0 : v;
        }
    }
    return system_ms();
}

void set_clock_for_testing(std::function<std::int64_t()> clock) {
    auto& c = test_clock();
    std::lock_guard lock(c.mu);
    g_test_clock_set.store(static_cast<bool>(clock), std::memory_order_release);
    c.fn = std::move(clock);
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::size_t done = 0;
    while (done < n) {
        // RAND_bytes takes an int count; draw large requests in pieces.
        int chunk = static_cast<int>(std::min<std::size_t>(n - done, 1 << 20));
        if (RAND_bytes(out.data() + done, chunk) != 1) {
            // Never hand out predictable codes or secrets.
            log::error(kTarget, "secure random source failed");
            std::abort();
        }
        done += static_cast<std::size_t>(chunk);
    }
    return out;
}

std::string random_code(std::size_t n) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    auto bytes = random_bytes(n);
    std::string out;
    out.reserve(n);
    for (auto b : bytes) out.push_back(kAlphabet[b & 31]);
    return out;
}

std::string random_hex(std::size_t n) {
    static constexpr std::string_view kDigits = "0123456789abcdef";
    auto bytes = random_bytes(n);
    std::string out;
    out.reserve(2 * n);
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

}  // namespace kestrum::db

// ---- schema and migrations ----

namespace kestrum::db {
namespace {

// Script i takes a file from version i-1 to version i. These texts are a persisted format:
// a step once released never changes; a new change is a new step.
constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE users (
    id INTEGER PRIMARY KEY,
    username TEXT NOT NULL UNIQUE COLLATE NOCASE,
    display_name TEXT NOT NULL DEFAULT '',
    password_hash TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active'
        CHECK (status IN ('active', 'pending', 'banned', 'deleted')),
    is_owner INTEGER NOT NULL DEFAULT 0,
    avatar TEXT,
    status_text TEXT NOT NULL DEFAULT '',
    presence TEXT NOT NULL DEFAULT 'online',
    created_at INTEGER NOT NULL
);
CREATE TABLE sessions (
    token_hash BLOB PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL,
    last_seen INTEGER NOT NULL,
    device TEXT NOT NULL DEFAULT ''
);
CREATE INDEX sessions_user ON sessions(user_id);
CREATE TABLE roles (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    permissions INTEGER NOT NULL,
    position INTEGER NOT NULL,
    color TEXT NOT NULL DEFAULT '',
    is_default INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE user_roles (
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    role_id INTEGER NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
    PRIMARY KEY (user_id, role_id)
);
CREATE TABLE categories (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    position INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE channels (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('text', 'voice', 'dm')),
    name TEXT NOT NULL,
    topic TEXT NOT NULL DEFAULT '',
    category_id INTEGER REFERENCES categories(id) ON DELETE SET NULL,
    position INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
CREATE TABLE channel_overrides (
    channel_id INTEGER NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    role_id INTEGER NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
    allow INTEGER NOT NULL DEFAULT 0,
    deny INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (channel_id, role_id)
);
CREATE TABLE dm_members (
    channel_id INTEGER NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    PRIMARY KEY (channel_id, user_id)
);
CREATE INDEX dm_members_user ON dm_members(user_id);
CREATE TABLE messages (
    id INTEGER PRIMARY KEY,
    channel_id INTEGER NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    author_id INTEGER NOT NULL REFERENCES users(id),
    content TEXT NOT NULL,
    reply_to INTEGER,
    created_at INTEGER NOT NULL,
    edited_at INTEGER
);
CREATE INDEX messages_channel ON messages(channel_id, id);
CREATE INDEX messages_author ON messages(author_id);
CREATE TABLE mentions (
    message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL,
    channel_id INTEGER NOT NULL,
    PRIMARY KEY (message_id, user_id)
);
CREATE INDEX mentions_user ON mentions(user_id, channel_id, message_id);
CREATE TABLE attachments (
    id TEXT PRIMARY KEY,
    message_id INTEGER REFERENCES messages(id) ON DELETE SET NULL,
    channel_id INTEGER NOT NULL,
    uploader_id INTEGER NOT NULL,
    filename TEXT NOT NULL,
    size INTEGER NOT NULL,
    mime TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX attachments_message ON attachments(message_id);
CREATE TABLE invites (
    code TEXT PRIMARY KEY,
    created_by INTEGER,
    created_at INTEGER NOT NULL,
    expires_at INTEGER,
    max_uses INTEGER,
    uses INTEGER NOT NULL DEFAULT 0,
    role_id INTEGER REFERENCES roles(id) ON DELETE SET NULL,
    owner_setup INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE read_states (
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    channel_id INTEGER NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    last_read_id INTEGER NOT NULL,
    PRIMARY KEY (user_id, channel_id)
);
CREATE TABLE relationships (
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    target_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    kind TEXT NOT NULL CHECK (kind IN ('friend', 'outgoing', 'incoming', 'blocked')),
    PRIMARY KEY (user_id, target_id)
);
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE audit_log (
    id INTEGER PRIMARY KEY,
    ts INTEGER NOT NULL,
    actor_id INTEGER,
    action TEXT NOT NULL,
    target TEXT NOT NULL DEFAULT '',
    detail TEXT NOT NULL DEFAULT ''
);
CREATE VIRTUAL TABLE messages_fts USING fts5(content, content='messages', content_rowid='id');
CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN
    INSERT INTO messages_fts(rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, content) VALUES ('delete', old.id, old.content);
END;
CREATE TRIGGER messages_au AFTER UPDATE OF content ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, content) VALUES ('delete', old.id, old.content);
    INSERT INTO messages_fts(rowid, content) VALUES (new.id, new.content);
END;
)sql";

constexpr std::string_view kMigration2 = R"sql(
CREATE TABLE reactions (
    message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    emoji TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (message_id, user_id, emoji)
);
CREATE INDEX reactions_message ON reactions(message_id);
ALTER TABLE messages ADD COLUMN pinned_at INTEGER;
CREATE INDEX messages_pinned ON messages(channel_id, pinned_at) WHERE pinned_at IS NOT NULL;
)sql";

constexpr std::string_view kMigration3 = R"sql(
ALTER TABLE users ADD COLUMN timeout_until INTEGER;
ALTER TABLE channels ADD COLUMN slowmode INTEGER NOT NULL DEFAULT 0;
ALTER TABLE channels ADD COLUMN user_limit INTEGER NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN forwarded_from INTEGER;
CREATE TABLE polls (
    message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
    question TEXT NOT NULL,
    options TEXT NOT NULL,
    multi INTEGER NOT NULL DEFAULT 0,
    ends_at INTEGER
);
CREATE TABLE poll_votes (
    message_id INTEGER NOT NULL REFERENCES polls(message_id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    option INTEGER NOT NULL,
    PRIMARY KEY (message_id, user_id, option)
);
-- Roles that could ban may now also kick, time out, mute and move members.
UPDATE roles SET permissions = permissions | 491520
    WHERE (permissions & 2048) != 0 AND (permissions & 1073741824) = 0;
)sql";

constexpr std::string_view kMigration4 = R"sql(
ALTER TABLE users ADD COLUMN bio TEXT NOT NULL DEFAULT '';
ALTER TABLE users ADD COLUMN banner TEXT NOT NULL DEFAULT '';
)sql";

constexpr std::string_view kMigration5 = R"sql(
CREATE TABLE e2e_keys (
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    kid TEXT NOT NULL,
    public_key TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (user_id, kid)
);
)sql";

constexpr std::string_view kMigration6 = R"sql(
ALTER TABLE dm_members ADD COLUMN archived INTEGER NOT NULL DEFAULT 0;
ALTER TABLE dm_members ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;
ALTER TABLE dm_members ADD COLUMN cleared_before INTEGER NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN read_receipts INTEGER NOT NULL DEFAULT 1;
)sql";

constexpr std::string_view kMigrations[] = {kMigration1, kMigration2, kMigration3,
                                            kMigration4, kMigration5, kMigration6};
static_assert(std::size(kMigrations) == kSchemaVersion);

constexpr std::string_view kPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA cache_size = -4000;";

// messages.id is a rowid without AUTOINCREMENT, so a deleted newest id would be handed out
// again. This trigger records such an id as the 'message_id_floor' setting, which new
// messages start above (store::kNextMessageId). TEMP: it lives in the writer connection
// only, the file's schema stays as it is; it covers every delete, cascades included.
constexpr std::string_view kMessageIdFloorTrigger =
    "CREATE TEMP TRIGGER IF NOT EXISTS messages_id_floor AFTER DELETE ON main.messages\n"
    "WHEN old.id > coalesce((SELECT CAST(value AS INTEGER) FROM settings\n"
    "                        WHERE key='message_id_floor'), 0)\n"
    "    AND NOT EXISTS (SELECT 1 FROM messages WHERE id > old.id)\n"
    "BEGIN\n"
    "    INSERT INTO settings (key, value) VALUES ('message_id_floor', CAST(old.id AS TEXT))\n"
    "        ON CONFLICT(key) DO UPDATE SET value = excluded.value;\n"
    "END";

// A failure in SQLite's own words, before it is logged and hidden behind INTERNAL. The
// opening steps keep it: the start shows it to whoever hosts the server.
template <class T>
using Raw = std::expected<T, std::string>;

Raw<void> exec_raw(sqlite3* c, std::string_view sql) {
    std::string text(sql);
    char* msg = nullptr;
    if (sqlite3_exec(c, text.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return {};
    std::string err = msg ? msg : sqlite3_errmsg(c);
    sqlite3_free(msg);
    return std::unexpected(std::move(err));
}

Raw<int> read_user_version(sqlite3* c) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(c, "PRAGMA user_version", -1, &s, nullptr) != SQLITE_OK) {
        return std::unexpected(std::string(sqlite3_errmsg(c)));
    }
    Stmt st(s);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return sqlite3_column_int(s, 0);
    if (rc == SQLITE_DONE) return std::unexpected(std::string("PRAGMA user_version gave no row"));
    return std::unexpected(std::string(sqlite3_errmsg(c)));
}

// Step i: BEGIN DEFERRED, the script, the new user_version, COMMIT; any failure after BEGIN
// rolls the whole step back, so the file stays at version i-1.
Raw<void> run_migration(sqlite3* c, int i) {
    TRY(exec_raw(c, "BEGIN DEFERRED"));
    auto step = [&]() -> Raw<void> {
        TRY(exec_raw(c, kMigrations[i - 1]));
        TRY(exec_raw(c, "PRAGMA user_version = " + std::to_string(i)));
        TRY(exec_raw(c, "COMMIT"));
        return {};
    }();
    if (!step) {
        if (!sqlite3_get_autocommit(c)) sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
        return step;
    }
    log::info(kTarget, "database migrated", {{"version", i}});
    return {};
}

Raw<void> run_migrations(sqlite3* c, int from, int to) {
    for (int i = from + 1; i <= to; ++i) TRY(run_migration(c, i));
    return {};
}

template <class T>
Result<T> logged(Raw<T> r) {
    if (!r) return std::unexpected(error::from_db_error(r.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

Result<void> refuse_newer(int v) {
    if (v > kSchemaVersion) {
        return std::unexpected(error::make(ErrorKind::Internal, newer_version_message(v)));
    }
    // A negative version names no migration step; running "the steps from v+1" would index
    // before the first script.
    if (v < 0) {
        return std::unexpected(
            error::make(ErrorKind::Internal,
                        "Datenbank hat eine ungültige Schemaversion (" + std::to_string(v) + ")"));
    }
    return {};
}

// An opening step's failure: logged like any database error, answered with SQLite's text.
ApiError open_failure(const std::string& text) {
    (void)error::from_db_error(text);
    return error::make(ErrorKind::Internal, text);
}

}  // namespace

std::string newer_version_message(int v) {
    return "Datenbank stammt aus einer neueren Version (Schema " + std::to_string(v) +
           ", unterstützt " + std::to_string(kSchemaVersion) + ")";
}

Result<int> user_version(Sql& c) {
    return logged(read_user_version(c.raw()));
}

Result<void> migrate_to(Sql& c, int target) {
    if (target < 0 || target > kSchemaVersion) {
        return std::unexpected(error::from_db_error("migration target " + std::to_string(target) +
                                                    " is outside 0.." +
                                                    std::to_string(kSchemaVersion)));
    }
    int v = TRY(user_version(c));
    TRY(refuse_newer(v));
    return logged(run_migrations(c.raw(), v, target));
}

Result<int> migrate(Sql& c) {
    int v = TRY(user_version(c));
    TRY(refuse_newer(v));
    TRY(logged(run_migrations(c.raw(), v, kSchemaVersion)));
    return v;
}

Result<Opened> open(const std::filesystem::path& db_file) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        db_file.c_str(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    Sql c(raw);
    if (rc != SQLITE_OK) {
        return std::unexpected(open_failure(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    sqlite3_extended_result_codes(raw, 1);
    // SQLite falls back to read-only for a file it may not write; the server would then only
    // fail at its first write, so such a file is refused here with SQLite's own text.
    if (sqlite3_db_readonly(raw, "main") == 1) {
        return std::unexpected(open_failure(sqlite3_errstr(SQLITE_READONLY)));
    }
    // The version is checked before the pragmas: switching a newer file to WAL would already
    // rewrite its header, and such a file must stay byte for byte as it was.
    sqlite3_busy_timeout(raw, 5000);
    auto version = read_user_version(raw);
    if (!version) return std::unexpected(open_failure(version.error()));
    TRY(refuse_newer(*version));
    if (auto set = exec_raw(raw, kPragmas); !set) {
        return std::unexpected(open_failure(set.error()));
    }
    if (auto migrated = run_migrations(raw, *version, kSchemaVersion); !migrated) {
        return std::unexpected(open_failure(migrated.error()));
    }
    if (auto floor = exec_raw(raw, kMessageIdFloorTrigger); !floor) {
        return std::unexpected(open_failure(floor.error()));
    }
    return Opened{std::move(c), *version};
}

}  // namespace kestrum::db
