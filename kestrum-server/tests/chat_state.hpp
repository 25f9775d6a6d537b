// A server state over a seeded database with connected users whose outboxes the tests read,
// and a runner that calls an operation handler with a request as it arrives from a client.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/ops/ops_chat.hpp"
#include "api/router.hpp"
#include "chat_fixture.hpp"
#include "core/json_in.hpp"
#include "hub/hub.hpp"
#include "server.hpp"

namespace kestrum::testing {

namespace asio = boost::asio;
using json = nlohmann::json;

// A server state over a seeded database, with connected users whose outboxes the test reads.
struct IoBase {
    asio::io_context io;
};

struct Chat : IoBase, ChatDb {
    explicit Chat(config::Config cfg = {}, std::optional<std::string> fingerprint = {})
        : state(std::make_shared<ServerState>(std::move(cfg), dir.path(), db,
                                              Runtime{io.get_executor(), pool.get_executor()},
                                              ServerSettings{}, AccessCache{}, "turn",
                                              std::move(fingerprint), RestartSignal::create())) {}

    void reload() {
        auto gen = state->access.next_generation();
        state->access.install(load_cache(), gen);
    }

    struct Client {
        ws::Connection conn;
        hub::OutboxReceiver rx;
        std::shared_ptr<hub::KickSignal> kick;

        std::vector<std::string> texts() {
            std::vector<std::string> out;
            while (auto item = rx.try_receive()) {
                if (auto* t = std::get_if<hub::Text>(&*item)) out.push_back(*t->frame);
            }
            return out;
        }
    };
    std::unique_ptr<Client> connect(std::int64_t user) {
        auto c = std::make_unique<Client>();
        auto box = hub::make_outbox(io.get_executor());
        c->kick = std::make_shared<hub::KickSignal>(io.get_executor());
        auto r = hub::register_conn(state->hub, user, asio::ip::make_address("127.0.0.1"), {},
                                    std::move(box.sender), c->kick, "online");
        c->rx = std::move(box.receiver);
        c->conn.state = state;
        c->conn.user_id = user;
        // The session takes the name from the user's row; audit lines name it.
        auto name = state->db.with_connection([user](db::Sql& sql) -> Result<std::string> {
            auto row = TRY(sql.query_row("SELECT username FROM users WHERE id=?1", user));
            if (!row) return std::string();
            return TRY(row->text(0));
        });
        c->conn.username = name.value_or("");
        c->conn.conn_id = r.conn_id;
        c->conn.message_bucket = ratelimit::TokenBucket::full(5, 1000);
        return c;
    }

    // d goes through its text form, as it arrives from a client.
    Result<json> run(Client& c, router::Handler h, const json& d) {
        auto wire = json_in::parse(d.dump());
        EXPECT_TRUE(wire.has_value());
        auto fut = asio::co_spawn(io, h(c.conn, std::move(*wire)), asio::use_future);
        io.restart();
        io.run();
        return fut.get();
    }
    Result<json> send(Client& c, json d) { return run(c, &ops_chat::send_message, std::move(d)); }
    Result<json> history(Client& c, json d) {
        return run(c, &ops_chat::message_history, std::move(d));
    }
    std::string count(const std::string& table) { return shell("SELECT count(*) FROM " + table); }

    std::shared_ptr<ServerState> state;
};

inline ApiError err(ErrorKind k, const std::string& m) {
    return error::make(k, m);
}

inline std::string rep(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace kestrum::testing
