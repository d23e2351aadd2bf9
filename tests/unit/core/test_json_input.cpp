// Limits on the JSON the agent takes in, and the scan that reads a command's
// id and type from text too large to parse.
#include <gtest/gtest.h>

#include "core/exception.h"
#include "core/json_input.h"

using namespace velmo;
using nlohmann::json;

namespace {

// depth opening brackets followed by as many closing ones, e.g. nested(2) is "[[]]".
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Builds an array of count zeros, e.g. 3 gives "[0,0,0]"; counting the array itself, that is count
// + 1 values.
std::string array_of_zeros(size_t count) {
    std::string text = "[";
    for (size_t i = 0; i < count; ++i) text += i ? ",0" : "0";
    return text + "]";
}

}  // namespace

TEST(JsonInput, RefusesDeepNestingAndTooManyValuesAtParseTime) {
    // Exactly kJsonMaxDepth levels is still accepted, and dumping the result reproduces the input
    // text.
    EXPECT_EQ(parse_json(nested(kJsonMaxDepth)).dump(), nested(kJsonMaxDepth));
    EXPECT_EQ(parse_json(R"({"a":{"b":[1,"x",null]}})"), json::parse(R"({"a":{"b":[1,"x",null]}})"));
    // kJsonMaxValues - 1 zeros plus the enclosing array make kJsonMaxValues values, the most that
    // is accepted.
    EXPECT_EQ(parse_json(array_of_zeros(kJsonMaxValues - 1)).size(), kJsonMaxValues - 1) << "the array counts too";

    const struct {
        std::string text;
        const char* error;
    } refused[] = {
        {nested(kJsonMaxDepth + 1), "JSON nested deeper than 32 levels."},
        {std::string(100000, '['), "JSON nested deeper than 32 levels."},  // would overflow the stack when written
        {"{\"p\":" + std::string(40, '['), "JSON nested deeper than 32 levels."},
        {array_of_zeros(kJsonMaxValues), "JSON with more than 100000 values."},
    };
    // Each refused text must throw VelmoException with exactly its message; returning normally is
    // reported with the first 60 characters of the text.
    for (const auto& c : refused) {
        try {
            parse_json(c.text);
            ADD_FAILURE() << c.text.substr(0, 60);
        } catch (const VelmoException& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // Malformed or empty input surfaces as the library's parse_error, not as VelmoException.
    EXPECT_THROW(parse_json("{\"a\":1} // note"), json::parse_error) << "strict: no comments";
    EXPECT_THROW(parse_json(""), json::parse_error);
}

TEST(JsonInput, ScanFindsTopLevelIntegerMembersOnly) {
    const std::string big(1000, 'x');
    const struct {
        std::string text;
        const char* key;
        std::optional<int64_t> expected;
    } cases[] = {
        {R"({"id":7,"p":")" + big + R"(","t":10})", "t", 10},
        {R"({"id":7,"p":")" + big + R"(","t":10})", "id", 7},
        {R"( { "id" : -2147483648 , "t":6 } )", "id", -2147483648LL},
        {R"({"p":{"id":5,"t":8},"t":10})", "id", std::nullopt},   // nested members do not count
        {R"({"p":"\"id\":5,","id":3})", "id", 3},                 // nor do names inside strings
        {R"({"p":["id",":",1],"id":4})", "id", 4},
        {R"({"p":"x\\","id":9})", "id", 9},                      // an escaped backslash ends the string
        {R"({"id":"7","t":10})", "id", std::nullopt},
        {R"({"id":7.5,"t":10})", "id", std::nullopt},
        {R"({"id":1e3,"t":10})", "id", std::nullopt},
        {R"({"id":99999999999999999999999,"t":1})", "id", std::nullopt},
        {R"({"id":7)", "id", std::nullopt},
        {R"({"p":"never closed, "id":7})", "id", std::nullopt},
        {R"([{"id":7}])", "id", std::nullopt},
        {"", "id", std::nullopt},
    };
    // A value is found only for a member of the top-level object whose value is a plain integer
    // that is not too large; strings, fractions, exponents, overflowing digits, truncated text and
    // a top-level array all give nullopt.
    for (const auto& c : cases)
        EXPECT_EQ(scan_json_integer_member(c.text, c.key), c.expected) << c.text.substr(0, 80) << " " << c.key;
}
