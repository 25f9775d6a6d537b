// search_scale [--messages N] [--runs R] [--cache FOLDER]: message search at scale. Builds
// (once, kept in FOLDER) a database of N messages in one channel on the server's schema, then
// times the server's search for a common word, a rare word, a three-letter prefix and eight
// terms against the bare full-text query for the same 50 newest ids on the same file, checks
// that both and the plain "every match, then the newest 50" query give the same ids, and checks
// that a grouped send issued while a search runs is answered without waiting for it. Figures
// that miss their bound are marked; only wrong results fail the run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/ops/ops_read.hpp"
#include "storage/db.hpp"
#include "storage/messages.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace kestrum;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kChannel = 1;
constexpr std::int64_t kUser = 1;

// Word of rank i: three syllables, so the vocabulary (4,096 words) shares prefixes as a real
// one does.
std::string word(std::size_t rank) {
    static constexpr std::string_view kSyllables[16] = {"ka", "lo", "mi", "ne", "ru", "ta",
                                                        "ve", "so", "bi", "du", "fe", "go",
                                                        "hu", "ji", "pa", "wo"};
    std::string out;
    out += kSyllables[(rank / 256) % 16];
    out += kSyllables[(rank / 16) % 16];
    out += kSyllables[rank % 16];
    return out;
}

// A text of 8 to 16 words drawn with a Zipf-like skew: rank 0 is in about every other
// message, rank 3,000 in a few hundred of a million.
std::string text_for(std::uint64_t seed) {
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    const std::size_t words = 8 + next() % 9;
    std::string out;
    for (std::size_t i = 0; i < words; ++i) {
        // u in (0, 1]; rank = 4096^u - 1 gives a skew close to 1/rank.
        const double u = static_cast<double>(next() % 1000000 + 1) / 1000000.0;
        auto rank = static_cast<std::size_t>(std::pow(4096.0, u * u)) - 1;
        if (!out.empty()) out += ' ';
        out += word(std::min<std::size_t>(rank, 4095));
    }
    return out;
}

Result<void> build(const fs::path& file, std::int64_t messages) {
    auto opened = db::open(file);
    if (!opened) return std::unexpected(opened.error());
    db::Sql& c = opened->conn;
    TRY(c.execute(
        "INSERT INTO users (id, username, password_hash, created_at) VALUES (?1, 'bench', 'x', 1)",
        kUser));
    TRY(c.execute("INSERT INTO channels (id, kind, name, created_at) VALUES (?1, 'text', 'b', 1)",
                  kChannel));
    constexpr std::int64_t kPerTransaction = 20000;
    for (std::int64_t done = 0; done < messages;) {
        auto tx = TRY(db::Transaction::begin(c));
        for (std::int64_t i = 0; i < kPerTransaction && done < messages; ++i, ++done) {
            TRY(
                c.execute("INSERT INTO messages (channel_id, author_id, content, created_at) "
                          "VALUES (?1, ?2, ?3, ?4)",
                          kChannel, kUser, text_for(static_cast<std::uint64_t>(done)), done + 1));
        }
        TRY(tx.commit());
    }
    return {};
}

double p99(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, (ms.size() * 99) / 100)];
}

template <class F>
double time_ms(F&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

Result<std::vector<std::int64_t>> ids_of(db::Sql& c, std::string_view sql, const std::string& m) {
    std::vector<std::int64_t> ids;
    auto st = TRY(c.prepare(sql));
    TRY(st.bind_all(m));
    while (TRY(st.step())) ids.push_back(TRY(st.int64(0)));
    return ids;
}

constexpr std::string_view kBare =
    "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid DESC LIMIT 50";
// Every match first, then the 50 newest of the channel: the plain form of the same search.
constexpr std::string_view kPlain =
    "SELECT m.id FROM messages m WHERE m.id IN (SELECT rowid FROM messages_fts WHERE "
    "messages_fts MATCH ?1) AND m.channel_id IN (1) ORDER BY m.id DESC LIMIT 50";

}  // namespace

int main(int argc, char** argv) {
    std::int64_t messages = 1000000;
    int runs = 20;
    fs::path cache = fs::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s braucht einen Wert\n", argv[i]);
            return 2;
        }
        if (a == "--messages") {
            messages = std::atoll(argv[++i]);
        } else if (a == "--runs") {
            runs = std::atoi(argv[++i]);
        } else if (a == "--cache") {
            cache = argv[++i];
        } else {
            std::fprintf(stderr,
                         "Unbekannte Option %s\nAufruf: search_scale [--messages N] [--runs R] "
                         "[--cache ORDNER]\n",
                         argv[i]);
            return 2;
        }
    }
    if (messages < 1 || runs < 1) {
        std::fprintf(stderr, "--messages und --runs müssen mindestens 1 sein\n");
        return 2;
    }
    std::error_code ec;
    fs::create_directories(cache, ec);
    const fs::path file = cache / ("search-" + std::to_string(messages) + ".db");
    if (!fs::exists(file)) {
        const fs::path part = cache / ("search-" + std::to_string(messages) + ".part-" +
                                       std::to_string(::getpid()) + ".db");
        std::printf("search_scale: building %lld messages in %s\n",
                    static_cast<long long>(messages), file.c_str());
        std::fflush(stdout);
        const auto t0 = Clock::now();
        auto built = build(part, messages);
        if (!built) {
            std::fprintf(stderr, "search_scale: %s\n", built.error().message.c_str());
            return 1;
        }
        fs::rename(part, file, ec);
        for (const char* suffix : {"-wal", "-shm"}) fs::remove(part.string() + suffix, ec);
        std::printf("search_scale: built in %.1f s\n",
                    std::chrono::duration<double>(Clock::now() - t0).count());
    }

    auto opened = db::open(file);
    if (!opened) {
        std::fprintf(stderr, "search_scale: %s\n", opened.error().message.c_str());
        return 1;
    }
    db::Sql& c = opened->conn;
    struct Case {
        const char* name;
        std::string query;
    };
    std::string eight;
    for (std::size_t r = 0; r < 8; ++r) eight += (r ? " " : "") + word(r);
    const Case cases[] = {{"common word", word(0)},
                          {"rare word", word(3000)},
                          {"three-letter prefix", word(0).substr(0, 3)},
                          {"eight terms", eight}};
    const std::vector<std::int64_t> scope{kChannel};
    bool all_ok = true;
    std::printf("%-20s %10s %10s %10s %6s %s\n", "search", "p99 ms", "bare p99", "limit", "hits",
                "same ids");
    for (const auto& k : cases) {
        const std::string m = ops_read::match_expression(ops_read::search_terms(k.query));
        std::vector<double> ours, bare;
        std::vector<std::int64_t> found_ids;
        Result<std::vector<std::int64_t>> bare_ids;
        // One untimed round each warms the page cache; then the two alternate, so both meet
        // the same machine.
        for (int r = -1; r < runs; ++r) {
            Result<std::vector<ChatMessage>> found;
            const double t =
                time_ms([&] { found = ops_read::search_task(c, kUser, k.query, scope); });
            if (!found) {
                std::fprintf(stderr, "search_scale: %s\n", found.error().message.c_str());
                return 1;
            }
            found_ids.clear();
            for (const auto& msg : *found) found_ids.push_back(msg.id);
            const double b = time_ms([&] { bare_ids = ids_of(c, kBare, m); });
            if (r >= 0) {
                ours.push_back(t);
                bare.push_back(b);
            }
        }
        Result<std::vector<std::int64_t>> plain_ids;
        const double plain_ms = time_ms([&] { plain_ids = ids_of(c, kPlain, m); });
        if (!bare_ids || !plain_ids) {
            std::fprintf(stderr, "search_scale: query failed\n");
            return 1;
        }
        const double limit = 1.2 * p99(bare) + 10;
        const bool same = found_ids == *bare_ids && found_ids == *plain_ids;
        const bool ok = same && p99(ours) <= limit;
        all_ok = all_ok && same;
        std::printf("%-20s %10.1f %10.1f %10.1f %6zu %s (plain query once: %.0f ms)%s\n", k.name,
                    p99(ours), p99(bare), limit, found_ids.size(), same ? "yes" : "NO", plain_ms,
                    ok ? "" : "  MISSED");
    }
    opened->conn = db::Sql();

    // A send issued while a slow read runs: the read takes the read-only connection, the
    // send the writer.
    asio::io_context io;
    asio::thread_pool pool(4);
    auto reopened = db::open(file);
    if (!reopened) return 1;
    db::Db handle(std::move(reopened->conn), pool.get_executor());
    std::atomic<bool> read_started{false};
    auto slow_read = [&](db::Sql& r) -> Result<int> {
        read_started = true;
        auto ids = ids_of(r, kPlain, ops_read::match_expression({word(0)}));
        if (!ids) return std::unexpected(ids.error());
        return static_cast<int>(ids->size());
    };
    // The guard comes first: a runner that found no work yet would return at once.
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    const auto t0 = Clock::now();
    auto read = asio::co_spawn(io, db::read_call(handle, slow_read), asio::use_future);
    while (!read_started) std::this_thread::yield();
    const auto send_start = Clock::now();
    auto insert = [](db::Sql& w) -> Result<std::int64_t> {
        TRY(
            w.execute("INSERT INTO messages (channel_id, author_id, content, created_at) VALUES "
                      "(?1, ?2, 'during search', 0)",
                      kChannel, kUser));
        return w.last_insert_rowid();
    };
    std::int64_t inserted = 0;
    auto sent = asio::co_spawn(
        io, db::call_grouped(handle, insert, [&](std::int64_t id) { inserted = id; }),
        asio::use_future);
    auto sent_result = sent.get();
    const double send_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - send_start).count();
    auto read_result = read.get();
    const double read_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // The row goes again, so the cached file stays as built.
    (void)asio::co_spawn(io,
                         db::call(handle,
                                  [inserted](db::Sql& w) -> Result<std::int64_t> {
                                      return w.execute("DELETE FROM messages WHERE id=?1",
                                                       inserted);
                                  }),
                         asio::use_future)
        .get();
    guard.reset();
    runner.join();
    handle.close();
    pool.join();
    const bool send_ok = sent_result && read_result && send_ms < read_ms;
    all_ok = all_ok && sent_result && read_result;
    std::printf("send during a search: answered in %.1f ms while the search took %.1f ms%s\n",
                send_ms, read_ms, send_ok ? "" : "  MISSED");
    return all_ok ? 0 : 1;
}
