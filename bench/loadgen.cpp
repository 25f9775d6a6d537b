// loadgen: starts kestrum-server on loopback with a fresh data folder and measures it with many
// WebSocket clients in this one process, spread over several threads that each run an event
// loop of their own (no queue shared between them).
//
//   loadgen fanout [--receivers N] [--senders S] [--messages M] [--rate R]
//   loadgen send   [--senders S] [--messages M]
//   loadgen idle   [--connections K] [--users U]
//   loadgen download [--mib N]
//   loadgen all    [--tiny] [--out FOLDER]
// Common: --server PATH, --threads T, --work FOLDER, --keep.
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download.hpp"
#include "server_process.hpp"
#include "storage_limit.hpp"
#include "ws_client.hpp"

namespace fs = std::filesystem;
using namespace kestrum::bench;
using json = nlohmann::ordered_json;
using asio::use_awaitable;

namespace {

// Exit status for "skipped": CTest reports such a run as skipped, not failed.
constexpr int kSkipped = 77;
// Used both for the text of every sent message and for the rows of the storage measurement, so
// that the send rate and the SQLite ceiling it is divided by are about the same payload.
constexpr std::size_t kContentBytes = 100;

struct Options {
    std::string scenario;
    fs::path server = "build/kestrum-server/kestrum-server";
    // Empty means that main makes a temporary folder and removes it afterwards unless --keep is
    // given.
    fs::path work;
    // Empty means no report files; only the "all" scenario reads it.
    fs::path out;
    // Enough client threads that the generator's own CPU does not bound the fan-out figures:
    // one per core (with half as many, the unthrottled fan-out kept one of them busy 75-95 %).
    int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 4u, 32u));
    bool keep = false;
    // Read by run_all only, where it shrinks the sizes and lets a run without an endpoint end with
    // kSkipped.
    bool tiny = false;
    std::size_t receivers = 1000;
    std::size_t senders = 50;
    std::size_t messages = 0;  // 0: the scenario's default
    double rate = 0;           // messages per second offered in total; 0: as fast as answered
    std::size_t connections = 5000;
    std::size_t users = 0;  // idle: 0 means one user per 50 connections
    std::size_t mib = 100;  // download: the file's size
};

// ---- small helpers ----

// User plus system CPU seconds of this process so far.
double own_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // The seconds and microseconds of a timeval are joined into one number: 2 s and 500000 us give
    // 2.5.
    auto secs = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// The machine's CPU time in clock ticks over all cores, and the part the hypervisor gave to
// others while a core of this machine was ready to run ("steal" in /proc/stat).
struct MachineTicks {
    std::uint64_t total = 0;
    std::uint64_t steal = 0;
};

// Takes one sample of the counters since boot; only the difference of two samples means something.
// An unreadable or unexpected file gives zeros, and a second sample of zeros makes steal_share
// answer null instead of a figure.
MachineTicks machine_ticks() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    if (cpu != "cpu") return {};
    MachineTicks t;
    // user nice system idle iowait irq softirq steal: guest time is already in user and nice.
    for (int i = 0; i < 8; ++i) {
        std::uint64_t v = 0;
        if (!(in >> v)) return {};
        t.total += v;
        // Index 7 is the eighth column, steal. It is also part of the total, so the share can't
        // exceed 1.
        if (i == 7) t.steal = v;
    }
    return t;
}

// The share of the machine's CPU time stolen between two samples; null where it is unknown.
json steal_share(const MachineTicks& a, const MachineTicks& b) {
    // The counters are unsigned, so a sample that went backwards would wrap to a huge difference,
    // and equal totals would divide by zero; both give null. Example: total 1000 -> 1400 and steal
    // 10 -> 30 give 20 / 400 = 0.05, which share_text prints as "5.0 %".
    if (b.total <= a.total || b.steal < a.steal) return json();
    return static_cast<double>(b.steal - a.steal) / static_cast<double>(b.total - a.total);
}

// "12.3 %", or "?" for a share that is unknown.
std::string share_text(const json& share) {
    if (!share.is_number()) return "?";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %%", 100 * share.get<double>());
    return buf;
}

// Counts running tasks. add() has to come before the task is spawned: a wait() between the two
// would otherwise see zero and return while the task is about to start. The count may reach zero
// and rise again, as it does with the readers of a Bench. Each done() needs an add() before it,
// since the unsigned count would wrap below zero.
class WaitGroup {
  public:
    void add(std::size_t n) {
        std::lock_guard l(mu_);
        count_ += n;
    }
    void done() {
        std::lock_guard l(mu_);
        // Notified with the lock held, so a waiter can't return, and end the frame that holds this
        // object (as in Bench::connect), before notify_all has finished.
        if (--count_ == 0) cv_.notify_all();
    }
    // False when `limit` passed first.
    bool wait(std::chrono::seconds limit) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, limit, [&] { return count_ == 0; });
    }
    // Until every task has ended; only after the tasks were told to end (their clients dropped).
    void wait() {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return count_ == 0; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t count_ = 0;
};

// Stays all zero for an empty sample set; `samples` tells that case from a real latency of zero.
struct Percentiles {
    double p50 = 0, p99 = 0, p999 = 0, max = 0;  // milliseconds
    std::size_t samples = 0;
};

// Reorders the caller's vector, since nth_element sorts only as far as each rank needs. Pass
// merged copies, never the per-arrival vectors of Received, whose entries belong together by
// position.
Percentiles percentiles(std::vector<std::int64_t>& ns) {
    Percentiles p;
    p.samples = ns.size();
    if (ns.empty()) return p;
    auto at = [&](double q) {
        // The rank is rounded to the nearest index and not interpolated: with 1000 samples q =
        // 0.99 gives 0.99 * 999 + 0.5 = 989.51, so index 989, and q = 0.999 gives index 998. With
        // one sample every q gives index 0.
        std::size_t i = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1) + 0.5);
        std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(i), ns.end());
        return static_cast<double>(ns[i]) / 1e6;
    };
    p.p50 = at(0.50);
    p.p99 = at(0.99);
    p.p999 = at(0.999);
    p.max = static_cast<double>(*std::max_element(ns.begin(), ns.end())) / 1e6;
    return p;
}

// table() and the latency file look these keys up by name, so a renamed key has to change there
// too.
json to_json(const Percentiles& p) {
    return {{"p50_ms", p.p50},
            {"p99_ms", p.p99},
            {"p999_ms", p.p999},
            {"max_ms", p.max},
            {"samples", p.samples}};
}

json limits_json(const BenchLimits& l) {
    return {{"max_connections", l.max_connections},
            {"max_connections_per_ip", l.max_connections_per_ip},
            {"ops_per_sec", l.ops_per_sec},
            {"ops_burst", l.ops_burst},
            {"messages_per_sec", l.messages_per_sec},
            {"messages_burst", l.messages_burst},
            {"auth_per_min", l.auth_per_min},
            {"auth_burst", l.auth_burst}};
}

// Raises the open-file limit to its hard maximum (the server child inherits it).
void raise_fd_limit() {
    // A failure is not reported; run_idle compares its need with the limit that really holds
    // through fd_limit().
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

std::size_t fd_limit() {
    rlimit r{};
    // Falls back to a low figure when the limit can't be read, so run_idle refuses a large run
    // rather than starting it.
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
    return static_cast<std::size_t>(r.rlim_cur);
}

// ---- one benchmark server with its clients ----

// A scenario that could not run. `skip` marks a server without the needed endpoint.
struct Failure {
    std::string text;
    // Decides the exit status: print_one turns a skip into kSkipped and any other failure into 1.
    bool skip = false;
};

// What its client tasks use must outlive a Bench (declare it before the Bench): every end of
// a Bench, early or not, drops the clients and joins their tasks first.
class Bench {
  public:
    // The options are kept by reference and must outlive the Bench. The folder is named after the
    // run, so runs that share a work folder need different names.
    Bench(const Options& o, std::string name) : opts_(o), dir_(o.work / std::move(name)) {
        tls_.set_verify_mode(asio::ssl::verify_none);
    }
    ~Bench() {
        // The order matters. The tasks end first, because they use the clients and the caller's
        // variables; then the work guards go and the loops stop, so that run() returns and the
        // join can't hang. Only then are the members destroyed, with no thread left that uses
        // them. After a finish() there are no tasks left and the first step returns at once.
        drop_all();
        work_.clear();
        for (auto& ioc : iocs_) ioc->stop();  // the tasks have ended; nothing left to run matters
        for (auto& t : threads_) t.join();
        server_.stop();
        if (!opts_.keep) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    // Seeds `users`, starts the server and the client threads.
    std::optional<Failure> start(std::size_t users) {
        std::error_code ec;
        // Leftovers of an earlier run of the same name would otherwise be mixed into the freshly
        // seeded data.
        fs::remove_all(dir_, ec);
        auto seeded = seed_data_folder(dir_, users);
        if (!seeded.error.empty()) return Failure{seeded.error};
        users_ = std::move(seeded.users);
        auto err = server_.start(opts_.server, dir_, limits_);
        if (!err.empty()) return Failure{err};
        endpoint_ = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server_.port());
        // The threads start last, so an early return above leaves none to join. Each stays in
        // run() even without work, held by its guard in work_, until the destructor.
        for (auto& ioc : iocs_) {
            threads_.emplace_back([io = ioc.get()] { io->run(); });
        }
        return std::nullopt;
    }

    // Opens one client per token index, `parallel` at a time; `after(i)` runs once client i is
    // authenticated (it starts the client's reading on the client's strand).
    std::optional<Failure> connect(const std::vector<std::size_t>& token_of, std::size_t parallel,
                                   std::function<void(std::size_t)> after) {
        // connect may be called more than once: new clients are appended, and `after` and client()
        // count over all calls. With 1000 receivers connected first, the first sender is client
        // 1000.
        const std::size_t base = clients_.size();
        for (std::size_t i = 0; i < token_of.size(); ++i) {
            // Clients are dealt out to the threads in turn.
            auto& ioc = *iocs_[(base + i) % iocs_.size()];
            // The vector is filled completely before a worker starts, so it doesn't move while
            // workers index it. Loops of an earlier call hold references to the Client objects,
            // which stay in place when the vector of pointers grows.
            clients_.push_back(std::make_unique<Client>(asio::make_strand(ioc), tls_));
        }
        // The workers draw indices from this counter, so a slow opening holds up only its own
        // worker. With 64 workers at most 64 openings are under way at any time.
        std::atomic<std::size_t> next{0};
        std::mutex mu;
        std::optional<Failure> failure;
        WaitGroup wg;
        // With no tokens there are no workers, the wait below returns at once and the call
        // succeeds; the send scenario connects its zero receivers this way.
        const std::size_t workers = std::min(parallel, token_of.size());
        wg.add(workers);
        for (std::size_t w = 0; w < workers; ++w) {
            // The lambda itself is handed to co_spawn, which keeps its captures alive as long as
            // the coroutine runs. Calling it here and spawning the result would leave the
            // coroutine with captures of a destroyed lambda.
            auto worker = [&, base]() -> asio::awaitable<void> {
                for (;;) {
                    const std::size_t i = next.fetch_add(1);
                    if (i >= token_of.size()) break;
                    {
                        std::lock_guard l(mu);
                        // After the first failure the other workers finish the opening they are in
                        // and take no new one.
                        if (failure) break;
                    }
                    Client& c = *clients_[base + i];
                    auto opening = open_client(c, endpoint_, users_.tokens[token_of[i]]);
                    // The worker may run on another thread than the client. Spawning the opening
                    // on the client's own executor keeps every operation on that connection on its
                    // strand; the worker then resumes on its own loop.
                    auto err = co_await asio::co_spawn(c.ws.get_executor(), std::move(opening),
                                                       use_awaitable);
                    if (!err.empty()) {
                        std::lock_guard l(mu);
                        // Only the first error is kept, as later ones often just follow from it.
                        // An error that starts with kNoEndpoint marks the run as skipped rather
                        // than failed.
                        if (!failure) {
                            failure = Failure{err, err.starts_with(kNoEndpoint)};
                        }
                        break;
                    }
                    // Runs on the worker's thread, so several calls may run at once, each for a
                    // different client; what `after` shares has to stand that.
                    after(base + i);
                }
            };
            asio::co_spawn(*iocs_[w % iocs_.size()], std::move(worker),
                           [&wg](std::exception_ptr) { wg.done(); });
        }
        if (!wg.wait(std::chrono::seconds(600))) {
            {
                // Workers may still be writing `failure`, hence the lock. The timeout replaces an
                // earlier error.
                std::lock_guard l(mu);
                failure = Failure{"Verbindungsaufbau hängt"};
            }
            // The workers use this frame: end their openings, then wait for them.
            for (std::size_t i = base; i < clients_.size(); ++i) drop_client(*clients_[i]);
            wg.wait();
        }
        return failure;
    }

    // Waits until no client has read a frame for `quiet`, at most `limit`.
    void settle(std::chrono::milliseconds quiet, std::chrono::seconds limit) {
        // Compares the frame count across pauses: with `quiet` = 300 ms it returns after 300 ms at
        // the earliest, and each pause with traffic adds another. The limit is tested only before
        // a pause, so the call can overrun it by one pause. Reaching the limit is not reported.
        const auto end = std::chrono::steady_clock::now() + limit;
        auto last = frames_.load();
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(quiet);
            auto now = frames_.load();
            if (now == last) return;
            last = now;
        }
    }

    // Ends every client and waits for all read and send tasks (a dropped client's operations
    // fail at once, so this does not hang).
    void drop_all() {
        // The clients have to be dropped before the wait, because a read loop ends only with its
        // connection. Calling it again does no harm: finish() and the destructor both do.
        for (auto& c : clients_) drop_client(*c);
        readers_.wait();
    }

    // The orderly end of a run: clients dropped, then the server stopped; a server that does not
    // exit with code 0 (it crashed, or failed its shutdown) fails the run.
    std::optional<Failure> finish() {
        // The clients go first, so the server's shutdown is judged without open benchmark
        // connections. Once this has returned, no task touches the caller's statistics any more
        // and they can be read without locks.
        drop_all();
        auto stopped = server_.stop();
        if (stopped.clean) return std::nullopt;
        return Failure{"Server endete nicht sauber: " + stopped.text +
                       "; Protokoll: " + server_.log_tail()};
    }

    // CPU seconds of each client thread so far.
    std::vector<double> thread_cpu_seconds() {
        // The entry of a thread whose clock can't be read is 0, not left out, so that two samples
        // can be subtracted index by index. The threads must not have been joined yet.
        std::vector<double> out;
        for (auto& t : threads_) {
            clockid_t id{};
            timespec ts{};
            if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) {
                out.push_back(0);
                continue;
            }
            out.push_back(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
        }
        return out;
    }

    Client& client(std::size_t i) { return *clients_[i]; }
    ServerProcess& server() { return server_; }
    const SeededUsers& users() const { return users_; }
    std::atomic<std::uint64_t>& frames() { return frames_; }
    WaitGroup& readers() { return readers_; }
    const BenchLimits& limits() const { return limits_; }
    const fs::path& dir() const { return dir_; }

  private:
    // The members below are built in this order and destroyed in reverse: the loops need opts_,
    // the guards need the loops, and the clients have to be gone before the loops their sockets
    // belong to.
    const Options& opts_;
    fs::path dir_;
    BenchLimits limits_;
    ServerProcess server_;
    SeededUsers users_;
    // One event loop per client thread, each run by that thread alone.
    std::vector<std::unique_ptr<asio::io_context>> iocs_ = [this] {
        std::vector<std::unique_ptr<asio::io_context>> v;
        // The hint 1 tells Asio that a single thread runs this context.
        for (int i = 0; i < opts_.threads; ++i) v.push_back(std::make_unique<asio::io_context>(1));
        return v;
    }();
    // Without these guards run() would return as soon as a loop had nothing to do, which is the
    // case before the first client is spawned.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_ = [this] {
        std::vector<asio::executor_work_guard<asio::io_context::executor_type>> v;
        for (auto& ioc : iocs_) v.push_back(asio::make_work_guard(*ioc));
        return v;
    }();
    std::vector<std::thread> threads_;
    asio::ssl::context tls_{asio::ssl::context::tls_client};
    tcp::endpoint endpoint_;
    std::vector<std::unique_ptr<Client>> clients_;
    // Every client's reads count here, whatever the frame holds; settle() takes a standstill as
    // quiet.
    std::atomic<std::uint64_t> frames_{0};
    WaitGroup readers_;
};

// What one receiver saw of the benchmark's messages.
struct Received {
    // The four per-arrival vectors grow together, so entry i in each belongs to the same arrival.
    // One read loop writes them; run_fanout reads them after finish().
    std::vector<std::uint16_t> seen;            // per message index: how often it arrived
    std::vector<std::int64_t> latency_ns;       // per arrival: sent -> the receiver's kernel
    std::vector<std::int64_t> read_latency_ns;  // per arrival: sent -> read by its client
    std::vector<std::uint32_t> index;           // per arrival: the message index
    std::vector<std::int64_t> at_ns;            // per arrival: when the kernel received it
};

struct Tracker {
    std::size_t total = 0;
    // Shared by the read loops of all threads: the number of arrivals, and below it the latest
    // arrival time. run_fanout polls the count to see whether deliveries still make progress.
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::int64_t> last_ns{0};
};

// Parses a nonce "k.ns" into the message index and its send time.
bool parse_nonce(std::string_view n, std::size_t& k, std::int64_t& ns) {
    // "17.1234" gives k = 17 and ns = 1234. The time has to reach the end of the text, so "17.12x"
    // is refused. On false, k and ns may already have been written.
    auto dot = n.find('.');
    if (dot == std::string_view::npos) return false;
    auto a = std::from_chars(n.data(), n.data() + dot, k);
    auto b = std::from_chars(n.data() + dot + 1, n.data() + n.size(), ns);
    return a.ec == std::errc{} && b.ec == std::errc{} && b.ptr == n.data() + n.size();
}

// Reads frames until the connection ends; counts benchmark messages when `got` is set.
asio::awaitable<void> read_loop(Client& c, std::atomic<std::uint64_t>& frames, Tracker* tracker,
                                Received* got) {
    // redirect_error stores a failed read here instead of throwing, so a dropped connection ends
    // the loop as a normal case.
    boost::system::error_code ec;
    for (;;) {
        // A read appends to the buffer; without this the next frame would follow the last one and
        // the text would no longer be one message.
        c.buffer.clear();
        co_await c.ws.async_read(c.buffer, asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        // Taken before any parsing, so that parsing doesn't count as latency.
        const std::int64_t read_at = now_ns();
        frames.fetch_add(1, std::memory_order_relaxed);
        // Idle clients and senders that have finished pass null: their frames count for settle()
        // but are not parsed.
        if (!got) continue;
        // The arrival leaves out how long this client's thread was busy with other clients;
        // a socket without stamps counts the read.
        const std::int64_t stamped = c.ws.next_layer().next_layer().last_arrival_ns();
        const std::int64_t at = stamped > 0 && stamped <= read_at ? stamped : read_at;
        auto data = c.buffer.cdata();
        std::string_view text(static_cast<const char*>(data.data()), data.size());
        auto info = classify(text);
        if (info.kind != FrameInfo::Kind::Event || info.event != "message.created") continue;
        auto nonce = nonce_of(text);
        std::size_t k = 0;
        std::int64_t sent = 0;
        // Skips messages without a benchmark nonce, and an index beyond this run's messages, which
        // would write past the end of `seen`.
        if (!nonce || !parse_nonce(*nonce, k, sent) || k >= got->seen.size()) continue;
        ++got->seen[k];
        got->latency_ns.push_back(at - sent);
        // Both latencies start at the send time inside the nonce. Sent at 100, stamped at 130 and
        // read at 150, the arrival adds 30 here as read latency would add 50.
        got->read_latency_ns.push_back(read_at - sent);
        got->index.push_back(static_cast<std::uint32_t>(k));
        got->at_ns.push_back(at);
        tracker->delivered.fetch_add(1, std::memory_order_relaxed);
        auto last = tracker->last_ns.load(std::memory_order_relaxed);
        // Keeps the maximum across threads. A failed exchange loads the current value into `last`:
        // with `at` 120 and `last` 100, another thread's 130 makes the exchange fail, `last`
        // becomes 130 and the loop ends.
        while (at > last && !tracker->last_ns.compare_exchange_weak(last, at)) {
        }
    }
}

// Written by one send loop only. A refused message is an answer and the sender goes on; a
// non-empty `error` ends its sending. A time of 0 means that nothing was sent or answered.
struct SendStats {
    std::vector<std::int64_t> answer_ns;
    std::size_t refused = 0;
    std::string first_refusal;
    std::string error;
    std::int64_t first_send_ns = 0;
    std::int64_t last_answer_ns = 0;
};

// Sends this sender's share of the messages (index k = j * senders + s), each after the
// previous answer and, with a rate, not before its slot; then keeps reading until dropped.
asio::awaitable<void> send_loop(Client& c, std::size_t s, std::size_t senders, std::size_t total,
                                double rate, std::chrono::steady_clock::time_point start,
                                std::int64_t channel, SendStats& st,
                                std::atomic<std::uint64_t>& frames, WaitGroup& sent_all) {
    boost::system::error_code ec;
    auto& tcp_layer = beast::get_lowest_layer(c.ws);
    std::uint64_t id = 1;
    // Each index falls to exactly one sender without any shared counter: with 50 senders, sender 3
    // takes 3, 53, 103 and so on.
    for (std::size_t k = s; k < total && st.error.empty(); k += senders) {
        if (rate > 0) {
            // The slot follows from the index and the common start, not from the previous answer:
            // at 100 messages per second index 10 is due 100 ms after the start. A sender that
            // fell behind finds its slot already past and sends at once until it has caught up.
            c.pacer.expires_at(start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                           static_cast<double>(k) * 1e9 / rate)));
            co_await c.pacer.async_wait(asio::redirect_error(use_awaitable, ec));
            // The timer's result only goes into `ec`, so a dropped client has to be noticed here;
            // otherwise the loop would go on to send on it.
            if (c.dropped) {
                st.error = "abgebrochen";
                break;
            }
        }
        ++id;
        // This time travels in the nonce, and each receiver subtracts it; building the frame below
        // therefore counts as latency.
        const std::int64_t sent = now_ns();
        if (st.first_send_ns == 0) st.first_send_ns = sent;
        json frame = {{"id", id},
                      {"op", "message.send"},
                      {"d",
                       {{"channel_id", channel},
                        {"content", message_text(k, kContentBytes)},
                        {"nonce", std::to_string(k) + "." + std::to_string(sent)}}}};
        const std::string text = frame.dump();
        // One deadline for the write and for all reads up to the answer. Other frames arriving in
        // between don't extend it.
        tcp_layer.expires_after(std::chrono::seconds(30));
        co_await c.ws.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
        if (ec) {
            st.error = "Senden fehlgeschlagen: " + ec.message();
            break;
        }
        // The sender is in the channel too, so events can arrive before the answer. They are
        // counted and passed over until a reply with this id comes.
        for (;;) {
            c.buffer.clear();
            co_await c.ws.async_read(c.buffer, asio::redirect_error(use_awaitable, ec));
            if (ec) {
                st.error = "keine Antwort auf message.send: " + ec.message();
                // Leaves only the inner loop; the outer one then ends because st.error is no
                // longer empty.
                break;
            }
            frames.fetch_add(1, std::memory_order_relaxed);
            auto data = c.buffer.cdata();
            std::string_view got(static_cast<const char*>(data.data()), data.size());
            auto info = classify(got);
            if (info.kind != FrameInfo::Kind::Reply || !info.has_re || info.re != id) continue;
            const std::int64_t answered = now_ns();
            st.answer_ns.push_back(answered - sent);
            st.last_answer_ns = answered;
            if (!info.ok) {
                // Only the start of the first refusal is kept, as a sample for the report; the
                // others are just counted.
                if (st.refused++ == 0) st.first_refusal = std::string(got.substr(0, 300));
            }
            break;
        }
    }
    // Lifts the last message's deadline; it would otherwise end the quiet reading below after 30
    // s.
    tcp_layer.expires_never();
    // Also reached after an error, so run_fanout doesn't wait for a sender that gave up.
    sent_all.done();
    // Reading goes on, since the sender still gets the other senders' messages and an unread
    // socket would fill up on the server's side during the measurement.
    co_await read_loop(c, frames, nullptr, nullptr);
}

// ---- scenarios ----

struct Outcome {
    // May be filled although `failure` is set: run_fanout returns its figures together with a
    // sender's error.
    json figures;
    std::optional<Failure> failure;
};

Outcome fail(Failure f) {
    return Outcome{json::object(), std::move(f)};
}

// Receivers 0..N-1 and senders N..N+S-1 are distinct users in the seeded text channel.
Outcome run_fanout(const Options& o, std::size_t receivers, std::size_t senders, std::size_t total,
                   double rate, const std::string& name) {
    // Shared with the client tasks, so declared before the Bench that joins them.
    Tracker tracker;
    tracker.total = total;
    std::vector<Received> got(receivers);
    for (auto& g : got) {
        // Reserved up front, so that no vector grows while latencies are taken. An arrival costs
        // 28 bytes over the four vectors, so 1000 receivers with 1000 messages need about 28 MB,
        // plus 2 MB for `seen`.
        g.seen.assign(total, 0);
        g.latency_ns.reserve(total);
        g.read_latency_ns.reserve(total);
        g.index.reserve(total);
        g.at_ns.reserve(total);
    }
    std::vector<SendStats> stats(senders);
    WaitGroup sent_all;
    // Counted before any sender is spawned, so the wait below can't return early.
    sent_all.add(senders);
    Bench b(o, name);
    if (auto f = b.start(receivers + senders)) return fail(*f);
    const auto rss_start = b.server().rss_kib();
    std::vector<std::size_t> tokens(receivers);
    for (std::size_t i = 0; i < receivers; ++i) tokens[i] = i;
    const auto connect_start = std::chrono::steady_clock::now();
    auto start_reader = [&](std::size_t i) {
        // Counted before the spawn, so drop_all() waits for this loop too. The coroutine made in
        // the next line doesn't run until it is spawned on the client's strand.
        b.readers().add(1);
        auto loop = read_loop(b.client(i), b.frames(), &tracker, &got[i]);
        asio::co_spawn(b.client(i).ws.get_executor(), std::move(loop),
                       [&b](std::exception_ptr) { b.readers().done(); });
    };
    if (auto f = b.connect(tokens, 64, start_reader)) return fail(*f);
    std::vector<std::size_t> sender_tokens(senders);
    for (std::size_t i = 0; i < senders; ++i) sender_tokens[i] = receivers + i;
    // Senders get no reader here: send_loop reads the same connection itself, and two reads at
    // once on one stream are not allowed.
    if (auto f = b.connect(sender_tokens, 64, [](std::size_t) {})) return fail(*f);
    const double connect_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - connect_start).count();
    // Presence announcements of the arrivals drain before the clock starts.
    b.settle(std::chrono::milliseconds(300), std::chrono::seconds(60));

    // All baselines are taken after the connecting has settled, so handshakes and logins don't
    // count in the CPU figures.
    const auto cpu_start = b.server().cpu_seconds();
    const double own_cpu_start = own_cpu_seconds();
    const auto ticks_start = machine_ticks();
    const auto threads_start = b.thread_cpu_seconds();
    // A short lead gives the loops time to be spawned before the first slot is due. Without a rate
    // the senders ignore it.
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    for (std::size_t s = 0; s < senders; ++s) {
        Client& c = b.client(receivers + s);
        // A sender counts as a reader as well, because after its last message it reads until it is
        // dropped.
        b.readers().add(1);
        auto loop = send_loop(c, s, senders, total, rate, start, b.users().channel_id, stats[s],
                              b.frames(), sent_all);
        asio::co_spawn(c.ws.get_executor(), std::move(loop),
                       [&b](std::exception_ptr) { b.readers().done(); });
    }
    // One minute beyond the planned duration: 1000 messages at 100 per second allow 60 + 10 = 70
    // s.
    const auto limit = std::chrono::seconds(
        60 + (rate > 0 ? static_cast<long>(static_cast<double>(total) / rate) : 0));
    // On this return the Bench ends first and joins the tasks; only then do the statistics they
    // write to go away.
    if (!sent_all.wait(limit)) return fail(Failure{"Sender hängen"});
    // Deliveries still on their way: wait while they make progress.
    const std::uint64_t expected = static_cast<std::uint64_t>(receivers) * total;
    auto last = tracker.delivered.load();
    // Ends when everything has arrived or after 30 pauses of 100 ms in a row without a new
    // arrival, about 3 s. What is still absent then counts as missing. Without receivers nothing
    // is expected and the loop is skipped.
    for (int idle = 0; tracker.delivered.load() < expected && idle < 30;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto now = tracker.delivered.load();
        idle = now == last ? idle + 1 : 0;
        last = now;
    }
    // The samples have to be taken before finish(), which stops the server process.
    const auto cpu_end = b.server().cpu_seconds();
    const double own_cpu = own_cpu_seconds() - own_cpu_start;
    const auto ticks_end = machine_ticks();
    const auto threads_end = b.thread_cpu_seconds();
    double busiest_thread = 0;
    for (std::size_t i = 0; i < threads_end.size() && i < threads_start.size(); ++i) {
        busiest_thread = std::max(busiest_thread, threads_end[i] - threads_start[i]);
    }
    const auto rss_end = b.server().rss_kib();
    if (auto f = b.finish()) return fail(*f);

    std::vector<std::int64_t> latency, read_latency;
    latency.reserve(static_cast<std::size_t>(expected));
    read_latency.reserve(static_cast<std::size_t>(expected));
    std::uint64_t missing = 0, duplicates = 0;
    for (auto& g : got) {
        for (auto n : g.seen) {
            if (n == 0) ++missing;
            // A message that arrived three times counts as two duplicates.
            if (n > 1) duplicates += n - 1;
        }
        latency.insert(latency.end(), g.latency_ns.begin(), g.latency_ns.end());
        read_latency.insert(read_latency.end(), g.read_latency_ns.begin(), g.read_latency_ns.end());
    }
    // Where the latency arises: send -> first receiver (the send path up to the fan-out) and
    // first receiver -> each receiver (the fan-out's own spread).
    std::vector<std::int64_t> first_at(total, std::numeric_limits<std::int64_t>::max());
    std::vector<std::int64_t> sent_at(total, 0);
    for (auto& g : got) {
        for (std::size_t i = 0; i < g.index.size(); ++i) {
            auto k = g.index[i];
            if (g.at_ns[i] < first_at[k]) {
                first_at[k] = g.at_ns[i];
                // Arrival minus latency gives back the send time. Example: sent at 100 and
                // received at 130 and 145, the message has a first latency of 30 and adds 0 and 15
                // to the spread.
                sent_at[k] = g.at_ns[i] - g.latency_ns[i];
            }
        }
    }
    std::vector<std::int64_t> first_latency, spread;
    for (std::size_t k = 0; k < total; ++k) {
        // A send time of 0 marks a message no receiver got; its first_at still holds the maximum
        // and would ruin the percentiles.
        if (sent_at[k] != 0) first_latency.push_back(first_at[k] - sent_at[k]);
    }
    spread.reserve(latency.size());
    for (auto& g : got) {
        for (std::size_t i = 0; i < g.index.size(); ++i) {
            spread.push_back(g.at_ns[i] - first_at[g.index[i]]);
        }
    }
    std::vector<std::int64_t> answers;
    std::size_t refused = 0;
    std::string first_refusal, error;
    std::int64_t first = 0, last_answer = 0;
    for (auto& s : stats) {
        answers.insert(answers.end(), s.answer_ns.begin(), s.answer_ns.end());
        if (s.refused && first_refusal.empty()) first_refusal = s.first_refusal;
        refused += s.refused;
        if (!s.error.empty() && error.empty()) error = s.error;
        // The earliest send over all senders; one that never sent has 0 and is passed over.
        if (s.first_send_ns && (first == 0 || s.first_send_ns < first)) first = s.first_send_ns;
        last_answer = std::max(last_answer, s.last_answer_ns);
    }
    const double send_s = static_cast<double>(last_answer - first) / 1e9;
    // Negative when nothing was delivered, because last_ns is then 0; the tests for > 0 below turn
    // that into a rate of 0, and the window falls back to the sending time.
    const double deliver_s = static_cast<double>(tracker.last_ns.load() - first) / 1e9;
    json j = {{"receivers", receivers},
              {"senders", senders},
              {"messages", total},
              {"offered_per_sec", rate > 0 ? json(rate) : json("max")},
              {"connect_seconds", connect_s},
              {"sent_per_sec", send_s > 0 ? static_cast<double>(answers.size()) / send_s : 0},
              {"frames_delivered", tracker.delivered.load()},
              {"frames_per_sec",
               deliver_s > 0 ? static_cast<double>(tracker.delivered.load()) / deliver_s : 0},
              {"latency", to_json(percentiles(latency))},
              {"read_latency", to_json(percentiles(read_latency))},
              {"answer_latency", to_json(percentiles(answers))},
              {"first_receiver_latency", to_json(percentiles(first_latency))},
              {"fanout_spread", to_json(percentiles(spread))},
              {"missing", missing},
              {"duplicates", duplicates},
              {"refused", refused},
              {"server_rss_kib_start", rss_start ? json(*rss_start) : json()},
              {"server_rss_kib_end", rss_end ? json(*rss_end) : json()}};
    // CPU per delivered frame, the server's and the load generator's own (both over the
    // sending and delivering time), so a figure bound by the generator shows as such.
    const double frames = static_cast<double>(tracker.delivered.load());
    // Without receivers (the send run) the senders' time is the window.
    const double window_s = std::max(deliver_s, send_s);
    // Both samples are optional; without them the server's CPU keys are left out, and table()
    // prints 0 in their place. Example: 2 CPU seconds over 1000000 frames are 2 us per frame, and
    // over a window of 10 s they are 0.2 cores.
    if (cpu_start && cpu_end) {
        j["server_cpu_seconds"] = *cpu_end - *cpu_start;
        if (frames > 0) j["server_cpu_us_per_frame"] = (*cpu_end - *cpu_start) * 1e6 / frames;
        if (window_s > 0) j["server_cores_busy"] = (*cpu_end - *cpu_start) / window_s;
    }
    j["loadgen_cpu_seconds"] = own_cpu;
    if (frames > 0) j["loadgen_cpu_us_per_frame"] = own_cpu * 1e6 / frames;
    if (window_s > 0) {
        j["loadgen_cores_busy"] = own_cpu / window_s;
        // Near 1, one client thread was busy all the time: the generator bounds the figures.
        j["loadgen_busiest_thread_share"] = busiest_thread / window_s;
    }
    // A high share means the machine's cores often waited for the hypervisor: every hand-off
    // between threads then waits longer, which the figures above include.
    j["host_steal_share"] = steal_share(ticks_start, ticks_end);
    if (!first_refusal.empty()) j["first_refusal"] = first_refusal;
    if (!error.empty()) {
        // The figures are returned with the failure: print_one still prints them, while run_all
        // leaves the row out.
        j["error"] = error;
        return Outcome{j, Failure{"Sender-Fehler: " + error}};
    }
    return Outcome{j, std::nullopt};
}

// The one-transaction-per-row ceiling measured in a fresh file `db` (its folder made, the file
// removed afterwards), with the steal share of the machine's CPU time meanwhile in `steal`.
StorageRun storage_limit_in(const fs::path& db, std::int64_t rows, json& steal) {
    std::error_code ec;
    fs::create_directories(db.parent_path(), ec);
    // Sampled directly around the measurement, so that the share covers only that time.
    const auto ticks_start = machine_ticks();
    auto storage = measure_storage_limit(db, rows, kContentBytes);
    steal = steal_share(ticks_start, machine_ticks());
    // SQLite may leave its write-ahead log and shared-memory file beside the database. A missing
    // one is no error here.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix, ec);
    return storage;
}

Outcome run_send(const Options& o, std::size_t senders, std::size_t total, std::int64_t rows,
                 const std::string& name) {
    // The storage ceiling first, on the same disk, in the same run.
    json limit_steal;
    auto storage = storage_limit_in(o.work / (name + "-sqlite_limit.db"), rows, limit_steal);
    if (!storage.error.empty()) return fail(Failure{storage.error});
    // A fan-out without receivers, sending as fast as answers come, measures just the path from a
    // message to its answer.
    auto fan = run_fanout(o, 0, senders, total, 0, name);
    if (fan.failure) return fan;
    json& f = fan.figures;
    const double rate = f["sent_per_sec"].get<double>();
    // The fraction sets messages per second against rows per second: 3000 messages against 2000
    // rows give 1.5, printed as 150 %. A value above 1 means that the server does better than one
    // transaction per message.
    json j = {{"senders", senders},
              {"messages", total},
              {"sent_per_sec", rate},
              {"answer_latency", f["answer_latency"]},
              {"refused", f["refused"]},
              {"sqlite_limit_rows_per_sec", storage.figures.rows_per_sec},
              {"fraction_of_sqlite_limit",
               storage.figures.rows_per_sec > 0 ? rate / storage.figures.rows_per_sec : 0}};
    // Both sides' CPU over the run, so a rate bound by the generator shows as such.
    j["sqlite_limit_host_steal_share"] = limit_steal;
    // Copied only where present, since the server's CPU keys depend on readable samples. The
    // per-frame figures don't exist without receivers.
    for (const char* key :
         {"server_cpu_seconds", "server_cores_busy", "loadgen_cpu_seconds", "loadgen_cores_busy",
          "loadgen_busiest_thread_share", "host_steal_share"}) {
        if (f.contains(key)) j[key] = f[key];
    }
    if (f.contains("first_refusal")) j["first_refusal"] = f["first_refusal"];
    if (f.contains("error")) j["error"] = f["error"];
    return Outcome{j, std::nullopt};
}

Outcome run_idle(const Options& o, std::size_t connections, std::size_t users,
                 const std::string& name) {
    // 5000 connections give 100 users; 10 connections would give 0 and are raised to 1. The next
    // line keeps users without a connection from being seeded.
    if (users == 0) users = std::max<std::size_t>(1, connections / 50);
    users = std::min(users, connections);
    // Reckons two descriptors per connection plus a reserve of 64: 5000 connections need a limit
    // of at least 10064. Checked before the server starts, so a low limit gives a clear text
    // instead of failed connections.
    if (connections * 2 + 64 > fd_limit()) {
        return fail(Failure{"Dateideskriptor-Limit " + std::to_string(fd_limit()) +
                            " reicht nicht für " + std::to_string(connections) +
                            " Verbindungen (ulimit -n erhöhen)"});
    }
    Bench b(o, name);
    if (auto f = b.start(users)) return fail(*f);
    // The start-up has settled once its first client is served; the baseline is taken after
    // one connection came and went.
    const auto rss_fresh = b.server().rss_kib();
    std::vector<std::size_t> tokens(connections);
    // Deals the connections out evenly: with 100 users, connections 0, 100, 200 and so on belong
    // to user 0.
    for (std::size_t i = 0; i < connections; ++i) tokens[i] = i % users;
    const auto t0 = std::chrono::steady_clock::now();
    auto start_reader = [&](std::size_t i) {
        b.readers().add(1);
        auto loop = read_loop(b.client(i), b.frames(), nullptr, nullptr);
        asio::co_spawn(b.client(i).ws.get_executor(), std::move(loop),
                       [&b](std::exception_ptr) { b.readers().done(); });
    };
    if (auto f = b.connect(tokens, 128, start_reader)) return fail(*f);
    const double connect_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    b.settle(std::chrono::milliseconds(500), std::chrono::seconds(60));
    // Read while all connections are still open; after finish() there is no server left to ask.
    const auto rss_after = b.server().rss_kib();
    if (auto f = b.finish()) return fail(*f);
    json j = {{"connections", connections},
              {"users", users},
              {"connect_seconds", connect_s},
              {"server_rss_kib_before", rss_fresh ? json(*rss_fresh) : json()},
              {"server_rss_kib_after", rss_after ? json(*rss_after) : json()}};
    if (rss_fresh && rss_after) {
        // Converted to double before subtracting, so that a shrunken process gives a negative
        // figure and doesn't wrap. Example: from 20000 to 120000 KiB with 5000 connections is
        // 20480 bytes, or 20 KiB, each.
        const double per = (static_cast<double>(*rss_after) - static_cast<double>(*rss_fresh)) *
                           1024.0 / static_cast<double>(connections);
        j["bytes_per_connection"] = per;
    }
    return Outcome{j, std::nullopt};
}

// A file of `bytes` fetched over HTTPS from the server and from openssl s_server.
Outcome run_download(const Options& o, std::size_t bytes) {
    DownloadOptions d;
    d.server = o.server;
    d.work = o.work / "download";
    d.bytes = bytes;
    auto got = measure_download(d);
    // Tested before the error, because a server without a usable file route counts as skipped, not
    // failed.
    if (!got.skipped.empty()) return fail(Failure{got.skipped, true});
    if (!got.error.empty()) return fail(Failure{got.error});
    json j = {{"bytes", d.bytes},
              {"server_mib_per_sec", got.server_mib_per_sec},
              {"openssl_mib_per_sec", got.openssl_mib_per_sec},
              {"ratio",
               got.openssl_mib_per_sec > 0 ? got.server_mib_per_sec / got.openssl_mib_per_sec : 0},
              {"server_fetches_mib_per_sec", got.server_fetches},
              {"openssl_fetches_mib_per_sec", got.openssl_fetches}};
    return Outcome{j, std::nullopt};
}

// ---- report ----

std::string fmt(double v, int prec = 1) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", prec, v);
    return buf;
}

// Writes the report from the JSON alone. A section that is absent is left out, and one holding
// "skipped" prints its reason; the fan-out is either an array of rows or such an object. Figures a
// run could not take are read with a default, so the required keys are only those the scenarios
// set on success.
std::string table(const json& r) {
    std::ostringstream s;
    s << "Quendra benchmarks " << r["date"].get<std::string>() << " on " << r["cores"].get<int>()
      << " cores (loadgen threads: " << r["loadgen_threads"].get<int>() << ")\n";
    auto skipped = [&](const json& j) {
        return j.contains("skipped") ? "skipped: " + j["skipped"].get<std::string>() : "";
    };
    if (r.contains("sqlite_limit")) {
        const auto& q = r["sqlite_limit"];
        s << "sqlite_limit      " << fmt(q["rows_per_sec"].get<double>(), 0)
          << " rows/s (one transaction per " << q["content_bytes"].get<int>()
          << "-byte row; host steal " << share_text(q.value("host_steal_share", json())) << ")\n";
    }
    if (r.contains("send")) {
        const auto& d = r["send"];
        if (d.contains("skipped")) {
            s << "durable send      " << skipped(d) << "\n";
        } else {
            s << "durable send      " << fmt(d["sent_per_sec"].get<double>(), 0) << " msg/s with "
              << d["senders"].get<int>() << " senders, answer p99 "
              << fmt(d["answer_latency"]["p99_ms"].get<double>(), 2) << " ms, "
              << fmt(100 * d["fraction_of_sqlite_limit"].get<double>(), 1)
              << " % of sqlite_limit (target >= 150 %, p99 < 50 ms)\n";
            s << "                  cores busy: server "
              << fmt(d.value("server_cores_busy", 0.0), 2) << ", loadgen "
              << fmt(d.value("loadgen_cores_busy", 0.0), 2) << " (busiest loadgen thread "
              << fmt(100 * d.value("loadgen_busiest_thread_share", 0.0), 0) << " %)\n";
            s << "                  host steal " << share_text(d.value("host_steal_share", json()))
              << " (its own sqlite_limit "
              << share_text(d.value("sqlite_limit_host_steal_share", json())) << ")\n";
        }
    }
    if (r.contains("fanout")) {
        const auto& fan = r["fanout"];
        if (fan.is_object() && fan.contains("skipped")) {
            s << "fan-out           " << skipped(fan) << "\n";
        } else {
            s << "fan-out  recv  send  offered  sent/s  frames/s     p50     p99   p99.9     max  "
                 "missing dup  server-us/frame  loadgen-us/frame  busiest-loadgen-thread\n";
            for (const auto& f : fan) {
                const auto& l = f["latency"];
                char line[256];
                std::snprintf(line, sizeof line,
                              "        %5d %5d %8s %7.0f %9.0f %7.2f %7.2f %7.2f %7.2f %8llu "
                              "%3llu %16.2f %17.2f %21.0f%%\n",
                              f["receivers"].get<int>(), f["senders"].get<int>(),
                              f["offered_per_sec"].is_string()
                                  ? "max"
                                  : fmt(f["offered_per_sec"].get<double>(), 0).c_str(),
                              f["sent_per_sec"].get<double>(), f["frames_per_sec"].get<double>(),
                              l["p50_ms"].get<double>(), l["p99_ms"].get<double>(),
                              l["p999_ms"].get<double>(), l["max_ms"].get<double>(),
                              f["missing"].get<unsigned long long>(),
                              f["duplicates"].get<unsigned long long>(),
                              f.value("server_cpu_us_per_frame", 0.0),
                              f.value("loadgen_cpu_us_per_frame", 0.0),
                              100 * f.value("loadgen_busiest_thread_share", 0.0));
                s << line;
                if (f.contains("first_receiver_latency") && f.contains("fanout_spread")) {
                    const auto& a = f["first_receiver_latency"];
                    const auto& b = f["fanout_spread"];
                    std::snprintf(line, sizeof line,
                                  "              send->first receiver p50 %.2f p99 %.2f ms; "
                                  "first->each receiver p50 %.2f p99 %.2f ms\n",
                                  a["p50_ms"].get<double>(), a["p99_ms"].get<double>(),
                                  b["p50_ms"].get<double>(), b["p99_ms"].get<double>());
                    s << line;
                }
                s << "              host steal " << share_text(f.value("host_steal_share", json()))
                  << " of the machine's CPU time\n";
                if (f.contains("read_latency")) {
                    const auto& r = f["read_latency"];
                    std::snprintf(line, sizeof line,
                                  "              send->read by the receiving client p50 %.2f "
                                  "p99 %.2f ms\n",
                                  r["p50_ms"].get<double>(), r["p99_ms"].get<double>());
                    s << line;
                }
            }
            s << "         (latency send->receive in ms, received when the receiving client's "
                 "kernel got the frame, before its thread read it; target p99 <= 10 ms and "
                 "<= 10 us of server CPU per frame at 1000 receivers, 100 msg/s; a loadgen "
                 "thread near 100 % busy bounds the row)\n";
        }
    }
    if (r.contains("idle")) {
        const auto& i = r["idle"];
        if (i.contains("skipped")) {
            s << "idle connections  " << skipped(i) << "\n";
        } else if (i.contains("bytes_per_connection")) {
            s << "idle connections  " << i["connections"].get<int>()
              << " conns: " << fmt(i["bytes_per_connection"].get<double>() / 1024.0, 1)
              << " KiB RSS each (server " << i["server_rss_kib_before"].get<long>() << " -> "
              << i["server_rss_kib_after"].get<long>() << " KiB; target <= 24 KiB)\n";
        }
    }
    if (r.contains("download")) {
        const auto& d = r["download"];
        if (d.contains("skipped")) {
            s << "download          " << skipped(d) << "\n";
        } else {
            s << "download          " << fmt(d["server_mib_per_sec"].get<double>(), 0)
              << " MiB/s vs openssl s_server " << fmt(d["openssl_mib_per_sec"].get<double>(), 0)
              << " MiB/s (medians of five fetches each): " << fmt(100 * d["ratio"].get<double>(), 1)
              << " % (target >= 90 % on every run)\n";
        }
    }
    return s.str();
}

// run_all calls it once and takes the date from the report afterwards, so the files of a run that
// passes midnight still share one name.
std::string today() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Used for failed runs too: the table then shows their reason as skipped, and only the exit status
// tells the two apart.
json skipped_json(const Failure& f) {
    return {{"skipped", f.text}};
}

// Every figure; returns the exit status.
int run_all(const Options& o) {
    json r = {{"date", today()},
              {"cores", std::thread::hardware_concurrency()},
              {"loadgen_threads", o.threads},
              {"limits", limits_json(BenchLimits{})}};
    const bool tiny = o.tiny;
    bool no_endpoint = false;
    int status = 0;
    // Reports a problem and sorts it: a skip sets no_endpoint, which spares the later WebSocket
    // scenarios, and anything else makes the exit status 1. The run goes on in both cases.
    auto note = [&](const char* what, const Failure& f) {
        std::fprintf(stderr, "loadgen: %s %s: %s\n", what,
                     f.skip ? "übersprungen" : "fehlgeschlagen", f.text.c_str());
        if (f.skip) {
            no_endpoint = true;
        } else {
            status = 1;
        }
    };

    // Storage ceiling and durable send rate (the send run measures its own ceiling too).
    {
        const std::int64_t rows = tiny ? 200 : 20000;
        json steal;
        auto storage = storage_limit_in(o.work / "sqlite_limit.db", rows, steal);
        if (!storage.error.empty()) {
            note("sqlite_limit", Failure{storage.error});
        } else {
            r["sqlite_limit"] = {{"rows", storage.figures.rows},
                                 {"content_bytes", storage.figures.content_bytes},
                                 {"seconds", storage.figures.seconds},
                                 {"rows_per_sec", storage.figures.rows_per_sec},
                                 {"host_steal_share", steal}};
        }
    }
    {
        // Runs first of the server scenarios, so it also finds out whether there is a WebSocket
        // endpoint at all.
        auto send = run_send(o, tiny ? 2 : 50, tiny ? 20 : 10000, tiny ? 200 : 20000, "send");
        if (send.failure) {
            note("durable send", *send.failure);
            r["send"] = skipped_json(*send.failure);
        } else {
            r["send"] = send.figures;
        }
    }
    // Fan-out: latency against receivers at 100 msg/s offered, then as fast as answered.
    if (!no_endpoint) {
        json fan = json::array();
        const std::vector<std::size_t> sizes =
            tiny ? std::vector<std::size_t>{1, 3} : std::vector<std::size_t>{1, 10, 100, 1000};
        for (auto n : sizes) {
            auto f = run_fanout(o, n, tiny ? 2 : 50, tiny ? 10 : 1000, tiny ? 200 : 100,
                                "fanout-" + std::to_string(n));
            if (f.failure) {
                note("fan-out", *f.failure);
                // Larger sizes are not tried after a failure; the rows made so far stay in the
                // report.
                break;
            }
            fan.push_back(f.figures);
        }
        // The unthrottled run is only made when nothing before it failed, the storage measurement
        // and the send run included.
        if (status == 0 && !no_endpoint) {
            auto f =
                run_fanout(o, tiny ? 3 : 1000, tiny ? 2 : 50, tiny ? 10 : 2000, 0, "fanout-max");
            if (f.failure) {
                note("fan-out", *f.failure);
            } else {
                fan.push_back(f.figures);
            }
        }
        r["fanout"] = fan;
    } else {
        r["fanout"] = {{"skipped", "kein WebSocket-Endpunkt"}};
    }
    if (!no_endpoint) {
        auto idle = run_idle(o, tiny ? 10 : 5000, 0, "idle");
        if (idle.failure) {
            note("idle", *idle.failure);
            r["idle"] = skipped_json(*idle.failure);
        } else {
            r["idle"] = idle.figures;
        }
    } else {
        r["idle"] = {{"skipped", "kein WebSocket-Endpunkt"}};
    }
    {
        auto got = run_download(o, tiny ? (1u << 20) : (100u << 20));
        if (got.failure) {
            // A skipped download doesn't go through note(): that would set no_endpoint and could
            // turn a complete tiny run into kSkipped.
            if (got.failure->skip) {
                std::fprintf(stderr, "loadgen: download übersprungen: %s\n",
                             got.failure->text.c_str());
            } else {
                note("download", *got.failure);
            }
            r["download"] = skipped_json(*got.failure);
        } else {
            r["download"] = got.figures;
        }
    }
    // The fan-out runs must lose nothing.
    if (r["fanout"].is_array()) {
        // Applies to the unthrottled row as well. One lost, doubled or refused message is enough
        // to fail the whole run, whatever the latencies are.
        for (const auto& f : r["fanout"]) {
            if (f["missing"].get<std::uint64_t>() || f["duplicates"].get<std::uint64_t>() ||
                f["refused"].get<std::uint64_t>() || f.contains("error")) {
                std::fprintf(stderr,
                             "loadgen: fan-out mit %d Empfängern: Nachrichten fehlen, "
                             "doppelt oder abgelehnt\n",
                             f["receivers"].get<int>());
                status = 1;
            }
        }
    }
    const std::string text = table(r);
    std::fputs(text.c_str(), stdout);
    if (!o.out.empty()) {
        std::error_code ec;
        fs::create_directories(o.out, ec);
        // The files are named by day, so a second run on the same day into the same folder
        // replaces them.
        const std::string stem = (o.out / r["date"].get<std::string>()).string();
        std::ofstream(stem + ".json") << r.dump(2) << "\n";
        std::ofstream(stem + ".txt") << text;
        std::ofstream dat(stem + "-latency.dat");
        dat << "# receivers p50_ms p99_ms p999_ms max_ms (offered 100 msg/s)\n";
        if (r["fanout"].is_array()) {
            for (const auto& f : r["fanout"]) {
                // The unthrottled row has no offered rate and would not fit a curve of latency
                // against receivers.
                if (f["offered_per_sec"].is_string()) continue;
                const auto& l = f["latency"];
                dat << f["receivers"].get<int>() << " " << l["p50_ms"].get<double>() << " "
                    << l["p99_ms"].get<double>() << " " << l["p999_ms"].get<double>() << " "
                    << l["max_ms"].get<double>() << "\n";
            }
        }
        std::printf("results: %s.json, %s.txt, %s-latency.dat\n", stem.c_str(), stem.c_str(),
                    stem.c_str());
    }
    // Only a tiny run reports kSkipped, and a real failure takes precedence. A full run without
    // the endpoint ends with 0.
    if (status == 0 && no_endpoint && tiny) return kSkipped;
    return status;
}

int print_one(const Outcome& out, const char* what) {
    if (out.failure) {
        // fail() gives an empty object, so figures appear here only when a run got as far as
        // measuring. They go to standard output and the reason to standard error.
        if (!out.figures.empty()) std::printf("%s\n", out.figures.dump(2).c_str());
        std::fprintf(stderr, "loadgen %s: %s\n", what, out.failure->text.c_str());
        return out.failure->skip ? kSkipped : 1;
    }
    std::printf("%s\n", out.figures.dump(2).c_str());
    return 0;
}

// Ends the program with 2, which keeps wrong arguments apart from a failed run (1) and a skipped
// one (77).
[[noreturn]] void usage(const char* problem) {
    std::fprintf(
        stderr,
        "%s\nAufruf: loadgen fanout|send|idle|download|all [--receivers N] [--senders S] "
        "[--messages M] [--rate R] [--connections K] [--users U] [--mib N] [--tiny] [--out ORDNER] "
        "[--server PFAD] [--threads T] [--work ORDNER] [--keep]\n",
        problem);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    if (argc < 2) usage("Kein Szenario angegeben");
    o.scenario = argv[1];
    if (o.scenario != "fanout" && o.scenario != "send" && o.scenario != "idle" &&
        o.scenario != "download" && o.scenario != "all") {
        usage(("Unbekanntes Szenario " + o.scenario).c_str());
    }
    for (int i = 2; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage((std::string(a) + " braucht einen Wert").c_str());
            // Moves the loop's own index on, so the value isn't taken for an option in the next
            // round.
            return argv[++i];
        };
        auto count = [&]() -> std::size_t {
            std::string v = value();
            std::size_t n = 0;
            auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), n);
            // The whole text has to be an unsigned number: "12x", "-1" and an empty value are
            // refused. --rate goes through here too, so it takes whole numbers only.
            if (e != std::errc{} || p != v.data() + v.size()) {
                usage((std::string(a) + ": keine Zahl: " + v).c_str());
            }
            return n;
        };
        if (a == "--receivers") {
            o.receivers = count();
        } else if (a == "--senders") {
            o.senders = count();
        } else if (a == "--messages") {
            o.messages = count();
        } else if (a == "--rate") {
            o.rate = static_cast<double>(count());
        } else if (a == "--connections") {
            o.connections = count();
        } else if (a == "--users") {
            o.users = count();
        } else if (a == "--mib") {
            o.mib = count();
        } else if (a == "--threads") {
            o.threads = static_cast<int>(count());
        } else if (a == "--server") {
            o.server = value();
        } else if (a == "--work") {
            o.work = value();
        } else if (a == "--out") {
            o.out = value();
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--tiny") {
            o.tiny = true;
        } else {
            usage(("Unbekannte Option " + std::string(a)).c_str());
        }
    }
    // Checked after all options are read. A Bench deals its clients out modulo the number of
    // loops, so zero threads would divide by zero.
    if (o.threads < 1 || o.threads > 256) usage("--threads: 1 bis 256");
    if (o.senders < 1) usage("--senders: mindestens 1");
    std::error_code ec;
    o.server = fs::absolute(o.server, ec);
    // A wrong path ends here with a usage error, before any work folder is made.
    if (!fs::exists(o.server, ec)) usage(("Server nicht gefunden: " + o.server.string()).c_str());
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    raise_fd_limit();
    // Holds only a folder made here. One given with --work is never removed by main.
    fs::path made;
    if (o.work.empty()) {
        // mkdtemp replaces the X characters in place, which is why it gets the string's own
        // buffer; afterwards the string holds the real path.
        std::string tmpl = (fs::temp_directory_path() / "quendra-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        o.work = made = tmpl;
    }
    int status = 0;
    if (o.scenario == "all") {
        status = run_all(o);
    } else if (o.scenario == "fanout") {
        status = print_one(
            run_fanout(o, o.receivers, o.senders, o.messages ? o.messages : 1000, o.rate, "fanout"),
            "fanout");
    } else if (o.scenario == "send") {
        status = print_one(run_send(o, o.senders, o.messages ? o.messages : 10000, 20000, "send"),
                           "send");
    } else if (o.scenario == "download") {
        // The shift turns MiB into bytes: 100 becomes 104857600.
        status = print_one(run_download(o, o.mib << 20), "download");
    } else {
        // parse() admits only five names, so this branch is "idle".
        status = print_one(run_idle(o, o.connections, o.users, "idle"), "idle");
    }
    if (!made.empty() && !o.keep) {
        std::error_code ec;
        fs::remove_all(made, ec);
    }
    return status;
}
