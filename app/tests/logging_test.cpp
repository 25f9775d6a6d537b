// The shell's logging: line form, filter variable, daily files under a test clock, the
// dropping queue and client_log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/log_buffer.hpp"
#include "lib/files.hpp"
#include "lib/logging.hpp"
#include "shell_test_util.hpp"

namespace quendra::test {
namespace {
namespace fs = std::filesystem;
namespace log = kestrum::log;
using std::chrono::system_clock;

// Builds a UTC time from calendar parts. sys_days counts whole days without a time zone, so the
// file names and line stamps expected below are the same on every machine. The default hour is
// noon, well away from a date change.
system_clock::time_point at(int y, unsigned m, unsigned d, int h = 12, int min = 0, int s = 0) {
    using namespace std::chrono;
    return sys_days(year{y} / month{m} / day{d}) + hours(h) + minutes(min) + seconds(s);
}

// A clock the test moves.
struct TestClock {
    // The count sits behind a shared pointer so that a function handed out by fn() sees every
    // later set(). It is atomic because a log may read the clock on another thread while the test
    // moves it.
    std::shared_ptr<std::atomic<system_clock::rep>> now =
        std::make_shared<std::atomic<system_clock::rep>>();
    void set(system_clock::time_point t) { now->store(t.time_since_epoch().count()); }
    // The lambda copies the shared pointer and does not capture this, so the returned clock stays
    // usable even after the TestClock is gone.
    lib::WallClock fn() const {
        return [n = now] { return system_clock::time_point(system_clock::duration(n->load())); };
    }
};

// A directory iterator gives no fixed order, hence the sort. Dates written year first sort by age,
// and "other.txt" comes after every "ombrisa." name, so tests can use positions in the list.
std::vector<std::string> log_files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::ranges::sort(names);
    return names;
}

// A file that can't be read counts as empty and gives no lines, which the callers' size checks
// then catch.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    auto text = lib::read_file(file).value_or("");
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // Start stands just past the last newline. For "a\nb" it is 2 while the size is 3, so an
    // unfinished last line fails here.
    EXPECT_EQ(start, text.size()) << "file ends inside a line";
    return lines;
}

// No time is passed in: the log stamps a line from its own clock, which is why the midnight test
// can move the date.
log::Event event(log::Level level, std::string target, std::string message,
                 log::Fields fields = {}) {
    return {level, std::move(target), std::move(message), std::move(fields), 0, {}};
}

TEST(Logging, LineForm) {
    // at() stops at whole seconds, so the milliseconds are added here to show the three-digit
    // fraction.
    auto t = at(2026, 3, 1, 12, 34, 56) + std::chrono::milliseconds(789);
    EXPECT_EQ(lib::format_log_line(t, event(log::Level::Info, "ombrisa_lib", "Quendra starting",
                                            {{"version", "1.0.2"}, {"background", false}})),
              "2026-03-01T12:34:56.789Z  INFO ombrisa_lib: Quendra starting version=1.0.2 "
              "background=false\n");
    // Line breaks in the message and in a field value both come out as a backslash and a letter,
    // so one event stays one line. ERROR fills the five-character level column that INFO above
    // reaches with a leading space.
    EXPECT_EQ(lib::format_log_line(t, event(log::Level::Error, "x", "a\r\nb", {{"f", "c\nd"}})),
              "2026-03-01T12:34:56.789Z ERROR x: a\\r\\nb f=c\\nd\n");
    EXPECT_EQ(lib::log_file_name(at(2026, 3, 1, 23, 59, 59)), "ombrisa.2026-03-01.log");
    // A tab has a short escape, while 0x01 and 0x7f get two hex digits. The bytes of "ä" lie above
    // 0x7f and pass unchanged, so UTF-8 text stays readable.
    EXPECT_EQ(lib::escape_control(std::string("tab\there\x01\x7f") + "ä"), "tab\\there\\x01\\x7fä");
}

TEST(Logging, FilterVariable) {
    struct Case {
        // Null stands for an unset variable, which is a different case from an empty string.
        const char* value;
        log::Level level;
        const char* target;
        bool passes;
    };
    // With "warn,ui=info" an Info event of ui passes by its own directive, while ombrisa_lib falls
    // back to warn and is held. In "info,ui=loud" the valid half would let turn through at Info;
    // the expected false shows that one bad part discards the whole value.
    const std::vector<Case> cases = {
        {nullptr, log::Level::Info, "ombrisa_lib", true},
        {nullptr, log::Level::Debug, "ombrisa_lib", false},
        {nullptr, log::Level::Info, "turn", false},
        {nullptr, log::Level::Warn, "turn::server", true},
        {nullptr, log::Level::Info, "webrtc_util", false},
        {nullptr, log::Level::Info, "http", false},
        {nullptr, log::Level::Info, "middleware", false},
        // Set but empty: a filter of no directives, not the default; nothing passes.
        {"", log::Level::Info, "ombrisa_lib", false},
        {"", log::Level::Error, "ombrisa_lib", false},
        {"", log::Level::Error, "turn", false},
        {"debug", log::Level::Debug, "turn", true},
        {"debug", log::Level::Trace, "ombrisa_lib", false},
        {"warn,ui=info", log::Level::Info, "ui", true},
        {"warn,ui=info", log::Level::Info, "ombrisa_lib", false},
        {"info,ui=loud", log::Level::Info, "turn", false},  // one bad directive: the default
        {"\xff", log::Level::Info, "turn", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lib::filter_from_variable(c.value).enabled(c.level, c.target), c.passes)
            << (c.value ? c.value : "(unset)") << " " << c.target;
    }
}

TEST(Logging, SevenDailyFilesAreKept) {
    TempHome home;
    const auto dir = home.root() / "logs";
    fs::create_directories(dir);
    // Eight old files, 02-01 to 02-08, are one more than may stay. Adding the day's own file means
    // two must go: 8 - 2 + 1 = 7.
    for (int d = 1; d <= 8; ++d) {
        std::ofstream(dir / ("ombrisa.2026-02-0" + std::to_string(d) + ".log")) << "old\n";
    }
    // A file of another name is neither counted among the seven nor deleted.
    std::ofstream(dir / "other.txt") << "not a log\n";
    TestClock clock;
    clock.set(at(2026, 3, 1, 23, 59, 0));
    auto file = lib::DailyFileLog::open(dir, {clock.fn()});
    ASSERT_TRUE(file);
    // The two oldest went before the day's file was opened.
    EXPECT_EQ(log_files(dir),
              (std::vector<std::string>{"ombrisa.2026-02-03.log", "ombrisa.2026-02-04.log",
                                        "ombrisa.2026-02-05.log", "ombrisa.2026-02-06.log",
                                        "ombrisa.2026-02-07.log", "ombrisa.2026-02-08.log",
                                        "ombrisa.2026-03-01.log", "other.txt"}));
    // The clock moves as soon as write() returns, so this line has to be filed under the time of
    // its write() call, even if it is still queued then.
    file->write(event(log::Level::Info, "t", "before midnight"));
    clock.set(at(2026, 3, 2, 0, 0, 1));  // the UTC date changes
    file->write(event(log::Level::Info, "t", "after midnight"));
    // write() only queues, so the files are read after stop(), which returns once the queue is
    // written out.
    file->stop();
    auto names = log_files(dir);
    // The new day pushed out 02-03. Left are five files of February, two of March and "other.txt",
    // eight entries in all, with the newest log at index 6.
    EXPECT_EQ(names.front(), "ombrisa.2026-02-04.log");
    EXPECT_EQ(names.size(), 8u);
    EXPECT_EQ(names[6], "ombrisa.2026-03-02.log");
    auto day1 = lines_of(dir / "ombrisa.2026-03-01.log");
    ASSERT_EQ(day1.size(), 1u);
    EXPECT_TRUE(day1[0].ends_with("INFO t: before midnight"));
    auto day2 = lines_of(dir / "ombrisa.2026-03-02.log");
    ASSERT_EQ(day2.size(), 1u);
    EXPECT_TRUE(day2[0].starts_with("2026-03-02T00:00:01.000Z"));
}

TEST(Logging, UnusableFolderGivesNoFileOutput) {
    TempHome home;
    // A plain file holds the path, so the folder can't be made there; open() answers with an empty
    // result.
    std::ofstream(home.root() / "logs") << "a file where the folder should be";
    EXPECT_FALSE(lib::DailyFileLog::open(home.root() / "logs"));
}

// A pipe where the day's file should be: opening it for writing would wait for a reader
// (at start-up, on the main thread), so it is no log file and there is no file output.
TEST(Logging, PipeInPlaceOfTheDaysFileIsNotWaitedOn) {
    TempHome home;
    const auto dir = home.root() / "logs";
    fs::create_directories(dir);
    TestClock clock;
    // The clock is fixed so that the log looks for exactly the name the pipe has.
    clock.set(at(2026, 3, 1));
    const auto day = dir / "ombrisa.2026-03-01.log";
    ASSERT_EQ(::mkfifo(day.c_str(), 0600), 0);
    // Opening runs on its own thread, so an open that hangs can't hang the test thread as well.
    auto opening =
        std::async(std::launch::async, [&] { return lib::DailyFileLog::open(dir, {clock.fn()}); });
    // Five seconds without an answer counts as waiting. The reader opened in that case uses
    // O_NONBLOCK, so it returns at once itself while releasing the blocked writer.
    const bool answered = opening.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // A reader ends an open that waits, so the test ends.
    const int reader = answered ? -1 : ::open(day.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // get() waits for the opening thread to end, so a needed reader must already be there.
    auto file = opening.get();
    if (reader >= 0) ::close(reader);
    EXPECT_TRUE(answered) << "the open waited for a reader";
    EXPECT_FALSE(file);
}

TEST(Logging, FullQueueDropsNewLinesWithoutBlocking) {
    TempHome home;
    auto file = lib::DailyFileLog::open(home.root() / "logs");
    ASSERT_TRUE(file);
    // With the writer paused nothing leaves the queue, which makes the counts below exact.
    file->pause();
    auto burst = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200000; ++i) {
            file->write(event(log::Level::Info, "burst", "line " + std::to_string(i)));
        }
    });
    // The emitting thread is never held by the stalled writer.
    ASSERT_EQ(burst.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The queue takes 128000 lines. Of the 200000 written, the other 72000 are counted as dropped.
    EXPECT_EQ(file->queued(), 128000u);
    EXPECT_EQ(file->dropped(), 72000u);
    // The writer must run again before stop(), which then returns with all the queued lines in the
    // file.
    file->resume();
    file->stop();
    auto lines = lines_of(home.root() / "logs" / lib::log_file_name(system_clock::now()));
    ASSERT_EQ(lines.size(), 128000u);
    EXPECT_TRUE(lines.front().ends_with("burst: line 0"));
    EXPECT_TRUE(lines.back().ends_with("burst: line 127999"));  // the newest were dropped
}

TEST(Logging, ClientLogWritesOneEscapedLineAtTheChosenLevel) {
    TempHome home;
    Harness h(home.data());
    auto file = lib::DailyFileLog::open(home.root() / "logs");
    ASSERT_TRUE(file);
    log::add_sink(file);
    log::ScopedCapture capture;
    // The JSON escape in the message becomes a real line break, followed by text that looks like a
    // log line of its own. It must not become a second line in the file.
    auto a = h.call("client_log",
                    R"({"level":"warn","message":"eins\n2026-01-01T00:00:00Z ERROR forged: x"})");
    EXPECT_EQ(a.body, "null");
    // The file leaves the sinks before it is stopped, so no later event is sent to a stopped log.
    log::remove_sink(file);
    file->stop();
    auto lines = lines_of(home.root() / "logs" / lib::log_file_name(system_clock::now()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" WARN ui: eins\\n2026-01-01T00:00:00Z ERROR forged: x"))
        << lines[0];

    // Only the exact lower-case names "error", "warn" and "info" choose a level. Anything else,
    // such as "Error" or an empty string, is logged as Info.
    struct Case {
        std::string level;
        log::Level expected;
    };
    for (const auto& c : std::vector<Case>{{"error", log::Level::Error},
                                           {"warn", log::Level::Warn},
                                           {"info", log::Level::Info},
                                           {"Error", log::Level::Info},
                                           {"WARN", log::Level::Info},
                                           {"debug", log::Level::Info},
                                           {"", log::Level::Info}}) {
        // Each case sends the same message, so events of the case before would break the count of
        // one.
        capture.sink().clear();
        h.call("client_log", nlohmann::json{{"level", c.level}, {"message", "m"}}.dump());
        auto events = capture.find("m", "ui");
        ASSERT_EQ(events.size(), 1u) << c.level;
        EXPECT_EQ(events[0].level, c.expected) << c.level;
    }
    // The first 2000 characters, counted as characters.
    capture.sink().clear();
    std::string long_text;
    // Each "ä" takes two bytes: 2500 characters are 5000 bytes, and the 2000 that are kept are
    // 4000 bytes. Cutting by bytes would leave 2000.
    for (int i = 0; i < 2500; ++i) long_text += "ä";
    h.call("client_log", nlohmann::json{{"level", "info"}, {"message", long_text}}.dump());
    auto events = capture.sink().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message.size(), 4000u);
}

TEST(Logging, SetUpHappensOncePerProcess) {
    TempHome home;
    ::unsetenv("QUENDRA_LOG");
    {
        // The guard lives to the end of this block, and its release is what completes the file
        // read below. The variable is unset first so that the default filter applies.
        auto guard = lib::init_logging(home.root() / "logs");
        ASSERT_FALSE(guard.empty());
        // A second set-up in the same process gives an empty guard and doesn't even create its
        // folder.
        EXPECT_TRUE(lib::init_logging(home.root() / "other").empty());
        EXPECT_FALSE(fs::exists(home.root() / "other"));
        log::info("ombrisa_lib", "written");
        log::info("turn", "quiet library");
    }
    // What passed the filter also reached the log buffer, as the shell's own events.
    auto buffered = kestrum::logbuf::init_buffer()->collect_entries(kestrum::logbuf::kShellTag,
                                                                    std::nullopt, 100);
    // By default turn passes only from Warn up, so its Info line is held back from the buffer as
    // well as from the file.
    ASSERT_EQ(buffered.size(), 1u);
    EXPECT_EQ(buffered[0].target, "ombrisa_lib");
    EXPECT_EQ(buffered[0].message, "written");
    // Releasing the guard wrote out the queue; later events reach no file.
    log::info("ombrisa_lib", "after release");
    auto lines = lines_of(home.root() / "logs" / lib::log_file_name(system_clock::now()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("INFO ombrisa_lib: written"));
}

}  // namespace
}  // namespace quendra::test
