/*
 * Pins the exact JSON that the serializers produce for roles, channels, registration modes and
 * messages. Most checks compare the dumped text, so a renamed key, a changed order or a null in
 * place of a missing key fails at once. Objects come out with their keys sorted, whatever order
 * the struct fields have.
 */
#include "api/forms.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(Forms, RoleObject) {
    EXPECT_EQ(
        forms::serialize_role(Role{1, "Administrator", 1073741824, 40, "#e5484d", false}).dump(),
        R"({"color":"#e5484d","id":1,"is_default":false,"name":"Administrator",)"
        R"("permissions":1073741824,"position":40})");
    // Permissions go out unsigned, whatever bits are set.
    auto j = forms::serialize_role(Role{3, "M", -1, 20, "", true});
    EXPECT_TRUE(j["permissions"].is_number_unsigned());
    EXPECT_EQ(j["permissions"].get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_EQ(j["is_default"], true);
}

TEST(Forms, ChannelObject) {
    EXPECT_EQ(forms::serialize_channel(
                  Channel{2, "voice", "Allgemein", "", std::nullopt, 0, std::nullopt, 0, 8})
                  .dump(),
              R"({"category_id":null,"id":2,"kind":"voice","last_message_id":null,)"
              R"("name":"Allgemein","position":0,"slowmode":0,"topic":"","user_limit":8})");
    // Distinct values in the optional and numeric fields expose a mix-up: 4 is the category, 1 the
    // position, 99 the last message and 5 the slowmode.
    EXPECT_EQ(forms::serialize_channel(Channel{1, "text", "a", "T", 4, 1, 99, 5, 0}).dump(),
              R"({"category_id":4,"id":1,"kind":"text","last_message_id":99,"name":"a",)"
              R"("position":1,"slowmode":5,"topic":"T","user_limit":0})");
}

TEST(Forms, RegistrationModeValue) {
    const std::pair<RegistrationMode, const char*> cases[] = {
        {RegistrationMode::Closed, "\"closed\""},
        {RegistrationMode::Invite, "\"invite\""},
        {RegistrationMode::Approval, "\"approval\""},
        {RegistrationMode::Open, "\"open\""}};
    // The dump includes the quotes, so each mode is a bare JSON string, not an object or a number.
    for (auto [mode, want] : cases) EXPECT_EQ(forms::registration_mode_value(mode).dump(), want);
}

TEST(Forms, MessageAnswerFormSortsKeysAndOmitsAbsentPoll) {
    // Fields left unset here show two rules: edited_at, forwarded_from and pinned_at appear as
    // null, while an absent poll has no key at all.
    ChatMessage m;
    m.id = 5;
    m.channel_id = 1;
    m.author_id = 2;
    m.content = "hallo \"du\"";
    m.created_at = 77;
    m.attachments.push_back({"ab", "f.txt", 3, "text/plain"});
    m.reply_to = 4;
    m.reply_preview = ReplyPreview{4, 3, "vorher"};
    auto text = forms::serialize_message(m).dump();
    EXPECT_EQ(text,
              R"({"attachments":[{"filename":"f.txt","id":"ab","mime":"text/plain","size":3}],)"
              R"("author_id":2,"channel_id":1,"content":"hallo \"du\"","created_at":77,)"
              R"("edited_at":null,"forwarded_from":null,"id":5,"mentions":[],"pinned_at":null,)"
              R"("reactions":[],"reply_preview":{"author_id":3,"content":"vorher","id":4},)"
              R"("reply_to":4})");
    m.poll = Poll{"F?", {{"a", {2}}}, false, std::nullopt};
    auto with_poll = forms::serialize_message(m);
    EXPECT_EQ(
        with_poll["poll"].dump(),
        R"({"ends_at":null,"multi":false,"options":[{"text":"a","voters":[2]}],"question":"F?"})");
    // No messages must give an empty array, not null.
    EXPECT_EQ(forms::message_list_json({}).dump(), "[]");
    EXPECT_EQ(forms::message_list_json({m, m}).size(), 2u);
}

}  // namespace
}  // namespace kestrum
