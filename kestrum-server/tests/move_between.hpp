// Another request's write landing between a handler's look at a row and its own write. A trace
// hook on the server's connection runs the write once, from a connection of its own to the same
// file, when a chosen statement of the handler starts (or, with `after`, ends: the look has read
// its row by then). Readers do not block a writer in WAL mode, so the write lands at once.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <utility>

#include "storage/db.hpp"

namespace kestrum::testing {

struct MoveInBetween {
    MoveInBetween() = default;
    MoveInBetween(std::string marker_text, std::string write, bool at_end = false)
        : marker(std::move(marker_text)), sql(std::move(write)), after(at_end) {}

    std::string marker;  // a piece of the statement's text
    std::string sql;     // the other request's write, run once
    bool after = false;  // when the statement ends instead of when it starts
    std::string file;
    bool done = false;
    int rc = SQLITE_OK;  // the write's result
};

// `sql` with every "{}" replaced by `id`.
inline std::string with_id(std::string sql, std::int64_t id) {
    for (auto at = sql.find("{}"); at != std::string::npos; at = sql.find("{}")) {
        sql.replace(at, 2, std::to_string(id));
    }
    return sql;
}

inline int run_move_in_between(unsigned, void* ctx, void* stmt, void*) {
    auto* move = static_cast<MoveInBetween*>(ctx);
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (move->done || !text || !std::string_view(text).contains(move->marker)) return 0;
    move->done = true;
    sqlite3* other = nullptr;
    move->rc = sqlite3_open_v2(move->file.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
    if (move->rc == SQLITE_OK) {
        sqlite3_busy_timeout(other, 2000);
        move->rc = sqlite3_exec(other, move->sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(other);
    return 0;
}

// Installs the hook on the connection of a unit of work; `unwatch` takes it off again.
inline void watch(db::Sql& c, MoveInBetween& move) {
    move.file = sqlite3_db_filename(c.raw(), "main");
    sqlite3_trace_v2(c.raw(), move.after ? SQLITE_TRACE_PROFILE : SQLITE_TRACE_STMT,
                     run_move_in_between, &move);
}

inline void unwatch(db::Sql& c) {
    sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
}

// Runs `call` (a request to the fixture `t`'s server) with `move` watched on the server's
// connection and gives back its answer; whether the move ran is in `move.done` and `move.rc`.
template <class Fixture, class Call>
auto call_with_move(Fixture& t, MoveInBetween& move, Call call) {
    t.with([&](db::Sql& sql) -> Result<void> {
        watch(sql, move);
        return {};
    });
    auto answer = call();
    t.with([&](db::Sql& sql) -> Result<void> {
        unwatch(sql);
        return {};
    });
    return answer;
}

}  // namespace kestrum::testing
