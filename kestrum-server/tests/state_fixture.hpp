// A server state over a seeded database for tests of the session's building blocks: clients
// registered in the hub as the session registers them (the test reads their outboxes), the
// session's opening and closing steps, and a hand-driven timer for grace periods.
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
#include <string>
#include <vector>

#include "api/hello.hpp"
#include "chat_fixture.hpp"
#include "hub/hub.hpp"
#include "hub/voice.hpp"
#include "server.hpp"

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

struct StateDb : IoBase, ChatDb {
    explicit StateDb(config::Config cfg = {})
        : state(std::make_shared<ServerState>(
              std::move(cfg), dir.path(), db,
              kestrum::Runtime{io.get_executor(), pool.get_executor()}, ServerSettings{},
              AccessCache{}, std::string(64, 'a'), std::nullopt, RestartSignal::create())),
          sleeper(io) {
        state->voice->sleep = sleeper.function();
    }
    ~StateDb() {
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

    struct Client {
        std::int64_t user_id = 0;
        std::uint64_t conn_id = 0;
        bool first = false;
        hub::OutboxReceiver rx;
        std::shared_ptr<hub::KickSignal> kick;
        Result<nlohmann::json> hello = nlohmann::json();

        // Every queued text frame, parsed, oldest first.
        std::vector<nlohmann::json> frames() {
            std::vector<nlohmann::json> out;
            while (auto item = rx.try_receive()) {
                if (auto* t = std::get_if<hub::Text>(&*item)) {
                    out.push_back(nlohmann::json::parse(*t->frame));
                }
            }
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

    // The session's opening: register with the stored presence, build the hello, then
    // announce the presence when this is the user's first connection.
    std::unique_ptr<Client> open(std::int64_t user_id) { return open(user(user_id)); }
    std::unique_ptr<Client> open(const UserRecord& record) {
        const std::int64_t user_id = record.id;
        auto c = std::make_unique<Client>();
        auto box = hub::make_outbox(io.get_executor());
        c->kick = std::make_shared<hub::KickSignal>(io.get_executor());
        auto r = hub::register_conn(state->hub, user_id, boost::asio::ip::make_address("127.0.0.1"),
                                    {}, std::move(box.sender), c->kick, record.presence);
        c->user_id = user_id;
        c->conn_id = r.conn_id;
        c->first = r.first;
        c->rx = std::move(box.receiver);
        c->hello = run(hello::build_hello(*state, record, r.conn_id));
        if (c->hello && r.first) hello::on_first_connection(*state, user_id);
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

    std::shared_ptr<ServerState> state;
    ManualSleep sleeper;
};

}  // namespace kestrum::testing
