// A real server started in a temp folder on 127.0.0.1 (plain HTTP, no media) for the file
// route tests, with users, sessions and channels written straight into its database, and a
// curl helper.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/config.hpp"
#include "net_helpers.hpp"
#include "server.hpp"
#include "storage/auth.hpp"
#include "storage/db.hpp"
#include "test_util.hpp"

namespace kestrum::testing {

// Nothing in this fixture creates these roles or the channel, so the ids must match the rows that
// a newly started server has in its database.
inline constexpr std::int64_t kAdminRoleId = 1;
inline constexpr std::int64_t kMemberRoleId = 3;
inline constexpr std::int64_t kGuestRoleId = 4;
inline constexpr std::int64_t kGeneral = 1;

// A port that was free a moment ago (the configuration refuses port 0).
inline std::uint16_t free_port() {
    // Port 0 lets the system choose. The acceptor closes on return, so another process can take
    // the number before the server binds it; the constructor's retry covers that.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(
        ioc, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(0)});
    return a.local_endpoint().port();
}

// What one curl call gave: status, header block and body.
struct CurlResult {
    // Stays 0 without a response, because curl then prints 000.
    int status = 0;
    std::string headers;
    std::string body;
};

// Owns one running server per object. The setup helpers abort the process on failure instead of
// reporting it, since they have no usable value to return.
class FileServer {
  public:
    FileServer() : pool_(2) {
        auto cfg = config::default_config();
        cfg.bind = "127.0.0.1";
        cfg.tls.enabled = false;
        cfg.media.stun_enabled = false;
        cfg.media.turn_enabled = false;
        // Each attempt takes a new port. Only a failed bind leads to another round; any other
        // start error is recorded and ends the loop.
        for (int attempt = 0; attempt < 5; ++attempt) {
            cfg.port = free_port();
            auto started =
                rt_.await(start_server(cfg, dir_.path() / "data",
                                       kestrum::Runtime{rt_.executor(), pool_.get_executor()}),
                          std::chrono::seconds(20));
            if (started) {
                running_ = std::move(*started);
                break;
            }
            if (started.error().kind != StartError::Kind::Bind) {
                ADD_FAILURE() << started.error().text;
                break;
            }
        }
        // Reached without a state after five failed binds or another start error. The accessors
        // dereference the state, so the test cannot go on.
        if (!running_.state) std::abort();
    }
    ~FileServer() {
        // The shutdown is awaited while the runtime and the pool still exist; only then is the
        // pool joined, which waits for its remaining work.
        rt_.await(kestrum::shutdown(std::move(running_)), std::chrono::seconds(20));
        pool_.join();
    }

    ServerState& state() { return *running_.state; }
    std::shared_ptr<ServerState> shared_state() { return running_.state; }
    Runtime& runtime() { return rt_; }
    std::filesystem::path data() const { return dir_.path() / "data"; }
    std::filesystem::path uploads() const { return data() / "uploads"; }
    std::filesystem::path avatars() const { return uploads() / "avatars"; }
    const TempDir& dir() const { return dir_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(running_.local_addr.port()) + path;
    }

    // Runs `f(Sql&)` on the server's connection.
    template <class F>
    auto with(F&& f) {
        // Writes made here bypass the server's own operations, so changes to users or roles need
        // reload() before the server's access cache knows them.
        return running_.state->db.with_connection([&](db::Sql& c) { return f(c); });
    }
    // A user with a role (0: none); the access cache is reloaded.
    std::int64_t add_user(const std::string& name, std::int64_t role = kMemberRoleId,
                          bool owner = false) {
        auto r = with([&](db::Sql& c) -> Result<std::int64_t> {
            TRY(c.execute(
                "INSERT INTO users (username, password_hash, status, is_owner, created_at) "
                "VALUES (?1, 'x', 'active', ?2, 1)",
                name, owner));
            // Read before the role is inserted, because a further insert can replace the last row
            // id.
            auto id = c.last_insert_rowid();
            if (role) {
                TRY(c.execute("INSERT INTO user_roles (user_id, role_id) VALUES (?1, ?2)", id,
                              role));
            }
            return id;
        });
        if (!r) std::abort();
        reload();
        return *r;
    }
    // A session for the user; returns the bearer token.
    std::string session(std::int64_t user) {
        // The database gets only the hash; the plain token exists just in the return value.
        auto token = auth::new_session_token();
        auto hash = auth::hash_token(token);
        auto r = with([&](db::Sql& c) { return auth::insert_session(c, user, hash, "test"); });
        if (!r) std::abort();
        return token;
    }
    void reload() {
        auto r = rt_.await(lib::reload_access_cache(*running_.state));
        if (!r) std::abort();
    }
    void set_settings(const std::function<void(ServerSettings&)>& edit) {
        auto r = rt_.await(lib::update_settings(*running_.state, edit));
        if (!r) std::abort();
    }
    // First column of the first row. No row gives -1 and NULL gives -2, so a query whose real
    // result can be one of these is ambiguous; a failing query aborts.
    std::int64_t scalar(const std::string& sql) {
        auto r = with([&](db::Sql& c) -> Result<std::int64_t> {
            auto row = TRY(c.query_row(sql));
            if (!row) return std::int64_t{-1};
            if (row->is_null(0)) return std::int64_t{-2};
            return TRY(row->int64(0));
        });
        if (!r) std::abort();
        return *r;
    }

    // One curl request; `args` go in as they are (quote them for the shell).
    CurlResult curl(const std::string& args) {
        auto hdr = (dir_.path() / "curl-headers").string();
        auto body = (dir_.path() / "curl-body").string();
        // Every call uses the same two paths. A leftover file would pass for the new answer if
        // curl wrote none, and for the same reason two calls must not overlap.
        std::remove(hdr.c_str());
        std::remove(body.c_str());
        // Headers and body go to files, so the status is the only thing left on standard output
        // for atoi.
        auto code = run_command("curl -s --max-time 20 -D " + hdr + " -o " + body +
                                " -w '%{http_code}' " + args);
        CurlResult out;
        out.status = std::atoi(code.c_str());
        std::error_code ec;
        if (std::filesystem::exists(hdr, ec)) out.headers = read_file(hdr);
        if (std::filesystem::exists(body, ec)) out.body = read_file(body);
        return out;
    }

  private:
    // Members are destroyed in reverse order, so the folder with the data goes last, after the
    // server, the pool and the runtime that may use it.
    TempDir dir_;
    Runtime rt_;
    boost::asio::thread_pool pool_;
    RunningServer running_;
};

// Every file name in a folder (not recursive).
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.is_regular_file()) out.push_back(e.path().filename().string());
    }
    // Directory order is unspecified; sorting lets tests compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kestrum::testing
