/*
 * Tests the JSON reading functions in three stages: turning text into a json value, turning that
 * value into a typed struct, and cutting one member out of the raw text. Most tests loop over a
 * table of inputs with the expected result or error text. The structs declared between the tests
 * tell the decoder, through their json_fields tuples, which key belongs to which member. Grammar
 * errors are matched by a fragment, while decoding errors are compared whole, so rewording a
 * decoding message or its path breaks these tests.
 */
#include "core/json_in.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrum {
namespace {

using nlohmann::json;

// The innermost array is empty, so the depth equals the argument: 3 gives `[[[]]]`. The count must
// not be negative, because the cast would turn it into a huge length.
std::string nested_arrays(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
}

// The final `{}` is a level of its own, hence one wrapper fewer than levels: 3 gives
// `{"a":{"a":{}}}`. Anything below 1 still yields `{}`.
std::string nested_objects(int levels) {
    std::string s;
    for (int i = 0; i < levels - 1; ++i) s += "{\"a\":";
    s += "{}";
    for (int i = 0; i < levels - 1; ++i) s += "}";
    return s;
}

// For rows with ok set, error_part is ignored. A failing row needs a non-empty one, since an empty
// string is found in every message and would check nothing.
struct ParseCase {
    std::string text;
    bool ok;
    std::string error_part;  // a part of the failure's description
};

TEST(JsonInParse, GrammarTable) {
    // Some rows rest on where the parser stops. `01` is a complete 0 followed by trailing text,
    // and offset 3 in `{} {}` counts from zero. The raw byte rows cover a lone 0xff, an overlong
    // slash, an encoded surrogate, a code point above U+10FFFF and a cut-off sequence. Overflow
    // such as 1e400 is an error, but underflow such as 1e-400 is accepted. The nesting rows sit on
    // both sides of the limit, for arrays and objects alike.
    const ParseCase cases[] = {
        {"1", true, ""},
        {" \t\n\r{} \n", true, ""},
        {"[1, 2.5, \"x\", true, false, null, {\"a\": []}]", true, ""},
        {"", false, "end of the input"},
        {"   ", false, "end of the input"},
        {"{} {}", false, "trailing characters at offset 3"},
        {"1 2", false, "trailing characters"},
        {"[1,]", false, "expected a value"},
        {"{\"a\":1,}", false, "expected a string"},
        {"01", false, "trailing characters"},
        {"1.", false, "invalid number"},
        {".5", false, "expected a value"},
        {"-", false, "expected a value"},
        {"1e", false, "invalid number"},
        {"+1", false, "expected a value"},
        {"tru", false, "expected a value"},
        {"nul", false, "expected a value"},
        {"NaN", false, "expected a value"},
        {"'a'", false, "expected a value"},
        {"[1 2]", false, "expected `]`"},
        {"{\"a\" 1}", false, "expected `:`"},
        {"{1:2}", false, "expected a string"},
        {"[1", false, "expected `]`, found the end of the input"},
        {"\"abc", false, "unterminated string"},
        {"\"\\x\"", false, "invalid escape"},
        {"\"\\u12g4\"", false, "invalid \\u escape"},
        {"\"a\nb\"", false, "control character"},
        {"\"\\ud800\"", false, "lone surrogate"},
        {"\"\\udc00\"", false, "lone surrogate"},
        {"\"\\ud800\\u0041\"", false, "lone surrogate"},
        {"\"\\ud83d\\ude00\"", true, ""},
        {"\"\xff\"", false, "invalid UTF-8"},
        {"\"\xc0\xaf\"", false, "invalid UTF-8"},
        {"\"\xed\xa0\x80\"", false, "invalid UTF-8"},
        {"\"\xf4\x90\x80\x80\"", false, "invalid UTF-8"},
        {"\"\xe2\x82\"", false, "invalid UTF-8"},
        {"\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\"", true, ""},
        {"{\"a\":1,\"a\":2}", false, "duplicate key `a`"},
        {"{\"a\":{\"b\":1,\"b\":1}}", false, "duplicate key `b`"},
        {"[{\"x\":1},{\"x\":1}]", true, ""},
        {"1e400", false, "number out of range"},
        {"-1e400", false, "number out of range"},
        {"1e-400", true, ""},
        {nested_arrays(127), true, ""},
        {nested_arrays(128), false, "nesting deeper than 127 levels"},
        {nested_objects(127), true, ""},
        {nested_objects(128), false, "nesting deeper than 127 levels"},
    };
    for (const auto& c : cases) {
        auto r = json_in::parse(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        // The check above does not end the test on a mismatch, so `!r` is needed here: without it,
        // an input that parsed unexpectedly would have its absent error read.
        if (!c.ok && !r) {
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        }
    }
}

// The stored type decides which integer members a number may later fill. Whole numbers without a
// sign are unsigned up to 2^64-1, negative ones are signed down to -2^63, and those beyond either
// limit become floating point. A fraction or exponent also makes a float, even for a whole value
// like 1e2. `-0` is a float as well, which keeps its sign.
TEST(JsonInParse, NumberTypesAndValues) {
    struct Case {
        std::string text;
        json::value_t type;
        std::string dumped;
    };
    const Case cases[] = {
        {"0", json::value_t::number_unsigned, "0"},
        {"18446744073709551615", json::value_t::number_unsigned, "18446744073709551615"},
        {"18446744073709551616", json::value_t::number_float, "1.8446744073709552e+19"},
        {"-1", json::value_t::number_integer, "-1"},
        {"-9223372036854775808", json::value_t::number_integer, "-9223372036854775808"},
        {"-9223372036854775809", json::value_t::number_float, "-9.223372036854776e+18"},
        {"-0", json::value_t::number_float, "-0.0"},
        {"1.0", json::value_t::number_float, "1.0"},
        {"1e2", json::value_t::number_float, "100.0"},
        {"-2.5E-1", json::value_t::number_float, "-0.25"},
        {"1e-400", json::value_t::number_float, "0.0"},
    };
    for (const auto& c : cases) {
        auto r = json_in::parse(c.text);
        // Streamed operands of a gtest assertion are evaluated only when it fails, so r.error() is
        // not touched on success. ASSERT is used because the lines below dereference r.
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(r->type(), c.type) << c.text;
        EXPECT_EQ(r->dump(), c.dumped) << c.text;
    }
}

TEST(JsonInParse, StringsResolveEscapes) {
    auto r = json_in::parse(R"("a\"b\\c\/d\b\f\n\r\t\u00e4\ud83d\ude00")");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get<std::string>(), "a\"b\\c/d\b\f\n\r\t\xc3\xa4\xf0\x9f\x98\x80");
    auto k = json_in::parse(R"({"\u0070ing": 1})");
    ASSERT_TRUE(k);
    EXPECT_TRUE(k->contains("ping"));
    // Keys that differ only after escaping are the same key.
    EXPECT_FALSE(json_in::parse(R"({"ping":1,"\u0070ing":2})"));
}

// ---------------------------------------------------------------------------------------

struct Inner {
    std::string name;
    // Pairs the JSON key with the member it fills. Since name is a plain string declared with
    // field, an object without that key is rejected.
    static constexpr auto json_fields() { return std::tuple{json_in::field("name", &Inner::name)}; }
};

// Covers the member kinds the decoder is tested with: integers of several widths, bool, double,
// string, std::optional, vector, raw json and nested records.
struct Sample {
    std::uint64_t id = 0;
    std::int64_t delta = 0;
    std::uint8_t small = 0;
    std::int32_t i32 = 0;
    bool flag = false;
    double ratio = 0;
    std::string text;
    // Declared with field, yet the key may be absent or null, because std::optional can hold that
    // as empty.
    std::optional<std::int64_t> maybe;
    // The initializer doubles as the default when the key is absent. An explicit null does not
    // select it and is an error.
    std::uint32_t limit = 50;
    std::vector<std::int64_t> list;
    // Takes a JSON value unconverted, nested nulls included, and stays null when the key is
    // absent.
    json any;
    std::optional<Inner> inner;
    std::vector<Inner> inners;

    // With field, a missing key is an error unless the member is a std::optional. With
    // optional_field, a missing key leaves the member's initial value, but a value that is present
    // must still have the right type.
    static constexpr auto json_fields() {
        using json_in::field;
        using json_in::optional_field;
        return std::tuple{field("id", &Sample::id),
                          field("delta", &Sample::delta),
                          field("small", &Sample::small),
                          field("i32", &Sample::i32),
                          field("flag", &Sample::flag),
                          field("ratio", &Sample::ratio),
                          field("text", &Sample::text),
                          field("maybe", &Sample::maybe),
                          optional_field("limit", &Sample::limit),
                          optional_field("list", &Sample::list),
                          optional_field("any", &Sample::any),
                          field("inner", &Sample::inner),
                          optional_field("inners", &Sample::inners)};
    }
};

// Holds just the required keys plus the unknown `extra`, so the cases built on it also show that
// unknown keys are ignored. Adding an optional key here would undermine the checks for defaults.
const json kValidSample = json::parse(R"({"id": 7, "delta": -3, "small": 255, "i32": -5,
    "flag": true, "ratio": 0.5, "text": "hallo", "extra": [1, {"k": "v"}]})");

// One change to the valid sample. An empty key leaves the sample as it is.
struct RecordCase {
    std::string key;
    std::string value;  // JSON text; "<absent>" removes the key
    std::string error;  // empty: must read
};

TEST(JsonInRecord, FieldTable) {
    // Two kinds of failure are kept apart: `invalid type` when the JSON kind does not fit,
    // `invalid value` when an integer is out of the member's range. So 256 for a u8 is a bad
    // value, whereas 1.0 for a u64 is a bad type although it is whole. 2^64 also counts as a bad
    // type, having already become a float. A double does accept the integer 3. Paths join keys
    // with dots and put zero-based indexes in brackets, as in `inners[1].name`.
    const RecordCase cases[] = {
        {"", "", ""},
        {"id", "18446744073709551615", ""},
        {"id", "<absent>", "missing field `id`"},
        {"text", "<absent>", "missing field `text`"},
        {"id", "1.0", "invalid type: floating point `1.0`, expected u64 at `id`"},
        {"id", "\"x\"", "invalid type: string \"x\", expected u64 at `id`"},
        {"id", "-1", "invalid value: integer `-1`, expected u64 at `id`"},
        {"id", "null", "invalid type: null, expected u64 at `id`"},
        {"id", "18446744073709551616",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 at `id`"},
        {"delta", "9223372036854775807", ""},
        {"delta", "-9223372036854775808", ""},
        {"delta", "9223372036854775808",
         "invalid value: integer `9223372036854775808`, expected i64 at `delta`"},
        {"delta", "1e2", "invalid type: floating point `100.0`, expected i64 at `delta`"},
        {"small", "256", "invalid value: integer `256`, expected u8 at `small`"},
        {"small", "0", ""},
        {"i32", "-2147483648", ""},
        {"i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32 at `i32`"},
        {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32 at `i32`"},
        {"flag", "1", "invalid type: integer `1`, expected a boolean at `flag`"},
        {"flag", "\"true\"", "invalid type: string \"true\", expected a boolean at `flag`"},
        {"ratio", "3", ""},
        {"ratio", "\"0.5\"", "invalid type: string \"0.5\", expected f64 at `ratio`"},
        {"text", "5", "invalid type: integer `5`, expected a string at `text`"},
        {"text", "[\"a\"]", "invalid type: array, expected a string at `text`"},
        {"text", "\"\"", ""},
        {"maybe", "null", ""},
        {"maybe", "-4", ""},
        {"maybe", "true", "invalid type: boolean `true`, expected i64 at `maybe`"},
        {"limit", "null", "invalid type: null, expected u32 at `limit`"},
        {"list", "[1, 2, 3]", ""},
        {"list", "[1, 2, \"3\"]", "invalid type: string \"3\", expected i64 at `list[2]`"},
        {"list", "{}", "invalid type: object, expected an array at `list`"},
        {"any", "{\"x\": [1, null]}", ""},
        {"inner", "{\"name\": \"n\", \"other\": 1}", ""},
        {"inner", "{}", "missing field `name` at `inner`"},
        {"inner", "{\"name\": 1}", "invalid type: integer `1`, expected a string at `inner.name`"},
        {"inner", "[\"n\"]", "invalid type: array, expected an object at `inner`"},
        {"inners", "[{\"name\": \"a\"}, {\"name\": false}]",
         "invalid type: boolean `false`, expected a string at `inners[1].name`"},
    };
    for (const auto& c : cases) {
        // A fresh copy per row keeps one row's change from leaking into the next.
        json d = kValidSample;
        if (c.value == "<absent>") {
            d.erase(c.key);
        } else if (!c.key.empty()) {
            // Adds the key if the sample lacks it, otherwise replaces its value. The text goes
            // through the library's own parser, so a failure here points at decode and not at
            // json_in::parse.
            d[c.key] = json::parse(c.value);
        }
        auto r = json_in::decode<Sample>(d);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.key << "=" << c.value << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.key << "=" << c.value;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(JsonInRecord, ValuesLandInTheirMembers) {
    json d = kValidSample;
    d["maybe"] = -4;
    d["list"] = {1, 2};
    // A braced list whose elements are all pairs starting with a string becomes an object, so this
    // is `{"name": "drin"}`, while the list of numbers above becomes an array.
    d["inner"] = {{"name", "drin"}};
    // json::array states the outer kind outright instead of leaving it to the brace rules.
    d["inners"] = json::array({{{"name", "a"}}, {{"name", "b"}}});
    auto r = json_in::decode<Sample>(d);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->id, 7u);
    EXPECT_EQ(r->delta, -3);
    EXPECT_EQ(r->small, 255);
    EXPECT_EQ(r->i32, -5);
    EXPECT_TRUE(r->flag);
    EXPECT_DOUBLE_EQ(r->ratio, 0.5);
    EXPECT_EQ(r->text, "hallo");
    EXPECT_EQ(r->maybe, -4);
    EXPECT_EQ(r->limit, 50u);  // absent: the member's own value
    EXPECT_EQ(r->list, (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(r->any.is_null());
    ASSERT_TRUE(r->inner);
    EXPECT_EQ(r->inner->name, "drin");
    // Must stop the test on a wrong size, as the next line indexes element 1.
    ASSERT_EQ(r->inners.size(), 2u);
    EXPECT_EQ(r->inners[1].name, "b");

    json absent = kValidSample;
    absent.erase("maybe");
    auto a = json_in::decode<Sample>(absent);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->maybe);
    EXPECT_FALSE(a->inner);
}

struct Pair {
    std::int64_t a = 0;
    std::string b;
    std::optional<bool> c;
    // Opts the struct in to being read from a JSON array as well as from an object. Elements are
    // then matched by position in the json_fields tuple, so reordering that tuple changes which
    // inputs are valid.
    static constexpr bool json_array_form = true;
    static constexpr auto json_fields() {
        return std::tuple{json_in::field("a", &Pair::a), json_in::field("b", &Pair::b),
                          json_in::field("c", &Pair::c)};
    }
};

TEST(JsonInRecord, ArrayFormWhereAllowed) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The trailing std::optional may be left out, which gives the accepted lengths 2 and 3. Errors
    // inside an array name the position, `[1]`, and not the key `b`. The mismatch text for 5 and
    // null mentions both accepted forms.
    const Case cases[] = {
        {R"([1, "x"])", ""},
        {R"([1, "x", true])", ""},
        {R"([1, "x", null])", ""},
        {R"({"a": 1, "b": "x"})", ""},
        {R"([1])", "invalid length 1, expected at least 2 elements"},
        {R"([])", "invalid length 0, expected at least 2 elements"},
        {R"([1, "x", true, 4])", "invalid length 4, expected at most 3 elements"},
        {R"([1, 2])", "invalid type: integer `2`, expected a string at `[1]`"},
        {R"(5)", "invalid type: integer `5`, expected an object or an array"},
        {R"(null)", "invalid type: null, expected an object or an array"},
    };
    for (const auto& c : cases) {
        auto r = json_in::decode<Pair>(json::parse(c.text));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(r->a, 1);
            EXPECT_EQ(r->b, "x");
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
    auto three = json_in::decode<Pair>(json::parse(R"([1, "x", true])"));
    ASSERT_TRUE(three);
    // Comparing the optional with true checks both that it is set and that it holds true.
    EXPECT_EQ(three->c, true);
    // Without the array form an array is a type mismatch.
    auto no = json_in::decode<Inner>(json::parse(R"(["n"])"));
    ASSERT_FALSE(no);
    EXPECT_EQ(no.error(), "invalid type: array, expected an object");
}

// read starts from a json value and read_text from raw text. Both report failure as
// BadRequest-style messages with the same prefix, followed by the decoder's or parser's own text.
TEST(JsonInRecord, ReadAnswersBadRequestWithPrefix) {
    auto r = json_in::read<Inner>(json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::BadRequest);
    EXPECT_EQ(r.error().message, "Ungültige Anfrage: missing field `name`");

    // The duplicate is caught while parsing. Once in a json object, the two entries could no
    // longer be told apart from one.
    auto t = json_in::read_text<Inner>(R"({"name": "a", "name": "b"})");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "Ungültige Anfrage: duplicate key `name`");

    auto ok = json_in::read_text<Inner>(" {\"name\": \"a\"} ");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->name, "a");
}

// The result is the exact source slice, without the whitespace around it but with inner spacing,
// escapes and number spelling kept. Parsing and dumping again would turn 2.50 into 2.5 and lose
// the spaces.
TEST(JsonInText, MemberTextIsTheMemberAsWritten) {
    struct Case {
        std::string text;
        std::string key;
        // Zero-based position used when the outer value is an array; for an object the key
        // decides. In `[1, [ true ,false ]]`, index 1 picks the inner array. A scalar or empty
        // text has no members and gives nullopt.
        std::size_t index;
        std::optional<std::string> member;
    };
    const Case cases[] = {
        {R"({"to":1,"data": { "a" :[1, 2.50] } })", "data", 1, R"({ "a" :[1, 2.50] })"},
        {R"( { "data"	:	"x\u00e4\"y" , "to":1})", "data", 1, R"("x\u00e4\"y")"},
        {R"({"d\u0061ta":1e3})", "data", 1, "1e3"},  // the key with its escapes resolved
        {R"({"x":{"data":1},"data":null})", "data", 1, "null"},  // only the outer level
        {R"({"to":1})", "data", 1, std::nullopt},
        {R"({})", "data", 1, std::nullopt},
        {R"([1, [ true ,false ] ])", "data", 1, "[ true ,false ]"},
        {R"([ 1 ])", "data", 1, std::nullopt},
        {R"([])", "data", 0, std::nullopt},
        {R"("data")", "data", 0, std::nullopt},
        {"", "data", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = json_in::member_text(c.text, c.key, c.index);
        // Once this holds, got and c.member are either both set or both empty, so testing got is
        // enough before dereferencing the two.
        ASSERT_EQ(got.has_value(), c.member.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(std::string(*got), *c.member) << c.text;
        }
    }
}

}  // namespace
}  // namespace kestrum
