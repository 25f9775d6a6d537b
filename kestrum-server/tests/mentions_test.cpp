/*
 * Checks mention handling in its two halves: finding names in message text, and turning those
 * names into account ids that may see a channel. The first half needs only strings and is driven
 * by a table. The second runs against a filled ChatDb and chains find_candidates,
 * lookup_active_ids and keep_viewers in that order, each fed by the result before it. Order of
 * appearance in the text has to survive the whole chain.
 */
#include "storage/mentions.hpp"

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace kestrum {
namespace {

using Names = std::vector<std::string>;

// An empty want means that the text must give no candidate at all.
struct ParseCase {
    std::string text;
    Names want;
};

TEST(Mentions, CandidateTable) {
    const std::string s32(32, 'k');
    // One character over the longest accepted name. The whole run is dropped rather than cut to
    // 32, so a long name never yields the mention of a shorter one.
    const std::string s33(33, 'k');
    const ParseCase cases[] = {
        // Where an at sign begins a mention.
        {"@anna hallo", {"anna"}},
        {"hallo @anna", {"anna"}},
        {"(@anna)", {"anna"}},
        {"!@anna", {"anna"}},
        {"zeile\n@anna", {"anna"}},
        {"-@anna", {"anna"}},
        {"x@anna", {}},
        {"5@anna", {}},
        {"_@anna", {}},
        {"é@anna", {}},   // Latin letter outside ASCII
        {"日@anna", {}},  // CJK ideograph
        {"ж@anna", {}},   // Cyrillic
        {"٣@anna", {}},   // Arabic-Indic digit (Nd)
        {"½@anna", {}},   // vulgar fraction (No)
        {"²@anna", {}},   // superscript two (No)
        {"Ⅻ@anna", {}},   // Roman numeral (Nl)
        {"anna@example.com schreibt", {}},
        {"→@anna", {"anna"}},  // a symbol
        // The name run and its end.
        {"@anna.", {"anna"}},
        {"@anna.-.-", {"anna"}},
        {"@anna_", {"anna_"}},
        {"@anna's Buch", {"anna"}},
        {"@-anna", {"-anna"}},
        {"@.anna", {".anna"}},
        {"@a", {}},
        {"@a.", {}},
        {"@ab", {"ab"}},
        {"@" + s33, {}},
        {"@" + s32, {s32}},
        {"@annaé", {"anna"}},
        // Repeats, neighbours and empty names.
        {"@Anna @anna @ANNA", {"Anna"}},
        {"@@anna", {"anna"}},
        {"@ anna", {}},
        {"@éa", {}},
        {"@", {}},
        {"@anna.@bernd", {"anna", "bernd"}},
        {"@anna-@bernd", {"anna", "bernd"}},
        {"@anna@bernd", {"anna"}},
        {"@anna_@bernd", {"anna_"}},
        {"@anna,@bernd", {"anna", "bernd"}},
        {"@x.@bernd", {"bernd"}},
    };
    // Trailing dots and hyphens are trimmed before the length check, so "@a." shrinks to one
    // character and is dropped. A letter, digit or underscore right before the at sign blocks it:
    // "@anna@bernd" gives anna alone, while in "@anna.@bernd" the dot lets the second one count.
    for (const auto& c : cases) {
        EXPECT_EQ(mentions::find_candidates(c.text), c.want) << c.text;
    }
}

TEST(Mentions, AtMostTwentyCandidatesInOrderOfAppearance) {
    std::string text;
    Names want;
    for (int i = 0; i < 25; ++i) {
        auto name = "user" + std::to_string(i);
        // Each name appears twice, the second time in capitals. Repeats must not use up the limit:
        // if they did, the 20 places would be full after user9.
        text += "@" + name + " @USER" + std::to_string(i) + " ";
        if (i < 20) want.push_back(name);
    }
    EXPECT_EQ(mentions::find_candidates(text), want);
}

TEST(Mentions, ResolverKeepsActiveAccountsThatSeeTheChannel) {
    testing::ChatDb t;
    auto anna = t.add_user("Anna");
    auto bernd = t.add_user("bernd", testing::kMemberRole, "pending");
    t.add_user("carla", testing::kMemberRole, "banned");
    t.add_user("dora", testing::kMemberRole, "deleted");
    auto eve = t.add_user("eve");
    auto frank = t.add_user("frank");
    auto hidden = t.add_text_channel("geheim");
    // Only moderators see the hidden channel; frank is one.
    t.exec("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (" +
           std::to_string(hidden) + ", 3, 0, 1), (" + std::to_string(hidden) + ", 2, 1, 0)");
    t.exec("INSERT INTO user_roles (user_id, role_id) VALUES (" + std::to_string(frank) + ", 2)");
    auto dm = t.add_dm(anna, eve);
    auto cache = t.load_cache();
    (void)bernd;

    // Runs the three steps on one text. A failed look-up is recorded by the expectation and then
    // treated as an empty list, so the remaining checks still run.
    auto resolve = [&](const std::string& text, std::int64_t channel) {
        auto names = mentions::find_candidates(text);
        auto ids = t.with([&](db::Sql& c) { return mentions::lookup_active_ids(c, names); });
        EXPECT_TRUE(ids.has_value());
        return mentions::keep_viewers(cache, channel, ids ? *ids : std::vector<std::int64_t>{});
    };
    using Ids = std::vector<std::int64_t>;
    // The pending, banned and deleted accounts and the unknown name drop out, and @ANNA finds
    // "Anna" despite the case. The result follows the text, with eve before anna although anna was
    // added first.
    EXPECT_EQ(resolve("@eve @BERND @carla @dora @ANNA @niemand @frank", testing::kGeneralChannel),
              (Ids{eve, anna, frank}));
    EXPECT_EQ(resolve("@eve @anna @frank", hidden), (Ids{frank}));
    // A direct channel admits its two participants, so frank's moderator role does not help him
    // here.
    EXPECT_EQ(resolve("@frank @eve @anna", dm), (Ids{eve, anna}));
    EXPECT_EQ(resolve("ohne", testing::kGeneralChannel), Ids{});
}

}  // namespace
}  // namespace kestrum
