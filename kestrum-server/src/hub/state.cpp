/*
 * Publishes a versioned boolean to waiting coroutines, builds the shared server state, and changes
 * its settings and access cache. A receiver sleeps on its own wake object but decides by comparing
 * version numbers, so a wake alone does not count as a change. Settings changes run one after
 * another and reach memory only once the database save has succeeded. Cache reloads may overlap; a
 * generation number taken inside the database call orders them.
 */
#include "hub/state.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "core/log_buffer.hpp"
#include "hub/voice.hpp"
#include "storage/access.hpp"

namespace kestrum {

// ---- RestartSignal -------------------------------------------------------------------------

void RestartSignal::send(bool value) {
    std::vector<std::shared_ptr<hub::KickSignal>> wake;
    {
        std::lock_guard lock(mu_);
        value_ = value;
        ++version_;
        // Live waiters are pinned with strong references here, so they can be notified after the
        // lock is released even if their receiver goes away meanwhile. Expired entries are dropped
        // in the same pass, which keeps the list from growing with dead receivers.
        for (auto& w : waiters_) {
            if (auto s = w.lock()) wake.push_back(std::move(s));
        }
        std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
    }
    for (auto& s : wake) s->notify_one();
}

bool RestartSignal::value() const {
    std::lock_guard lock(mu_);
    return value_;
}

std::uint64_t RestartSignal::version() const {
    std::lock_guard lock(mu_);
    return version_;
}

RestartSignal::Receiver RestartSignal::subscribe(asio::any_io_executor ex) {
    Receiver r;
    // Needs an owning shared pointer, which create() provides. The receiver owns the signal while
    // the signal holds the receiver's wake object only weakly, so the two form no ownership cycle.
    r.signal_ = shared_from_this();
    r.wake_ = std::make_shared<hub::KickSignal>(std::move(ex));
    // Reading the version and registering happen under one lock, so no send can fall between them:
    // an earlier send counts as seen, a later one raises the version and finds this waiter.
    std::lock_guard lock(mu_);
    r.seen_ = version_;
    waiters_.push_back(r.wake_);
    return r;
}

asio::awaitable<bool> RestartSignal::Receiver::changed() {
    for (;;) {
        // The version is checked before sleeping, so a send made while nobody waited is not lost.
        // Sends in between merge: with seen_ at 1 and two sends, the version is 3, and one call
        // completes and sets seen_ to 3.
        auto now = signal_->version();
        if (now != seen_) {
            seen_ = now;
            co_return true;
        }
        if (!co_await wake_->wait()) co_return false;
    }
}

// ---- ServerState ---------------------------------------------------------------------------

ServerState::ServerState(config::Config cfg, std::filesystem::path dir, db::Db database, Runtime rt,
                         ServerSettings s, AccessCache cache, std::string secret,
                         std::optional<std::string> fp,
                         std::shared_ptr<RestartSignal> restart_signal)
    : config(std::move(cfg)),
      data_dir(std::move(dir)),
      db(std::move(database)),
      runtime(std::move(rt)),
      settings(std::move(s)),
      access(std::move(cache)),
      voice(std::make_shared<VoiceRoster>()),
      auth_limiter(config.limits.auth_per_min, config.limits.auth_burst),
      upload_limiter(ratelimit::kUploadPerMinute, ratelimit::kUploadBurst),
      turn_secret(std::move(secret)),
      fingerprint(std::move(fp)),
      started_at(std::chrono::steady_clock::now()),
      restart(std::move(restart_signal)),
      log_tag(logbuf::server_tag(data_dir)) {}

namespace lib {

ServerSettings settings_snapshot(const ServerState& state) {
    std::shared_lock lock(state.settings_mu);
    return state.settings;
}

void replace_settings(ServerState& state, ServerSettings settings) {
    std::unique_lock lock(state.settings_mu);
    state.settings = std::move(settings);
}

asio::awaitable<Result<SettingsChange>> update_settings(ServerState& state,
                                                        std::function<void(ServerSettings&)> edit) {
    // Held until the coroutine ends, across the save, so a second change takes its copy only after
    // this one is installed or has failed.
    auto guard = co_await state.settings_write.lock();
    SettingsChange change;
    change.before = settings_snapshot(state);
    change.after = change.before;
    edit(change.after);
    // The task gets its own copy of the record, because change.after is still needed for the
    // in-memory replacement and the answer.
    auto save = [s = change.after](db::Sql& c) -> Result<void> {
        return settings::save_settings(c, s);
    };
    CO_TRY_AWAIT(saved, db::call(state.db, std::move(save)));
    replace_settings(state, change.after);
    co_return change;
}

asio::awaitable<Result<void>> reload_access_cache(ServerState& state) {
    auto* cell = &state.access;
    auto load = [cell](db::Sql& c) -> Result<std::pair<AccessCache, std::uint64_t>> {
        // The generation is taken while the database is held, so the order of generations is
        // the order of the snapshots.
        auto generation = cell->next_generation();
        auto cache = TRY(access::load_access_cache(c));
        return std::pair{std::move(cache), generation};
    };
    CO_TRY_AWAIT(loaded, db::call(state.db, std::move(load)));
    // Two reloads can finish in the opposite order of their loads. If generation 5 is installed
    // first, the late generation 4 must not replace it, which is why the number travels with the
    // cache.
    cell->install(std::move(loaded->first), loaded->second);
    co_return Result<void>{};
}

}  // namespace lib

}  // namespace kestrum
