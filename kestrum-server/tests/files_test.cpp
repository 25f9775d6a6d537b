/*
 * Exercises how uploads live on disk, from checking names through streaming, reading and deleting
 * to finding what a crash leaves behind. Tests that need server state start their own TestServer
 * and drive the coroutines to completion with runtime().await, so each result can be checked
 * directly afterwards. ScriptedBody plays the network side of an upload by handing out prepared
 * chunks, errors and an end. The read test needs no server and works on a plain descriptor in a
 * temporary directory. Blocks within one test may share files and the log capture, so their order
 * matters.
 */
#include "storage/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

#include "core/log.hpp"
#include "server_fixture.hpp"

namespace kestrum::files {
namespace {

using testing::names_in;
using testing::TestServer;

// Exactly 32 lowercase hex digits, the shape the id check accepts; the tests derive bad ids from
// it by dropping or adding one character.
const std::string kId = "0123456789abcdef0123456789abcdef";

TEST(FilesPaths, AttachmentIdsAndImageNames) {
    TestServer s;
    struct IdCase {
        std::string text;
        bool ok;
    };
    // Both rows with slashes are also 32 characters long, so a length check alone would let them
    // through; the character check has to reject them before the text becomes part of a path.
    const std::vector<IdCase> ids = {
        {kId, true},
        {"0123456789ABCDEF0123456789abcdef", false},
        {kId.substr(1), false},
        {kId + "0", false},
        {"g123456789abcdef0123456789abcdef", false},
        {"../../../../etc/passwd/abcdef012", false},
        {"0123456789abcdef/123456789abcdef", false},
    };
    for (const auto& c : ids) {
        EXPECT_EQ(is_attachment_id(c.text), c.ok) << c.text;
        // The path builder must agree with the id check on each row: a rejected id gives no path
        // at all, not a path the caller would have to inspect.
        EXPECT_EQ(attachment_path(s.state().uploads(), c.text).has_value(), c.ok) << c.text;
    }
    EXPECT_EQ(*attachment_path(s.state().uploads(), kId), s.uploads() / kId);
    EXPECT_EQ(*temp_upload_path(s.state().uploads(), kId), s.uploads() / ("tmp-" + kId));

    // Image names follow a looser rule than ids: 1 to 64 ASCII letters, digits or hyphens, in
    // either case. The 64 and 65 character rows pin the upper bound, and the row with UTF-8 bytes
    // shows that letters outside ASCII are refused.
    const std::vector<IdCase> names = {
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {"a_b", false},
        {"a.b", false},
        {"a b", false},
        {"bild-\xc3\xa4", false},
        {"icon-0123456789abcdef", true},
        {"7-Ab", true},
        {"../x", false},
    };
    for (const auto& c : names) {
        EXPECT_EQ(image_path(s.state().uploads(), c.text).has_value(), c.ok) << c.text;
    }
    EXPECT_EQ(*image_path(s.state().uploads(), "7-Ab"), s.avatars() / "7-Ab");
}

TEST(FilesRemoval, SkipsNonIdsIgnoresMissingAndWarnsPerFailure) {
    TestServer s;
    const std::string other = "ffffffffffffffffffffffffffffffff";
    const std::string missing = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
    testing::write_file(s.uploads() / kId, "x");
    testing::write_file(s.uploads() / "keep.txt", "x");
    // A directory in the place of a file cannot be unlinked.
    std::filesystem::create_directory(s.uploads() / other);
    // Capturing starts before the first removal and lasts to the end of the test, so the final
    // count of events covers the image removals too.
    log::ScopedCapture capture;
    // An empty list is valid input and must neither touch a file nor log.
    s.runtime().await(remove_attachment_files(s.state().uploads(), {}));
    s.runtime().await(
        remove_attachment_files(s.state().uploads(), {"keep.txt", other, kId, missing}));
    // The failure on the directory comes before kId in the list, yet kId is gone, so one failed
    // deletion does not stop the rest. The directory is still there but not expected here, because
    // names_in does not report it.
    EXPECT_EQ(names_in(s.uploads()), std::vector<std::string>{"keep.txt"});
    auto warns = capture.sink().find("could not delete attachment", "kestrum_server::files");
    // Of the four entries only the directory warns: keep.txt is not an id and is skipped, kId is
    // deleted, and the missing file counts as already removed.
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(log::render_line(warns[0]).find("file=" + other), std::string::npos)
        << log::render_line(warns[0]);

    testing::write_file(s.avatars() / "icon-1", "x");
    s.runtime().await(remove_image_file(s.state().uploads(), "icon-1"));
    // The second removal finds nothing and has to stay silent, so deleting an image can be
    // repeated.
    s.runtime().await(remove_image_file(s.state().uploads(), "icon-1"));
    s.runtime().await(remove_image_file(s.state().uploads(), "../keep.txt"));
    EXPECT_TRUE(names_in(s.avatars()).empty());
    EXPECT_TRUE(std::filesystem::exists(s.uploads() / "keep.txt"));
    // Still the single warning from the attachments; neither the repeated removal nor the refused
    // name added an event.
    EXPECT_EQ(capture.sink().events().size(), 1u);
}

// A body given as a list of chunks; an error where the list says so.
class ScriptedBody {
  public:
    explicit ScriptedBody(std::deque<std::optional<std::string>> chunks)
        : chunks_(std::move(chunks)) {}
    // The returned callable keeps a pointer to this object, so the body must outlive the stream
    // that reads from it.
    ChunkSource source() {
        return [this] { return next(); };
    }
    boost::asio::awaitable<std::expected<std::string_view, std::error_code>> next() {
        // An empty view marks the end of the body. An empty string in the script would therefore
        // look like the end as well.
        if (chunks_.empty()) co_return std::string_view{};
        // The chunk moves into a member because the caller gets only a view; a local would be gone
        // once the coroutine finishes. The view holds until the next call replaces current_.
        current_ = std::move(chunks_.front());
        chunks_.pop_front();
        if (!current_) co_return std::unexpected(std::make_error_code(std::errc::timed_out));
        co_return std::string_view(*current_);
    }
    // Chunks not yet asked for, which shows whether the reader stopped early.
    std::size_t left() const { return chunks_.size(); }

  private:
    std::deque<std::optional<std::string>> chunks_;
    std::optional<std::string> current_;
};

TEST(FilesStream, LimitFirstBytesBrokenBodyAndCleanUp) {
    TestServer s;
    auto path = s.uploads() / ("tmp-" + kId);
    {
        // The chunks add up to 10 + 10 + 1 = 21 bytes, exactly the limit, which is still allowed.
        // The 16 first bytes span two chunks: ten from the first and six from the second.
        ScriptedBody body({"0123456789", "abcdefghij", "k"});
        auto r = s.runtime().await(stream_to_file(s.state().uploads(), body.source(), path, 21));
        ASSERT_TRUE(r) << error::to_text(r.error());
        EXPECT_EQ(r->first_bytes, "0123456789abcdef");
        EXPECT_EQ(r->size, 21u);
        EXPECT_EQ(testing::read_file(path), "0123456789abcdefghijk");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask leaves the permission bits: read and write for the owner, nothing for group or
        // others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // An existing file is never reused or followed.
    {
        // Needs the file left by the block above. The write must fail and leave the old content
        // untouched.
        ScriptedBody body({"x"});
        auto r = s.runtime().await(stream_to_file(s.state().uploads(), body.source(), path, 10));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Internal);
        EXPECT_EQ(testing::read_file(path), "0123456789abcdefghijk");
        // Frees the path, since the next blocks would otherwise fail on the existing file instead
        // of on the condition they test.
        std::filesystem::remove(path);
    }
    {
        // The first chunk fills the limit of 3 * 1048576 bytes and "b" exceeds it by one. The
        // third chunk must stay unread, so an oversized body is not drained.
        ScriptedBody body({std::string(3 * 1048576, 'a'), "b", "never read"});
        auto r = s.runtime().await(
            stream_to_file(s.state().uploads(), body.source(), path, 3 * 1048576));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error::make(ErrorKind::TooLarge, "Datei ist größer als 3 MB"));
        EXPECT_EQ(body.left(), 1u);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    {
        // Three bytes are already accepted when the body fails, so this checks that a partly
        // written file is removed.
        ScriptedBody body({"abc", std::nullopt});
        auto r = s.runtime().await(stream_to_file(s.state().uploads(), body.source(), path, 100));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error::bad_request("Upload abgebrochen"));
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    {
        // An empty body fits even a limit of zero and counts as a success with size 0.
        ScriptedBody body({});
        auto r = s.runtime().await(stream_to_file(s.state().uploads(), body.source(), path, 0));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->size, 0u);
        EXPECT_EQ(r->first_bytes, "");
    }
}

// Drops the file's pages from the page cache (after writing them back), so the next read of
// it has to wait for the disk. False where the system keeps them anyway.
bool evict_from_cache(int fd) {
    // The sync comes first because the advice does not drop dirty pages. A length of 0 reaches to
    // the end of the file. Success is no proof of eviction, so the caller accepts either outcome.
    return ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
}

TEST(FilesRead, PositionalAndCachedReadsTakeTheirOwnOffset) {
    testing::TempDir dir;
    const std::string data = testing::random_bytes(700001, 1);
    const auto path = dir / "f.bin";
    testing::write_file(path, data);
    FileReader file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.fd(), 0);

    struct Case {
        std::uint64_t offset;
        std::size_t max;
    };
    // The start, the middle, across the end, at the end and beyond it.
    const std::vector<Case> cases = {
        {0, 262144}, {300000, 262144}, {699990, 262144}, {700001, 100}, {800000, 100}};
    std::string reused;
    for (const auto& c : cases) {
        // substr throws when the offset lies past the end, hence the guard. At 699990 it shortens
        // the result to the 11 bytes that remain.
        const auto want = c.offset >= data.size() ? std::string{} : data.substr(c.offset, c.max);
        auto ec = read_cached(file, c.offset, c.max, reused);
        ASSERT_FALSE(ec) << c.offset << ": " << ec.message();
        EXPECT_EQ(reused, want) << c.offset;
        // Two chunks of max / 2 + 1 could hold slightly more than max: 2 * 131073 = 262146 against
        // 262144. The total given last therefore has to cut the second chunk.
        auto batch = read_chunks_blocking(file, c.offset, c.max / 2 + 1, 2, c.max);
        EXPECT_FALSE(batch.error) << c.offset;
        std::string joined;
        for (const auto& chunk : batch.chunks) joined += chunk;
        EXPECT_EQ(joined, want) << c.offset;
        EXPECT_EQ(batch.end, c.offset + c.max > data.size()) << c.offset;
    }
    // Neither moves the other's position: a plain read still starts at the beginning.
    char first[4];
    // read() uses the descriptor's own position, which is still 0 only if the calls above passed
    // their offsets explicitly.
    ASSERT_EQ(::read(file.fd(), first, sizeof first), 4);
    EXPECT_EQ(std::string(first, 4), data.substr(0, 4));

    // Storage handed in is reused; the total bounds the batch.
    std::vector<std::string> storage(2, std::string(5000, 'x'));
    auto batch = read_chunks_blocking(file, 10, 4000, 3, 9000, std::move(storage));
    ASSERT_EQ(batch.chunks.size(), 3u);
    EXPECT_EQ(batch.chunks[0] + batch.chunks[1] + batch.chunks[2], data.substr(10, 9000));
    EXPECT_FALSE(batch.end);

    // Pages that are not cached are not waited for.
    if (evict_from_cache(file.fd())) {
        auto ec = read_cached(file, 400000, 262144, reused);
        if (ec) {
            EXPECT_TRUE(ec == std::errc::operation_would_block ||
                        ec == std::errc::operation_not_supported)
                << ec.message();
            EXPECT_EQ(reused, "");
        } else {
            EXPECT_EQ(reused, data.substr(400000, 262144));  // kept anyway (tmpfs, for one)
        }
    }
}

TEST(FilesHousekeepingHelpers, FindTheLeftoversOfACrashedUpload) {
    TestServer s;
    const auto now = std::filesystem::file_time_type::clock::now();
    const auto old = now - std::chrono::seconds(3601);
    // Crash while streaming or before the rename: the temp file stays.
    auto tmp_old = s.uploads() / ("tmp-" + kId);
    auto tmp_new = s.uploads() / "tmp-ffffffffffffffffffffffffffffffff";
    testing::write_file(tmp_old, "x");
    testing::write_file(tmp_new, "x");
    // Set after writing, because the write itself stamps the file with the current time. At 3601
    // seconds, one more than an hour, it counts as stale, while the fresh file beside it does not.
    std::filesystem::last_write_time(tmp_old, old);
    EXPECT_EQ(stale_temp_uploads(s.data(), now), std::vector<std::filesystem::path>{tmp_old});

    // Crash between the rename and the insert: a file under its id without a row.
    auto orphan = s.uploads() / kId;
    auto kept = s.uploads() / "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
    testing::write_file(orphan, "x");
    testing::write_file(kept, "x");
    std::filesystem::last_write_time(orphan, old);
    std::filesystem::last_write_time(kept, old);
    auto has_row = [](std::string_view id) { return id == "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"; };
    // The old temp file is still in the directory but is not an id, so it is not reported; kept is
    // old too but has a row.
    EXPECT_EQ(orphan_attachment_ids(s.data(), now, has_row), std::vector<std::string>{kId});
    // With the clock set to the files' own write time their age is zero, so even the one without a
    // row is left alone.
    EXPECT_TRUE(orphan_attachment_ids(s.data(), old, has_row).empty());
}

}  // namespace
}  // namespace kestrum::files
