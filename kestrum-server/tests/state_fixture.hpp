// The in-process state fixture: a ServerState over the seeded database file of a temp folder,
// driven on the test's own io_context. Clients are registered in the hub as a session registers
// them (the test reads their outboxes); an operation handler runs with a request as it arrives
// from a client; the session's opening and closing steps run by hand; voice grace periods wait
// on a hand-moved clock.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/hello.hpp"
#include "api/ops/ops_chat.hpp"
#include "api/router.hpp"
#include "core/json_in.hpp"
#include "hub/hub.hpp"
#include "hub/voice.hpp"
#include "server.hpp"
#include "store_fixture.hpp"

namespace kestrum::testing {

// Sleeps that end only when the test moves the virtual time past them.
class ManualSleep {
  public:
    explicit ManualSleep(boost::asio::io_context& io) : io_(io) {}

    VoiceSleep function() {
        return [this](std::chrono::milliseconds d) { return wait(this, d); };
    }
    // Moves the virtual time on and runs every task whose sleep has ended.
    void advance(std::chrono::milliseconds d) {
        now_ += d.count();
        for (auto& p : pending_) {
            if (!p->done && p->due <= now_) {
                p->done = true;
                p->passed = true;
                p->timer.cancel();
            }
        }
        drain();
    }
    // Ends every pending sleep as cancelled.
    void cancel_all() {
        for (auto& p : pending_) {
            if (!p->done) {
                p->done = true;
                p->timer.cancel();
            }
        }
        drain();
    }
    std::size_t waiting() const {
        std::size_t n = 0;
        for (const auto& p : pending_) n += p->done ? 0 : 1;
        return n;
    }

  private:
    struct Pending {
        explicit Pending(boost::asio::io_context& io)
            : timer(io, boost::asio::steady_timer::time_point::max()) {}
        boost::asio::steady_timer timer;
        std::int64_t due = 0;
        bool done = false;
        bool passed = false;
    };
    static boost::asio::awaitable<bool> wait(ManualSleep* self, std::chrono::milliseconds d) {
        auto p = std::make_shared<Pending>(self->io_);
        p->due = self->now_ + d.count();
        self->pending_.push_back(p);
        co_await p->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return p->passed;
    }
    void drain() {
        io_.restart();
        io_.poll();
    }

    boost::asio::io_context& io_;
    std::int64_t now_ = 0;
    std::vector<std::shared_ptr<Pending>> pending_;
};

// A seat as voice.join makes it: every switch off.
inline VoiceState make_seat(std::int64_t user, std::int64_t channel, std::int64_t joined_at,
                            std::uint64_t conn) {
    VoiceState s;
    s.user_id = user;
    s.channel_id = channel;
    s.joined_at = joined_at;
    s.conn = conn;
    return s;
}

struct IoBase {
    boost::asio::io_context io;
};

class TestState : public IoBase, public ChatDb {
  public:
    explicit TestState(config::Config cfg = {}, std::optional<std::string> fingerprint = {})
        : state(std::make_shared<ServerState>(
              std::move(cfg), dir.path(), db,
              kestrum::Runtime{io.get_executor(), pool.get_executor()}, ServerSettings{},
              AccessCache{}, std::string(64, 'a'), std::move(fingerprint),
              RestartSignal::create())),
          sleeper(io) {
        state->voice->sleep = sleeper.function();
        // No media start here: the state reports the services the configuration asks for.
        const auto& m = state->config.media;
        state->media_status = {m.stun_enabled || m.turn_enabled, m.turn_enabled, m.turn_enabled};
    }
    ~TestState() {
        sleeper.cancel_all();
        state.reset();
    }

    void reload() {
        auto gen = state->access.next_generation();
        state->access.install(load_cache(), gen);
    }
    UserRecord user(std::int64_t id) {
        auto r = with([&](db::Sql& c) { return store::load_user(c, id); });
        if (!r || !*r) std::abort();
        return **r;
    }

    // Runs a coroutine on the test's io_context until it is done (at most 5 s).
    template <class T>
    T run(boost::asio::awaitable<T> a) {
        auto fut = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
        io.restart();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > until) std::abort();
            io.run_one_for(std::chrono::milliseconds(50));
        }
        return fut.get();
    }

    // One registered connection: the session's context for handlers, and its outbox.
    struct Client {
        ws::Connection conn;
        std::int64_t user_id = 0;
        std::uint64_t conn_id = 0;
        bool first = false;
        hub::OutboxReceiver rx;
        std::shared_ptr<hub::KickSignal> kick;
        Result<nlohmann::json> hello = nlohmann::json();

        // Every queued text frame as sent, oldest first.
        std::vector<std::string> texts() {
            std::vector<std::string> out;
            while (auto item = rx.try_receive()) {
                if (auto* t = std::get_if<hub::Text>(&*item)) out.push_back(*t->frame);
            }
            return out;
        }
        // Every queued text frame, parsed, oldest first.
        std::vector<nlohmann::json> frames() {
            std::vector<nlohmann::json> out;
            for (const auto& t : texts()) out.push_back(nlohmann::json::parse(t));
            return out;
        }
        // Only the events with this name.
        std::vector<nlohmann::json> events(std::string_view name) {
            std::vector<nlohmann::json> out;
            for (auto& f : frames()) {
                if (f.contains("ev") && f["ev"] == name) out.push_back(f["d"]);
            }
            return out;
        }
    };

    // A connection of the user as authentication leaves it ("online", no hello), for the
    // operation handlers.
    std::unique_ptr<Client> connect(std::int64_t user) {
        // The session takes the name from the user's row; audit lines name it.
        auto name = state->db.with_connection([user](db::Sql& sql) -> Result<std::string> {
            auto row = TRY(sql.query_row("SELECT username FROM users WHERE id=?1", user));
            if (!row) return std::string();
            return TRY(row->text(0));
        });
        return registered(user, name.value_or(""), "online");
    }

    // The session's opening: register with the stored presence, build the hello, then
    // announce the presence when this is the user's first connection.
    std::unique_ptr<Client> open(std::int64_t user_id) { return open(user(user_id)); }
    std::unique_ptr<Client> open(const UserRecord& record) {
        auto c = registered(record.id, record.username, record.presence);
        c->hello = run(hello::build_hello(*state, record, c->conn_id));
        if (c->hello && c->first) hello::on_first_connection(*state, record.id);
        return c;
    }
    // The session's end: unregister, detach the voice seat, announce the last disconnect.
    void close(Client& c) {
        auto u = hub::unregister_conn(state->hub, c.conn_id);
        if (!u.found) return;
        hello::detach_voice_seat(*state, u.user_id, c.conn_id);
        if (u.last) hello::on_last_disconnect(*state, u.user_id);
        io.restart();
        io.poll();  // lets a release task start its wait
    }

    // Runs the handler with `d` in its text form, as it arrives from a client; the io_context
    // runs until idle, so every frame the handler sent is in the outboxes.
    Result<nlohmann::json> run(Client& c, router::Handler h, const nlohmann::json& d) {
        return run_text(c, h, d.dump());
    }
    // The same with d's text exactly as a client wrote it; the handler sees that text as the
    // session lends it.
    Result<nlohmann::json> run_text(Client& c, router::Handler h, const std::string& d_text) {
        auto wire = json_in::parse(d_text);
        EXPECT_TRUE(wire.has_value()) << d_text;
        c.conn.d_text = d_text;
        auto fut = boost::asio::co_spawn(io, h(c.conn, std::move(*wire)), boost::asio::use_future);
        io.restart();
        io.run();
        c.conn.d_text = {};
        return fut.get();
    }
    Result<nlohmann::json> send(Client& c, nlohmann::json d) {
        return run(c, &ops_chat::send_message, std::move(d));
    }
    Result<nlohmann::json> history(Client& c, nlohmann::json d) {
        return run(c, &ops_chat::message_history, std::move(d));
    }
    std::string count(const std::string& table) { return shell("SELECT count(*) FROM " + table); }

    std::shared_ptr<ServerState> state;
    ManualSleep sleeper;

  private:
    std::unique_ptr<Client> registered(std::int64_t user, const std::string& name,
                                       const std::string& presence) {
        auto c = std::make_unique<Client>();
        auto box = hub::make_outbox(io.get_executor());
        c->kick = std::make_shared<hub::KickSignal>(io.get_executor());
        auto r = hub::register_conn(state->hub, user, boost::asio::ip::make_address("127.0.0.1"),
                                    {}, std::move(box.sender), c->kick, presence);
        c->rx = std::move(box.receiver);
        c->user_id = user;
        c->conn_id = r.conn_id;
        c->first = r.first;
        c->conn.state = state;
        c->conn.user_id = user;
        c->conn.username = name;
        c->conn.conn_id = r.conn_id;
        c->conn.message_bucket = ratelimit::TokenBucket::full(5, 1000);
        return c;
    }
};

// The members the operation tests start from: anna, bernd and carla; leser, whose role may
// only read; mod, a moderator; pause, a member in a timeout until 5 000 000; and a conversation
// of anna and bernd. The clock stands at 1 000 000. The test adds its own rows, then loads the
// access cache (`t.reload()`) and connects its clients.
struct Members {
    TestState t;
    ClockGuard clock{1'000'000};
    std::int64_t reader_role = t.add_reader_role();
    std::int64_t a = t.add_user("anna");
    std::int64_t b = t.add_user("bernd");
    std::int64_t c = t.add_user("carla");
    std::int64_t reader = t.add_user("leser", reader_role);
    std::int64_t mod = t.add_user("mod", kModeratorRole);
    std::int64_t paused = t.add_user("pause");
    std::int64_t dm = t.add_dm(a, b);

    Members() {
        t.exec("UPDATE users SET timeout_until=5000000 WHERE id=" + std::to_string(paused));
    }
    void block(std::int64_t from, std::int64_t to) {
        t.exec("INSERT INTO relationships (user_id, target_id, kind) VALUES (" +
               std::to_string(from) + ", " + std::to_string(to) + ", 'blocked')");
    }
};

// The ids of a {"messages": [...]} answer in answer order.
inline std::vector<std::int64_t> ids_of(const nlohmann::json& answer) {
    std::vector<std::int64_t> out;
    for (const auto& m : answer.at("messages")) out.push_back(m.at("id").get<std::int64_t>());
    return out;
}

inline ApiError err(ErrorKind k, const std::string& m) {
    return error::make(k, m);
}

inline std::string rep(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace kestrum::testing
