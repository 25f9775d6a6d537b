/*
 * Generates message texts and times how fast they go into the messages table of a newly created
 * database. The measurement opens the file, adds the user and the channel that the rows refer to,
 * builds the texts and only then times the inserts. A failure at any step returns with its text in
 * error and the figures still zero.
 */
#include "storage_limit.hpp"

#include <array>
#include <chrono>
#include <string_view>

#include "storage/db.hpp"

namespace kestrum::bench {

std::string message_text(std::uint64_t seed, std::size_t bytes) {
    static constexpr std::array<std::string_view, 24> kWords = {
        "hallo",  "morgen", "treffen", "server",  "nachricht", "kanal",  "heute",   "abend",
        "bitte",  "danke",  "schnell", "langsam", "projekt",   "fertig", "version", "test",
        "update", "bild",   "datei",   "gruppe",  "spiel",     "musik",  "zeit",    "frage"};
    std::string out;
    out.reserve(bytes + 16);
    // Seed 0 starts at 1. The start value must not be 0, because the shift and xor steps below map
    // 0 to itself and would pick the same word forever.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    while (out.size() < bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        if (!out.empty()) out.push_back(' ');
        out += kWords[x % kWords.size()];
        // Every few words a number, so the index keeps meeting new terms.
        if (x % 5 == 0) out += std::to_string(x % 100000);
    }
    // The loop overshoots by part of a word or number, so the cut makes the length exact. A cut
    // just after a separator would leave a trailing space, which becomes 'x'. bytes must be at
    // least 1 for back() to be valid.
    out.resize(bytes);
    if (out.back() == ' ') out.back() = 'x';
    return out;
}

StorageRun measure_storage_limit(const std::filesystem::path& db_file, std::int64_t rows,
                                 std::size_t content_bytes) {
    StorageRun run;
    std::error_code ec;
    if (std::filesystem::exists(db_file, ec)) {
        run.error = "Datei existiert bereits: " + db_file.string();
        return run;
    }
    auto opened = db::open(db_file);
    if (!opened) {
        run.error = "Datenbank konnte nicht geöffnet werden: " + opened.error().message;
        return run;
    }
    db::Sql& c = opened->conn;
    // The channel is inserted last, so the row id returned is the channel's.
    auto setup = [&]() -> Result<std::int64_t> {
        TRY(c.execute(
            "INSERT INTO users (username, password_hash, created_at) VALUES ('bench', 'x', 1)"));
        TRY(c.execute("INSERT INTO channels (kind, name, created_at) VALUES ('text', 'b', 1)"));
        return c.last_insert_rowid();
    };
    auto channel = setup();
    if (!channel) {
        run.error = "Vorbereitung fehlgeschlagen: " + channel.error().message;
        return run;
    }
    // The texts are made before the clock starts.
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(rows));
    for (std::int64_t i = 0; i < rows; ++i) texts.push_back(message_text(i, content_bytes));

    auto insert_all = [&]() -> Result<void> {
        // The three statements are prepared once and reused, which keeps SQL parsing out of the
        // loop. SQLite needs a reset before a statement is bound again. The commit inside the loop
        // makes each row pay for its own transaction.
        auto begin = TRY(c.prepare("BEGIN DEFERRED"));
        auto insert = TRY(
            c.prepare("INSERT INTO messages (channel_id, author_id, content, reply_to, created_at) "
                      "VALUES (?1, 1, ?2, NULL, ?3)"));
        auto commit = TRY(c.prepare("COMMIT"));
        for (std::int64_t i = 0; i < rows; ++i) {
            TRY(begin.step());
            TRY(begin.reset());
            TRY(insert.bind_all(*channel, texts[static_cast<std::size_t>(i)], i + 1));
            TRY(insert.step());
            TRY(insert.reset());
            TRY(commit.step());
            TRY(commit.reset());
        }
        return {};
    };
    const auto t0 = std::chrono::steady_clock::now();
    auto done = insert_all();
    const auto t1 = std::chrono::steady_clock::now();
    if (!done) {
        run.error = "Einfügen fehlgeschlagen: " + done.error().message;
        return run;
    }
    run.figures.rows = rows;
    run.figures.seconds = std::chrono::duration<double>(t1 - t0).count();
    run.figures.rows_per_sec = run.figures.seconds > 0 ? rows / run.figures.seconds : 0;
    run.figures.content_bytes = content_bytes;
    return run;
}

}  // namespace kestrum::bench
