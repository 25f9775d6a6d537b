/*
 * Turns a millisecond timestamp into a UTC label and checks whether a file name has the shape of a
 * backup's. The label comes from integer arithmetic alone, stepping from milliseconds to seconds
 * to days to a calendar date, so time zone settings play no part. Nothing here keeps state between
 * calls.
 */
#include "core/maintenance.hpp"

#include <cstdio>

namespace kestrum::maintenance {

namespace {

// Floor division, so that moments before the epoch fall on the earlier second and day.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // Built-in division truncates toward zero, so an inexact negative quotient comes out one too
    // high: -1 / 1000 gives 0 and is corrected to -1.
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Proleptic Gregorian date of a day count from 1970-01-01 (H. Hinnant's civil_from_days).
constexpr CivilDate civil_from_days(std::int64_t z) {
    // Counts from 0000-03-01 instead, which puts a leap day last in its year. Day 0 becomes
    // 719468: era 4, day 135080 within it, year 369, day 306, hence 1970-01-01.
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
    return {y, m, d};
}

}  // namespace

std::string timestamp_label(std::int64_t ms) {
    const std::int64_t secs = floor_div(ms, 1000);
    const std::int64_t days = floor_div(secs, 86400);
    // Lies in 0 to 86399 even before the epoch, because `days` was floored: second -1 is day -1
    // with 86399 left, 23:59:59.
    const std::int64_t rem = secs - days * 86400;
    const CivilDate date = civil_from_days(days);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld%02u%02u-%02lld%02lld%02lld",
                  static_cast<long long>(date.year), date.month, date.day,
                  static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                  static_cast<long long>(rem % 60));
    return buf;
}

bool is_backup_name(std::string_view name) {
    if (!name.starts_with("kestrum-") || !name.ends_with(".db") || name.size() > 63) return false;
    if (name.find("..") != std::string_view::npos) return false;
    for (unsigned char ch : name) {
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                        (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace kestrum::maintenance
