/*
 * Compares the JSON that the role, channel and registration mode serializers produce with exact
 * text. The library keeps object keys sorted, so each expected string lists them alphabetically,
 * not in the order of the struct's fields.
 */
#include "api/types.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(Types, RoleObject) {
    EXPECT_EQ(
        types::serialize_role(Role{1, "Administrator", 1073741824, 40, "#e5484d", false}).dump(),
        R"({"color":"#e5484d","id":1,"is_default":false,"name":"Administrator",)"
        R"("permissions":1073741824,"position":40})");
    // Permissions go out unsigned, whatever bits are set.
    auto j = types::serialize_role(Role{3, "M", -1, 20, "", true});
    // The type is checked on its own because get<std::uint64_t>() would also convert a signed -1
    // to 18446744073709551615, so the next check passes even if the value was stored signed and
    // would be written as -1.
    EXPECT_TRUE(j["permissions"].is_number_unsigned());
    EXPECT_EQ(j["permissions"].get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_EQ(j["is_default"], true);
}

TEST(Types, ChannelObject) {
    // Absent optionals are written as null, while an empty topic stays "" and zeros stay 0, so no
    // key is ever dropped here.
    EXPECT_EQ(types::serialize_channel(
                  Channel{2, "voice", "Allgemein", "", std::nullopt, 0, std::nullopt, 0, 8})
                  .dump(),
              R"({"category_id":null,"id":2,"kind":"voice","last_message_id":null,)"
              R"("name":"Allgemein","position":0,"slowmode":0,"topic":"","user_limit":8})");
    EXPECT_EQ(types::serialize_channel(Channel{1, "text", "a", "T", 4, 1, 99, 5, 0}).dump(),
              R"({"category_id":4,"id":1,"kind":"text","last_message_id":99,"name":"a",)"
              R"("position":1,"slowmode":5,"topic":"T","user_limit":0})");
}

TEST(Types, RegistrationModeValue) {
    const std::pair<RegistrationMode, const char*> cases[] = {
        {RegistrationMode::Closed, "\"closed\""},
        {RegistrationMode::Invite, "\"invite\""},
        {RegistrationMode::Approval, "\"approval\""},
        {RegistrationMode::Open, "\"open\""}};
    for (auto [mode, want] : cases) EXPECT_EQ(types::registration_mode_value(mode).dump(), want);
}

}  // namespace
}  // namespace kestrum
