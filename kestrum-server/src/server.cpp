/*
 * Brings the server up and takes it down again. start_server tags the executor and runs
 * start_tagged on it, which works through validation, folders, database, TLS, listener and media
 * in a fixed order and returns at the first fatal failure. A shared ServerState then ties together
 * the HTTP server, the WebSocket sessions and the housekeeping task. The session functions adapt
 * the auth and hello layers to the callbacks of ws::Api. shutdown hands the RunningServer to
 * shutdown_tagged, which tells the clients first and closes the database last.
 */
#include "server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/hello.hpp"
#include "api/http/http.hpp"
#include "api/ops/ops_members.hpp"
#include "api/ops/ops_voice.hpp"
#include "api/request.hpp"
#include "api/router.hpp"
#include "core/log.hpp"
#include "core/log_buffer.hpp"
#include "core/maintenance.hpp"
#include "hub/voice.hpp"
#include "storage/auth.hpp"
#include "storage/housekeeping.hpp"
#include "storage/seed.hpp"
#include "storage/startup_files.hpp"
#include "transport/connection.hpp"
#include "transport/listener.hpp"
#include "transport/tls.hpp"
#include "transport/ws.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kTarget = "kestrum_server";

StartError start_error(StartError::Kind kind, std::string_view detail) {
    // The kind's numeric value is the index, so this table must follow the order of
    // StartError::Kind: moving an enumerator mislabels errors, and a sixth kind without an entry
    // would read past the end. Bind failures get their whole text from bind_error instead.
    static constexpr std::string_view kPrefixes[] = {
        "Datenverzeichnis nicht nutzbar: ", "Datenbank konnte nicht geöffnet werden: ",
        "TLS-Zertifikat konnte nicht geladen werden: ", "", "Ungültige Konfiguration: "};
    return {kind, std::string(kPrefixes[static_cast<int>(kind)]) + std::string(detail)};
}

StartError bind_error(const std::string& bind, std::uint16_t port, const std::error_code& ec) {
    return {StartError::Kind::Bind, "Port " + std::to_string(port) + " auf " + bind +
                                        " konnte nicht geöffnet werden: " + ec.message() +
                                        " (wird er bereits verwendet?)"};
}

// The separator depends on the output so far, not on the position: "a" and "b" with "; " give "a;
// b", while an empty first part adds neither text nor separator.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
    auto addr = ep.address();
    // IPv6 text contains colons itself, so brackets keep the port apart: ::1 with port 8443
    // becomes [::1]:8443.
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

// The server's housekeeping task: its inputs are read afresh from the state for every pass.
asio::awaitable<void> run_housekeeping(std::shared_ptr<ServerState> state) {
    // The closure holds its own reference to the state, which therefore lives as long as the
    // housekeeping loop keeps the closure. A changed retention setting takes effect on the next
    // pass without a restart.
    auto read_inputs = [state] {
        return housekeeping::Inputs{
            static_cast<std::int64_t>(auth::session_lifetime_ms(state->config.limits.session_days)),
            lib::settings_snapshot(*state).retention_days};
    };
    // Bound to a variable before the await for the compiler reason given in start_server; the
    // other awaits here that name their awaitable first do the same.
    auto running =
        housekeeping::run_housekeeping(state->db, state->uploads(), std::move(read_inputs),
                                       state->started_at, housekeeping::steady_wait());
    co_await std::move(running);
}

// ---- the WebSocket session's view of the api and storage layers ----------------------------

Result<std::string> session_token(const nlohmann::json& d, std::string_view d_fault) {
    auto read = request::read_auth_request(d, d_fault);
    if (!read) return std::unexpected(std::move(read).error());
    return std::move(read->token);
}

asio::awaitable<Result<std::optional<ws::SignedIn>>> sign_in(ServerState& state,
                                                             std::string token) {
    // The lookup goes by the hash, and the same hash identifies the session in SignedIn; the token
    // itself is not kept there.
    auto hash = auth::hash_token(token);
    auto lifetime = auth::session_lifetime_ms(state.config.limits.session_days);
    CO_TRY_AWAIT(found, auth::session_lookup_task(state.db, hash, lifetime));
    // Finding no session is not an error: the result succeeds with an empty optional, so the
    // caller can tell a refused sign-in from a failed lookup.
    if (!*found) co_return std::optional<ws::SignedIn>{};
    UserRecord& user = **found;
    // The id, name and presence are copied here, before the next line moves the whole record into
    // in.user. Swapping the two would read a moved-from record.
    ws::SignedIn in{hash, user.id, user.username, user.presence, {}};
    in.user = std::move(user);
    co_return std::optional<ws::SignedIn>{std::move(in)};
}

asio::awaitable<Result<nlohmann::json>> session_hello(ServerState& state, const ws::SignedIn& in,
                                                      std::uint64_t conn_id) {
    // in.user is type-erased, and sign_in stores a UserRecord in it. The pointer form of any_cast
    // gives null for any other content instead of throwing, which turns a mismatch into an
    // internal error.
    const auto* user = std::any_cast<UserRecord>(&in.user);
    if (!user) co_return std::unexpected(error::internal());
    auto building = hello::build_hello(state, *user, conn_id);
    co_return co_await std::move(building);
}

// The table is filled once and handed out as const. The token, sign-in and hello entries are the
// adapters above; the others point straight at the request, router and hello functions.
std::shared_ptr<const ws::Api> session_api() {
    auto api = std::make_shared<ws::Api>();
    api->read_request = request::parse_request;
    api->read_token = session_token;
    api->sign_in = sign_in;
    api->hello = session_hello;
    api->dispatch = router::dispatch_op;
    api->first_connection = hello::on_first_connection;
    api->last_disconnect = hello::on_last_disconnect;
    api->connection_ended = hello::detach_voice_seat;
    return api;
}

}  // namespace

namespace lib {

bool is_loopback_bind(std::string_view bind) {
    return config::is_loopback_bind(bind);
}

}  // namespace lib

// ---- start ---------------------------------------------------------------------------------

namespace {

asio::awaitable<std::expected<RunningServer, StartError>> start_tagged(
    config::Config config, std::filesystem::path data_dir, Runtime runtime) {
    using Kind = StartError::Kind;
    auto fail = [](StartError e) { return std::unexpected(std::move(e)); };

    // 1. The TLS provider: OpenSSL 3 needs no installation step.
    // 2. Validation, before anything in the folder is touched.
    if (auto messages = config::validate(config); !messages.empty()) {
        // All validation messages go into one error, so an operator with two wrong fields sees
        // both at once, separated by "; ".
        co_return fail(start_error(Kind::InvalidConfig, join(messages, "; ")));
    }
    // 3. Folders.
    if (auto ec = startup_files::create_data_folders(data_dir)) {
        co_return fail(start_error(Kind::DataDir, ec.message()));
    }
    // 4. Staged restore.
    if (auto swapped = startup_files::apply_staged_restore(data_dir); !swapped) {
        co_return fail(start_error(Kind::Database, swapped.error().message));
    }
    // 5. Database.
    auto opened = db::open(data_dir / "kestrum.db");
    // The database is opened only after the staged restore, so the connection works on whatever
    // file the restore left in place.
    if (!opened) co_return fail(start_error(Kind::Database, opened.error().message));
    // Asked before the next line moves the connection out of the result; the seeding needs the
    // answer.
    const bool created_new = opened->created_new();
    db::Db database(std::move(opened->conn), runtime.pool);
    // 6. Seeding.
    auto seeded = seed::seed(database, created_new);
    if (!seeded) co_return fail(start_error(Kind::Database, seeded.error().message));
    // 7. Set-up code.
    startup_files::publish_setup_code(data_dir, seeded->setup_code);
    // 8. TLS material.
    std::optional<tls::TlsMaterial> material;
    // Without TLS the material stays empty, and so do the fingerprint and the TLS context derived
    // from it further down; the null context is what selects plain HTTP.
    if (config.tls.enabled) {
        auto loaded = tls::load_or_create(config.tls.cert_path, config.tls.key_path, data_dir,
                                          config.public_host);
        if (!loaded) co_return fail(start_error(Kind::Tls, loaded.error().message));
        material = std::move(*loaded);
    } else {
        log::warn(kTarget,
                  "TLS ist deaktiviert – nur hinter einem TLS-Reverse-Proxy oder zum Testen "
                  "verwenden");
    }
    // 9. Bind address.
    boost::system::error_code parse_ec;
    auto bind_ip = asio::ip::make_address(config.bind, parse_ec);
    // The address must both parse and count as an IP literal for the configuration. The detail is
    // just the field name, so the error reads "Ungültige Konfiguration: bind".
    if (parse_ec || !config::is_ip_literal(config.bind)) {
        co_return fail(start_error(Kind::InvalidConfig, "bind"));
    }
    // 10. Listener.
    auto listener = listener::bind_listener(bind_ip, config.port);
    // A port that cannot be bound ends the start before media runs, so the returns up to here need
    // no release_media.
    if (!listener) co_return fail(bind_error(config.bind, config.port, listener.error()));
    // 11. Media: a failure never fails the start.
    std::optional<media::MediaServices> media_services;
    {
        auto started = media::start(runtime.executor, media::MediaSettings::from(config.media),
                                    seeded->turn_secret, bind_ip);
        if (started) {
            media_services = std::move(*started);
        } else {
            // The error's own message is preferred; the text of its code fills in when that
            // message is empty.
            auto text = started.error().message.empty() ? started.error().code.message()
                                                        : started.error().message;
            log::error(kTarget,
                       "STUN/TURN konnte nicht gestartet werden; Sprachverbindungen über NAT "
                       "sind eingeschränkt",
                       {{"error", text}, {"port", config.media.udp_port}});
        }
    }
    // Stopping media has to be awaited, which a destructor cannot do, so each failing return after
    // this point must await this first. It does nothing when media did not start. It captures
    // locals by reference and may only run inside this function.
    auto release_media = [&]() -> asio::awaitable<void> {
        if (media_services) {
            auto stopping = media::stop(std::move(*media_services));
            co_await std::move(stopping);
        }
        media_services.reset();
    };
    // 12-14. Restart signal, limiters, state.
    std::optional<std::string> fingerprint;
    if (material) fingerprint = material->fingerprint;
    // The configuration, settings and access data are moved into the state here; later steps must
    // read them through state. The set-up code stays in seeded and is still used for the result.
    auto state = std::make_shared<ServerState>(
        std::move(config), data_dir, database, runtime, std::move(seeded->settings),
        std::move(seeded->access), seeded->turn_secret, fingerprint, RestartSignal::create());
    {
        // The status comes from the services that were started, not from the configuration, so a
        // failed media start shows up in it.
        auto runs = media::running(media_services);
        state->media_status = {runs.udp, runs.turn, runs.turn_tcp};
    }
    // 15. HTTP serving.
    std::shared_ptr<asio::ssl::context> tls_context;
    if (material) {
        // The closure needs a name: a coroutine lambda reaches its captures through the closure
        // object, which must outlive the awaited work. A temporary would be gone before the
        // coroutine ran.
        auto build = [&material]()
            -> asio::awaitable<std::expected<std::shared_ptr<asio::ssl::context>, std::string>> {
            co_return tls::make_tls_context(material->cert_pem, material->key_pem);
        };
        auto building = build();
        // Parsing the certificate and key runs on the pool, so it does not hold up the server's
        // executor; this coroutine continues on its own executor afterwards.
        auto built =
            co_await asio::co_spawn(runtime.pool, std::move(building), asio::use_awaitable);
        if (!built) {
            auto releasing = release_media();
            co_await std::move(releasing);
            co_return fail(start_error(Kind::Tls, built.error()));
        }
        tls_context = std::move(*built);
    }
    auto server = http_server::Server::create(runtime.executor, std::move(*listener),
                                              http::router(state, session_api()), tls_context);
    if (!server) {
        auto releasing = release_media();
        co_await std::move(releasing);
        co_return fail(start_error(Kind::DataDir, server.error().message()));
    }
    // Taken from the server rather than the configuration, so the log and the result name the
    // address in use.
    auto local = (*server)->local_endpoint();
    // Requests can be served from here on while the start is still finishing, so whatever a
    // handler reads from the state must be set before this line.
    auto serve_task = task::spawn(runtime.executor, (*server)->run());
    // 16. Housekeeping.
    auto housekeeping = task::spawn(runtime.executor, run_housekeeping(state));
    // Timeouts that still run get their end announced again (only once nothing can fail
    // the start any more: the end tasks hold the state).
    co_await ops_members::restore_timeout_ends(*state);
    // 17. Started.
    log::info(kTarget, "Quendra-Server " + std::string(kServerVersion) + " gestartet",
              {{"addr", endpoint_text(local)},
               {"tls", state->fingerprint.has_value()},
               {"fingerprint", std::string(state->fingerprint.value_or("-"))}});
    // 18. Exposure.
    if (!lib::is_loopback_bind(state->config.bind)) {
        // Listening beyond loopback is allowed and only logged, together with the registration
        // mode, which tells the operator who can sign up.
        log::warn(kTarget, "Server ist im Netzwerk erreichbar (" + state->config.bind +
                               "). Registrierung: " +
                               std::string(settings::registration_mode_name(
                                   lib::settings_snapshot(*state).registration_mode)));
    }
    // 19. Result.
    RunningServer running;
    // Read through state, so it has to come before the line that moves state into the result.
    running.fingerprint = state->fingerprint;
    running.setup_code = seeded->setup_code;
    running.media = std::move(media_services);
    running.local_addr = local;
    running.state = std::move(state);
    running.http_handle = std::move(*server);
    running.serve_task = std::move(serve_task);
    running.housekeeping_task = std::move(housekeeping);
    co_return running;
}

asio::awaitable<void> shutdown_tagged(RunningServer server);

}  // namespace

asio::awaitable<std::expected<RunningServer, StartError>> start_server(
    config::Config config, std::filesystem::path data_dir, Runtime runtime) {
    // Everything the server runs, its start included, carries its instance tag.
    runtime.executor = logbuf::tagged(runtime.executor, logbuf::server_tag(data_dir));
    // Copied before runtime is moved into the coroutine below, because the spawn still needs it.
    auto ex = runtime.executor;
    // Bound first: g++ 12 may destroy a temporary of a co_await expression twice.
    auto body = start_tagged(std::move(config), std::move(data_dir), std::move(runtime));
    auto spawned = asio::co_spawn(ex, std::move(body), asio::use_awaitable);
    co_return co_await std::move(spawned);
}

// ---- shutdown ------------------------------------------------------------------------------

asio::awaitable<void> shutdown(RunningServer server) {
    // Copied out before server is moved away. This is the tagged executor stored at the start, so
    // the shutdown's log lines carry the instance tag too.
    auto ex = server.state->runtime.executor;
    auto body = shutdown_tagged(std::move(server));
    auto spawned = asio::co_spawn(ex, std::move(body), asio::use_awaitable);
    co_await std::move(spawned);
}

namespace {

asio::awaitable<void> shutdown_tagged(RunningServer server) {
    log::info(kTarget, "shutting down");
    // The reference stays valid across the awaits because server lives in the coroutine frame
    // until the end.
    auto& state = *server.state;
    hub::close_all(state.hub, frames::closing::kRestart);
    // The 150 ms give the sessions time to send their closing message before the HTTP server
    // starts closing connections.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    pause.expires_after(std::chrono::milliseconds(150));
    // as_tuple delivers the timer's error as a value, so an aborted wait does not throw and skip
    // the steps below.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (server.http_handle) co_await server.http_handle->shutdown(std::chrono::seconds(3));
    // Joined after the HTTP shutdown, because the accept loop runs until it is told to stop;
    // joining first would wait without end.
    co_await server.serve_task.join();
    server.housekeeping_task.cancel();
    // Voice releases and timeout ends are cancelled once serving is over, when no request is left
    // that could schedule new ones.
    auto releases = ops_voice::cancel_releases(state);
    co_await std::move(releases);
    auto timeout_ends = ops_members::cancel_timeout_ends(state);
    co_await std::move(timeout_ends);
    // Empty when media failed to start, in which case there is nothing to stop.
    if (server.media) {
        auto stopping = media::stop(std::move(*server.media));
        co_await std::move(stopping);
    }
    // Closed after the requests and scheduled tasks that use the database have been dealt with;
    // closing it earlier would make their last writes fail.
    state.db.close();
    log::info(kTarget, "server stopped");
}

}  // namespace

}  // namespace kestrum
