/*
 * Runs shell commands for tests without a real keyring or folder viewer. A call is dispatched on
 * the test's thread, tasks run on one background thread, and a promise brings the answer back. The
 * fake key store takes its answers from a script shared with the test, which can change them
 * between calls. Folder and environment are set up by construction and undone by destruction, so a
 * TempHome has to outlive the Harness working in it.
 */
#include "shell_test_util.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <random>

#include "host/host.hpp"

namespace quendra::test {
namespace fs = std::filesystem;

TempHome::TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "quendra-shell-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs this writable copy.
    root_ = ::mkdtemp(tmpl.data());
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_xdg_ = old;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
}

TempHome::~TempHome() {
    if (old_xdg_) {
        ::setenv("XDG_DATA_HOME", old_xdg_->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
    std::error_code ec;
    // A test may have taken rights away from the folder, which would stop the removal. Errors go
    // into ec because a destructor must not throw.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
}

void FakeKeyStore::Script::hold() {
    std::lock_guard l(mu);
    held = true;
}

void FakeKeyStore::Script::release() {
    std::lock_guard l(mu);
    held = false;
    // More than one read may be blocked on the hold, so all are woken.
    cv.notify_all();
}

platform::KeyRead FakeKeyStore::read() {
    {
        std::unique_lock l(s_->mu);
        // Counted before the wait, which gives up the mutex, so a test can see that a read is
        // blocked. reads grows only once the hold is over.
        ++s_->waiting;
        s_->cv.wait(l, [&] { return !s_->held; });
        --s_->waiting;
        ++s_->reads;
    }
    return {
        s_->status,
        s_->status == platform::KeyRead::Status::Found ? s_->stored : std::vector<std::uint8_t>{},
        s_->status == platform::KeyRead::Status::Error ? "the collection is locked" : ""};
}

bool FakeKeyStore::write(std::span<const std::uint8_t> bytes, std::string& error) {
    ++s_->writes;
    // The countdown goes first: with refuse_next_writes at 2 and accept_writes true, two writes
    // fail and the third is stored. Refused writes count in writes too.
    if (s_->refuse_next_writes > 0 || !s_->accept_writes) {
        if (s_->refuse_next_writes > 0) --s_->refuse_next_writes;
        error = "refused";
        return false;
    }
    s_->stored.assign(bytes.begin(), bytes.end());
    s_->status = platform::KeyRead::Status::Found;
    return true;
}

Harness::Harness(const fs::path& data_dir, std::shared_ptr<FakeKeyStore::Script> k,
                 std::chrono::milliseconds key_wait)
    : keys(k ? std::move(k) : std::make_shared<FakeKeyStore::Script>()) {
    // Without this guard run() would return at once for lack of work, so it must exist before the
    // thread starts.
    work_ =
        std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            runtime_.get_executor());
    thread_ = std::thread([this] { runtime_.run(); });
    key_ = std::make_unique<lib::TokenKey>(
        std::make_unique<FakeKeyStore>(keys), [data_dir] { return data_dir; }, key_wait);
    store_ = std::make_shared<store::ConfigStore>(data_dir / "client.json", *key_);
    auto opener = std::make_unique<RecordingOpener>();
    // Taken before ownership moves to the shell; valid only as long as the shell keeps this
    // opener.
    opener_ = opener.get();
    shell_ = std::make_unique<lib::Shell>(
        runtime_.get_executor(), *key_, [data_dir] { return data_dir; }, std::move(opener));
    shell_->state.manage(std::make_shared<lib::NetState>());
    // An empty registry that writes nothing until a host command changes it.
    shell_->state.manage(std::make_shared<host::HostManager>(
        data_dir, host::Registry{{}, 1}, std::vector<std::shared_ptr<host::Host>>{},
        host::default_options({runtime_.get_executor(), pool_.get_executor()})));
    shell_->state.manage(store_);
    shell_->state.manage(std::make_shared<lib::Flags>());
    shell_->state.manage(std::make_shared<lib::TrayItems>());
}

Harness::~Harness() {
    // Hosted servers started through the harness end before its runtime does.
    auto stopping =
        boost::asio::co_spawn(runtime_, host::stop_all_hosts(shell_->state.get<lib::HostManager>()),
                              boost::asio::use_future);
    // The coroutine needs the runtime's thread, so the guard is dropped only after it has
    // finished; then run() can return and the join ends.
    stopping.wait();
    work_.reset();
    thread_.join();
    pool_.join();
}

lib::Answer Harness::call(lib::Call c) {
    // Shared with the callback, which may still run after this function has given up waiting.
    auto promise = std::make_shared<std::promise<lib::Answer>>();
    auto future = promise->get_future();
    auto count = std::make_shared<int>(0);
    last_count_ = count;
    lib::dispatch_command(*shell_, std::move(c), lib::Reply([promise, count](lib::Answer a) {
        // A second set_value would throw, so later answers are only counted.
        if (++*count == 1) promise->set_value(std::move(a));
    }));
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        return {false, "\"no answer\"", false};
    }
    return future.get();
}

lib::Answer Harness::call(const std::string& name, const std::string& args_json) {
    lib::Call c;
    c.name = name;
    c.args = args_json;
    return call(std::move(c));
}

lib::Answer Harness::raw(const std::string& name, std::string body,
                         std::map<std::string, std::string> headers) {
    lib::Call c;
    c.name = name;
    c.args = lib::RawRequest{std::move(body), std::move(headers)};
    return call(std::move(c));
}

std::string text_of(const lib::Answer& a) {
    // Parsing without exceptions gives a discarded value for bad JSON, which is no string, so the
    // raw body is returned.
    auto v = nlohmann::json::parse(a.body, nullptr, false);
    return v.is_string() ? v.get<std::string>() : a.body;
}

}  // namespace quendra::test
