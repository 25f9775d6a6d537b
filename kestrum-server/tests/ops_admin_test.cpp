/*
 * Runs check_name over a table of names, each with a limit and a field label, and checks either
 * the cleaned name or the kind and exact message of the refusal.
 */
#include "api/ops/ops_admin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrum::ops_admin {
namespace {

TEST(CheckName, Cases) {
    struct Case {
        std::string name;
        // Inclusive: 32 characters pass a limit of 32, and 33 are refused.
        std::size_t max;
        const char* field;
        std::string want;   // the cleaned name, when `error` is empty
        std::string error;  // the VALIDATION message
    };
    const Case cases[] = {
        {"  allgemein  ", 64, "Kanalname", "allgemein", ""},
        {"Sprachkanäle", 64, "Kategoriename", "Sprachkanäle", ""},
        {"", 64, "Kanalname", "", "Kanalname: darf nicht leer sein"},
        {" \r\n\u00a0", 32, "Rollenname", "", "Rollenname: darf nicht leer sein"},
        {std::string(32, 'r'), 32, "Rollenname", std::string(32, 'r'), ""},
        {std::string(33, 'r'), 32, "Rollenname", "", "Rollenname: höchstens 32 Zeichen"},
        {"zwei\nZeilen", 64, "Servername", "", "Servername: enthält unzulässige Steuerzeichen"},
        {"Tab\there", 64, "Kanalname", "", "Kanalname: enthält unzulässige Steuerzeichen"},
    };
    for (const Case& c : cases) {
        auto r = check_name(c.name, c.max, c.field);
        // An empty error text marks a case that must pass. Trimming comes first: a name of nothing
        // but line breaks and blanks counts as empty, not as one with control characters.
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind, ErrorKind::Validation);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

}  // namespace
}  // namespace kestrum::ops_admin
