/*
 * Checks that milliseconds since 1970 become a UTC label of fixed width, with cases at second
 * boundaries, on leap days, before the epoch and at the end of the year 9999.
 */
#include "core/maintenance.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(Maintenance, TimestampLabel) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "19700101-000000"},
        {999, "19700101-000000"},
        {1000, "19700101-000001"},
        {1'700'000'000'123, "20231114-221320"},
        {951'825'600'000, "20000229-120000"},  // leap day
        {4'102'444'799'000, "20991231-235959"},
        {4'107'542'399'000, "21000228-235959"},  // 2100 is no leap year
        {-1, "19691231-235959"},                 // rounded down, before the epoch
        {-86'400'000, "19691231-000000"},
        {253'402'300'799'000, "99991231-235959"},
    };
    for (auto [ms, want] : cases) {
        EXPECT_EQ(maintenance::timestamp_label(ms), want) << ms;
        // Eight digits of date, a hyphen and six of time: with a fixed width, labels sort by time
        // when compared as text.
        EXPECT_EQ(maintenance::timestamp_label(ms).size(), 15u);
    }
}

}  // namespace
}  // namespace kestrum
