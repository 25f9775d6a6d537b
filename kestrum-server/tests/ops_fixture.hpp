// A server state over a seeded database for operation handler tests: connected users whose
// outboxes the test reads, the access cache reloaded from the file, and handlers run to
// completion on the test's own io_context (tasks they spawn included).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>
#include <vector>

#include "chat_fixture.hpp"
#include "hub.hpp"
#include "json_in.hpp"
#include "lib.hpp"
#include "router.hpp"

namespace kestrum::testing {

struct IoBase {
    boost::asio::io_context io;
};

struct OpsFixture : IoBase, ChatDb {
    explicit OpsFixture(config::Config cfg = {}, std::optional<std::string> fingerprint = {})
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
        auto r = hub::register_conn(state->hub, user, boost::asio::ip::make_address("127.0.0.1"),
                                    {}, std::move(box.sender), c->kick, "online");
        c->rx = std::move(box.receiver);
        c->conn.state = state;
        c->conn.user_id = user;
        c->conn.conn_id = r.conn_id;
        c->conn.message_bucket = ratelimit::TokenBucket::full(5, 1000);
        return c;
    }

    // d goes through its text form, as it arrives from a client. Runs the io_context until
    // nothing is left, so tasks the handler spawned have finished too.
    Result<nlohmann::json> run(Client& c, ws::Handler h, const nlohmann::json& d) {
        auto wire = json_in::parse(d.dump());
        EXPECT_TRUE(wire.has_value());
        auto fut = boost::asio::co_spawn(io, h(c.conn, std::move(*wire)), boost::asio::use_future);
        io.restart();
        io.run();
        return fut.get();
    }
    std::string count(const std::string& table) { return shell("SELECT count(*) FROM " + table); }

    std::shared_ptr<ServerState> state;
};

}  // namespace kestrum::testing
