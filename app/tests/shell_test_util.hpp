// Helpers of the shell tests: a temporary data folder set as XDG_DATA_HOME, a key store that
// answers what the test says, and a harness that feeds calls into the dispatcher.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/commands.hpp"
#include "lib/sealed.hpp"
#include "lib/shell.hpp"
#include "platform/keyring.hpp"
#include "store/config_store.hpp"

namespace quendra::test {

// A fresh folder, removed at the end; XDG_DATA_HOME points at it for the test's lifetime.
class TempHome {
  public:
    TempHome();
    ~TempHome();
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data() const { return root_ / "Quendra"; }

  private:
    std::filesystem::path root_;
    std::optional<std::string> old_xdg_;
};

// A key store whose answers the test sets; it counts writes.
// Asks `done` again until it holds or five seconds have passed; for work that a thread of the
// code under test finishes by itself.
template <class F>
bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

class FakeKeyStore : public platform::KeyStore {
  public:
    struct Script {
        platform::KeyRead::Status status = platform::KeyRead::Status::NotFound;
        std::vector<std::uint8_t> stored;
        bool accept_writes = true;
        int refuse_next_writes = 0;  // this many writes are refused before accept_writes counts
        int writes = 0;
        int reads = 0;
        // While held, read() does not answer (a keyring waiting for an unlock prompt).
        void hold();
        void release();

        std::mutex mu;
        std::condition_variable cv;
        bool held = false;
        int waiting = 0;  // reads blocked on the hold
    };
    explicit FakeKeyStore(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    platform::KeyRead read() override;
    bool write(std::span<const std::uint8_t> bytes, std::string& error) override;

  private:
    std::shared_ptr<Script> s_;
};

// An opener that records the folders it was asked to show.
class RecordingOpener : public platform::Opener {
  public:
    std::expected<void, int> open_folder(const std::filesystem::path& path) override {
        opened.push_back(path);
        return {};
    }
    std::vector<std::filesystem::path> opened;
};

// The dispatcher with a runtime, a token key over a fake store and the default state.
class Harness {
  public:
    explicit Harness(const std::filesystem::path& data_dir,
                     std::shared_ptr<FakeKeyStore::Script> keys = {},
                     std::chrono::milliseconds key_wait = lib::kKeyWait);
    ~Harness();

    // Sends the call and waits for its one answer (tasks run on the runtime's thread).
    lib::Answer call(const std::string& name, const std::string& args_json = "{}");
    lib::Answer call(lib::Call c);
    lib::Answer raw(const std::string& name, std::string body,
                    std::map<std::string, std::string> headers);
    // Answers given to this call so far (for the exactly-once checks).
    int answers_for_last_call() const { return last_count_ ? *last_count_ : 0; }

    lib::Shell& shell() { return *shell_; }
    lib::TokenKey& key() { return *key_; }
    store::ConfigStore& store() { return *store_; }
    RecordingOpener& opener() { return *opener_; }
    std::shared_ptr<FakeKeyStore::Script> keys;

  private:
    boost::asio::io_context runtime_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    boost::asio::thread_pool pool_{2};
    std::thread thread_;
    std::unique_ptr<lib::TokenKey> key_;
    std::shared_ptr<store::ConfigStore> store_;
    RecordingOpener* opener_ = nullptr;
    std::unique_ptr<lib::Shell> shell_;
    std::shared_ptr<int> last_count_;
};

// The JSON string of an answer's failure text.
std::string text_of(const lib::Answer& a);

}  // namespace quendra::test
