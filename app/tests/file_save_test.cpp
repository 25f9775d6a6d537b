// File save transfers through the three commands.
#include <gtest/gtest.h>

#include <climits>

#include "lib/files.hpp"
#include "shell_test_util.hpp"

namespace quendra::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Each test has its own harness, so transfer ids start at 1 and the tests can write them as
// literals. A transfer runs through begin, chunks and end; begin answers with the id that the
// other two need.
class FileSaveTest : public ::testing::Test {
  protected:
    TempHome home;
    Harness h{home.data()};
    fs::path dir() {
        auto d = home.root() / "Downloads";
        fs::create_directories(d);
        return d;
    }
    // Grants the path first unless told not to, so a refusal with the default argument comes from
    // the path itself and not from a missing grant.
    lib::Answer begin(const fs::path& p, bool granted = true) {
        if (granted) h.shell().saves.grant(p.string());
        return h.call("file_save_begin", json{{"path", p.string()}}.dump());
    }
    // The id travels as header text, which lets tests send malformed ones, while the body is
    // passed as raw bytes. The end command takes the id as a JSON number instead.
    lib::Answer chunk(const std::string& id, std::string body) {
        return h.raw("file_save_chunk", std::move(body), {{"x-id", id}});
    }
    lib::Answer end(std::uint32_t id, bool keep) {
        return h.call("file_save_end", json{{"id", id}, {"keep", keep}}.dump());
    }
    // Nothing but the named files in the folder: no temporary is left.
    std::vector<std::string> listing() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename());
        // A directory iterator has no fixed order, so the names are sorted before they are
        // compared.
        std::ranges::sort(names);
        return names;
    }
};

TEST_F(FileSaveTest, GrantedPathIsWrittenInOrderAndKept) {
    auto target = dir() / "bild.png";
    auto id = begin(target);
    ASSERT_TRUE(id.ok) << id.body;
    EXPECT_EQ(id.body, "1");
    EXPECT_EQ(chunk("1", std::string(10, 'a')).body, "10");
    // The answer is the running total, so an empty chunk repeats 10. A leading plus sign is
    // accepted in the id.
    EXPECT_EQ(chunk("+1", "").body, "10");
    EXPECT_EQ(chunk("1", "bbbbb").body, "15");
    EXPECT_FALSE(fs::exists(target));  // nothing in place before keep
    auto kept = end(1, true);
    EXPECT_EQ(kept.body, "15");
    EXPECT_EQ(*lib::read_file(target), std::string(10, 'a') + "bbbbb");
    EXPECT_EQ(listing(), std::vector<std::string>{"bild.png"});
    // Ending a transfer uses up its id, for a second end as well as for a late chunk.
    EXPECT_EQ(text_of(end(1, true)), "Übertragung nicht gefunden");
    EXPECT_EQ(text_of(chunk("1", "x")), "Übertragung nicht gefunden");
}

TEST_F(FileSaveTest, KeepReplacesAnOlderFileOnlyAtTheEnd) {
    auto target = dir() / "a.txt";
    ASSERT_TRUE(lib::write_file_atomic(target, dir() / "t", "old", 0644));
    ASSERT_TRUE(begin(target).ok);
    EXPECT_EQ(chunk("1", "new content").body, "11");
    EXPECT_EQ(*lib::read_file(target), "old");
    EXPECT_EQ(end(1, true).body, "11");
    EXPECT_EQ(*lib::read_file(target), "new content");
}

TEST_F(FileSaveTest, DiscardLeavesAnExistingFileUntouchedAndRemovesTheTemporary) {
    auto target = dir() / "a.txt";
    ASSERT_TRUE(lib::write_file_atomic(target, dir() / "t", "keep me", 0644));
    ASSERT_TRUE(begin(target).ok);
    chunk("1", std::string(3 * 1024 * 1024, 'z'));
    // A discarded transfer answers 0, however many bytes it received.
    EXPECT_EQ(end(1, false).body, "0");
    EXPECT_EQ(*lib::read_file(target), "keep me");
    EXPECT_EQ(listing(), std::vector<std::string>{"a.txt"});

    // A new file that is discarded does not appear at all.
    ASSERT_TRUE(begin(dir() / "b.txt").ok);
    // The second transfer has id 2: ids are not reused once a transfer has ended.
    chunk("2", "x");
    EXPECT_EQ(end(2, false).body, "0");
    EXPECT_EQ(listing(), std::vector<std::string>{"a.txt"});
}

TEST_F(FileSaveTest, UngrantedAndUnusablePathsAreRefused) {
    EXPECT_EQ(text_of(begin(dir() / "x", false)), "Pfad nicht erlaubt");
    // A grant is good for one transfer.
    auto p = dir() / "once";
    ASSERT_TRUE(begin(p).ok);
    // The first transfer to this path is still open, but its grant is spent.
    EXPECT_EQ(text_of(begin(p, false)), "Pfad nicht erlaubt");
    EXPECT_EQ(text_of(begin("relative/x")), "Ungültiger Pfad");
    EXPECT_EQ(text_of(begin("")), "Ungültiger Pfad");
    auto missing = begin(dir() / "no-such-folder" / "f");
    EXPECT_EQ(text_of(missing),
              "Datei konnte nicht angelegt werden: " + lib::os_error_text(ENOENT));
    // Failures used up no id.
    EXPECT_EQ(begin(dir() / "next").body, "2");
}

TEST_F(FileSaveTest, LargeChunksAreWrittenThrough) {
    auto target = dir() / "big.bin";
    ASSERT_TRUE(begin(target).ok);
    std::string two_mib(2 * 1024 * 1024, 'q');
    // 2 * 1024 * 1024 = 2097152, and the four bytes of "tail" bring the total to 2097156.
    EXPECT_EQ(chunk("1", two_mib).body, "2097152");
    EXPECT_EQ(chunk("1", "tail").body, "2097156");
    EXPECT_EQ(end(1, true).body, "2097156");
    EXPECT_EQ(*lib::read_file(target), two_mib + "tail");
}

// Every name the folder can hold can be saved under, up to the longest one: the temporary
// beside it must fit the same limit.
TEST_F(FileSaveTest, LongestFileNamesCanBeSaved) {
    // NAME_MAX counts bytes, not characters. With 255, as on Linux, 85 characters of three bytes
    // each fill it exactly.
    std::string cjk;
    while (cjk.size() + 3 <= NAME_MAX) cjk += "\xe6\x97\xa5";  // 85 times U+65E5
    std::uint32_t id = 0;
    for (const std::string& name :
         {std::string(NAME_MAX - 19, 'a'), std::string(NAME_MAX - 18, 'b'),
          std::string(NAME_MAX, 'c'), cjk}) {
        const auto target = dir() / name;
        auto begun = begin(target);
        ASSERT_TRUE(begun.ok) << name.size() << " " << begun.body;
        // The id is raised inside the check and used again by end below, so each name must start
        // exactly one transfer.
        EXPECT_EQ(begun.body, std::to_string(++id));
        EXPECT_EQ(chunk(begun.body, "inhalt").body, "6");
        EXPECT_EQ(end(id, true).body, "6") << name.size();
        EXPECT_EQ(*lib::read_file(target), "inhalt");
        fs::remove(target);
        EXPECT_TRUE(listing().empty()) << name.size();
    }
    // A discarded one leaves nothing either.
    const auto target = dir() / std::string(NAME_MAX, 'd');
    ASSERT_TRUE(begin(target).ok);
    EXPECT_EQ(end(++id, false).body, "0");
    EXPECT_TRUE(listing().empty());
}

TEST_F(FileSaveTest, ChunkHeaderAndBody) {
    ASSERT_TRUE(begin(dir() / "f").ok);
    // 4294967296 is 2^32, one more than a 32-bit id can hold. These get the same answer as a
    // missing header, while a well-formed but unknown id such as 7 is reported as not found.
    for (std::string bad : {"-1", " 1", "1a", "4294967296", "", "+", "0x1", "1\x01"}) {
        EXPECT_EQ(text_of(chunk(bad, "x")), "x-id fehlt") << bad;
    }
    EXPECT_EQ(text_of(h.raw("file_save_chunk", "x", {})), "x-id fehlt");
    // An x-id in the JSON body does not stand in for the header.
    EXPECT_EQ(text_of(h.call("file_save_chunk", R"({"x-id":"1"})")), "x-id fehlt");
    EXPECT_EQ(text_of(chunk("7", "x")), "Übertragung nicht gefunden");
    // The total is 2, so none of the refused chunks added a byte to the open transfer or ended it.
    EXPECT_EQ(chunk("1", "ok").body, "2");
}

TEST_F(FileSaveTest, OpenTransfersAreCapped) {
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(begin(dir() / std::to_string(i)).ok);
    EXPECT_EQ(text_of(begin(dir() / "17")), "Zu viele offene Übertragungen");
    // Ending one transfer, even by discarding it, frees its place at once.
    EXPECT_EQ(end(3, false).body, "0");
    EXPECT_TRUE(begin(dir() / "18").ok);
}

TEST_F(FileSaveTest, TransfersNeverEndedLeaveNoTemporaryBehind) {
    {
        // Uses FileSaves directly so that its destructor runs at the end of the block, with the
        // transfer still open.
        lib::FileSaves saves;
        auto p = dir() / "left.txt";
        saves.grant(p.string());
        ASSERT_TRUE(saves.begin(p.string()));
        // Proves that a temporary existed; without this the empty folder afterwards would show
        // nothing.
        ASSERT_EQ(listing().size(), 1u);  // the temporary
    }
    EXPECT_TRUE(listing().empty());
}

}  // namespace
}  // namespace quendra::test
