/*
 * Tests the string, parsing and formatting helpers. These cover splitting, prefix and suffix
 * checks and joining, UTF-8 repair and cutting, and the removal of control characters. Further
 * tests cover trailing numbers, IPv4 and client version checks, JSON member and integer checks,
 * timestamps, the formatted exception and download URL parsing. Most tests are tables of inputs
 * with expected results, plus the exception each helper raises on input it rejects.
 */
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

#include "core/exception.h"
#include "core/utils.h"

using namespace velmo;
using Pieces = std::vector<std::string>;

// Pieces between delimiters are kept even when empty, but an empty last piece is dropped, so a
// trailing delimiter adds nothing and empty text gives no pieces; the delimiter may be several
// characters long.
TEST(StringSplit, KeepsInnerEmptyPiecesAndDropsAnEmptyLastOne) {
    struct Case {
        std::string text, delimiter;
        Pieces expected;
    } cases[] = {
        {"", ",", {}},
        {"a,b,", ",", {"a", "b"}},
        {"a,,b", ",", {"a", "", "b"}},
        {",a", ",", {"", "a"}},
        {"a", ",", {"a"}},
        {"x/file/y/file/z", "/file/", {"x", "y", "z"}},
        {"1.2.3.4.", ".", {"1", "2", "3", "4"}},
    };
    for (const auto& c : cases) EXPECT_EQ(string_split(c.text, c.delimiter), c.expected) << c.text;
}

TEST(StringSplitOnce, FollowsTokenizerRules) {
    // Splits at the first delimiter only, after skipping leading delimiters, so "=K=X" gives K and
    // X; text without a delimiter gives an empty second piece, and text made only of delimiters
    // throws.
    EXPECT_EQ(string_split_once("K==X", "="), (Pieces{"K", "=X"}));
    EXPECT_EQ(string_split_once("=K=X", "="), (Pieces{"K", "X"}));
    EXPECT_EQ(string_split_once("K", "="), (Pieces{"K", ""}));
    EXPECT_THROW(string_split_once("===", "="), std::exception);
}

TEST(StringHelpers, PrefixSuffixDigitsJoin) {
    EXPECT_TRUE(string_starts_with("settings.eth", "settings."));
    EXPECT_FALSE(string_starts_with("set", "settings."));
    EXPECT_TRUE(string_ends_with("a.hash", ".hash"));
    EXPECT_FALSE(string_ends_with("h", ".hash"));
    EXPECT_TRUE(string_is_digits("0123"));
    EXPECT_FALSE(string_is_digits(""));
    EXPECT_FALSE(string_is_digits("12a"));
    // The separator follows every piece, including the last.
    EXPECT_EQ(string_join({"a", "b"}, ','), "a,b,");
}

TEST(Utf8Valid, ReplacesOnlyBytesOutsideWellFormedSequences) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain \"text\"\n\t", "plain \"text\"\n\t"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"cut \xC3", "cut " + fffd},                 // a character cut at a byte limit
        {"caf\xE9\n", "caf" + fffd + "\n"},          // Latin-1: the next byte is kept
        {"\x80x\xFF", fffd + "x" + fffd},
        {"\xED\xA0\x80", fffd + fffd + fffd},        // an encoded surrogate
    };
    // Well-formed sequences and NUL bytes pass unchanged; each byte that starts no valid sequence
    // becomes one replacement character, and the following byte is examined anew.
    for (const auto& [text, expected] : cases) EXPECT_EQ(utf8_valid(text), expected) << text;
}

TEST(PrintableLine, NoControlCharacterOfAnyEncodingReachesATerminal) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xC3\xA9 \xC2\xA0\xE2\x82\xAC", "caf\xC3\xA9 \xC2\xA0\xE2\x82\xAC"},  // U+00A0 is the first after C1
        {"a\x1b[2Jb\x7f\n", "a [2Jb  "},
        {"a\xC2\x9B" "31mb\xC2\x80\xC2\x9F", "a 31mb  "},  // CSI and the ends of C1 as characters
        {"a\x9B" "31m\xC2", "a" + fffd + "31m" + fffd},        // as raw bytes, and a cut character
    };
    // Control characters, single-byte or in their two-byte C1 form, become one space each, a
    // newline included; bytes that are not valid UTF-8 become the replacement character, as in
    // utf8_valid.
    for (const auto& [text, expected] : cases) EXPECT_EQ(printable_line(text), expected) << text;
}

TEST(Utf8Cut, NeverSplitsAWellFormedCharacter) {
    const struct {
        std::string text;
        size_t max;
        std::string expected;
    } cases[] = {
        {"short", 31, "short"},
        {"abc\xC3\xA9", 4, "abc"},                     // two bytes, split after the first
        {"ab\xE2\x82\xAC", 4, "ab"},                   // three bytes, split after the second
        {"a\xF0\x9F\x98\x80z", 4, "a"},                // four bytes, split after the third
        {"ab\xE2\x82\xAC", 5, "ab\xE2\x82\xAC"},       // ends at the limit
        {"abc\xE2zz", 4, "abc\xE2"},                   // not a character: cut at the limit
        {"ab\xC3\xA9\x80\x80", 5, "ab\xC3\xA9\x80"},      // stray continuation bytes at the cut
        {"\x80\x80\x80\x80\x80", 2, "\x80\x80"},
    };
    // At most max bytes are kept, backing off to the start of a well-formed character that would
    // be split; a lead byte without a valid sequence after it, or a stray continuation byte, is
    // cut at the limit like any other byte.
    for (const auto& c : cases) EXPECT_EQ(utf8_cut(c.text, c.max), c.expected) << c.text << " at " << c.max;
}

TEST(StringTrailingNumber, Cases) {
    // Returns the trailing digits as a number; it gives -2 when there are none and -1 when the
    // text is all digits, while empty text or a number that is too large throws out_of_range.
    EXPECT_EQ(string_trailing_number("eth12"), 12);
    EXPECT_EQ(string_trailing_number("eth"), -2);
    EXPECT_EQ(string_trailing_number("123"), -1);
    EXPECT_THROW(string_trailing_number(""), std::out_of_range);
    EXPECT_THROW(string_trailing_number("x99999999999"), std::out_of_range);
}

TEST(Ipv4Address, Cases) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {{"192.168.1.1", true}, {"1.2.3.4.", true},   {"256.1.1.1", false}, {"1.2.3", false},
                 {"1.2.3.4.5", false},  {"a.b.c.d", false},  {"1..3.4", false},    {"", false},
                 {"0000000000001.1.1.1", true}};
    // Four dot-separated numbers up to 255 are required; a trailing dot and long runs of leading
    // zeros are accepted.
    for (const auto& c : cases) EXPECT_EQ(is_ipv4_address(c.text), c.expected) << c.text;
}

TEST(ForbiddenClientVersion, Cases) {
    struct Case {
        const char* version;
        bool expected;
    } cases[] = {{"3.0", true}, {"3.0.7", true}, {"3.1", false}, {"2.9", false}, {"3.0.1.2", false}, {"4", false}};
    // 3.0 and its three-part versions are forbidden; a bare "3" throws out_of_range, while a bare
    // "4" is simply not forbidden.
    for (const auto& c : cases) EXPECT_EQ(is_forbidden_client_version(c.version), c.expected) << c.version;
    EXPECT_THROW(is_forbidden_client_version("3"), std::out_of_range);
}

TEST(JsonObjectOrNull, MissingMemberRaises) {
    auto j = nlohmann::json::parse(R"({"a":{},"b":null,"c":1})");
    EXPECT_TRUE(json_is_object_or_null(j, "a"));
    EXPECT_TRUE(json_is_object_or_null(j, "b"));
    EXPECT_FALSE(json_is_object_or_null(j, "c"));
    // An absent member throws the library's out_of_range instead of reading as null.
    EXPECT_THROW(json_is_object_or_null(j, "d"), nlohmann::json::out_of_range);
}

TEST(UtcTimestamp, FormatsEpochWithMilliseconds) {
    EXPECT_EQ(format_utc_timestamp(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(format_utc_timestamp(1714564800), "2024-05-01T12:00:00.000Z");
}

TEST(VelmoExceptionTest, FormatsAndCutsAt299Characters) {
    EXPECT_STREQ(VelmoException("Key '%s' was not found in '%s' file.", "P", "/f").what(),
                 "Key 'P' was not found in '/f' file.");
    std::string long_text(400, 'x');
    VelmoException e("%s", long_text.c_str());
    // Messages are cut to 299 characters: 400 x's keep the first 299.
    EXPECT_EQ(std::string(e.what()), long_text.substr(0, 299));
    // The format always goes through the formatter.
    EXPECT_STREQ(VelmoException("100%% done").what(), "100% done");
}

TEST(DownloadUrls, FileInfoUrlAndAppName) {
    // /file/<id>/<name> becomes /fileinfo/<id>; a URL without /file/ throws out_of_range.
    EXPECT_EQ(get_fileinfo_url("https://h/api/file/ab12/app_1.0.tgz"), "https://h/api/fileinfo/ab12");
    EXPECT_THROW(get_fileinfo_url("https://h/api/app_1.0.tgz"), std::out_of_range);
    // The name is taken from the file name before the version's underscore and is cut at a dot:
    // my.app_1.2 gives my, and my_app_1.2 gives my_app; a bare file name or one without an
    // underscore throws VelmoException, and an empty name throws out_of_range.
    EXPECT_EQ(get_app_name_from_url("https://h/file/ab12/gps_2.1.0.tgz"), "gps");
    EXPECT_EQ(get_app_name_from_url("https://h/file/x/my.app_1.2.tgz"), "my");
    EXPECT_EQ(get_app_name_from_url("https://h/file/x/my_app_1.2.tgz"), "my_app");
    EXPECT_THROW(get_app_name_from_url("gps_1.0.tgz"), VelmoException);
    EXPECT_THROW(get_app_name_from_url("https://h/file/x/gps.tgz"), VelmoException);
    EXPECT_THROW(get_app_name_from_url("https://h/file/x/_1.0.tgz"), std::out_of_range);
}

// A number from the server is taken only when it fits: never wrapped, and a
// float at or beyond 2^63 is refused before any conversion (converting it
// would be undefined).
TEST(JsonInteger, TakesOnlyNumbersInsideTheRange) {
    using nlohmann::json;
    struct Case {
        const char* text;
        int64_t min, max;
        bool truncate_float;
        int64_t expected;
    } taken[] = {
        {"-7", -10, 10, false, -7},
        {"2.9", 0, 10, true, 2},
        {"-2.9", -10, 10, true, -2},
        {"9223372036854774784.0", INT64_MIN, INT64_MAX, true, 9223372036854774784},
        {"-9223372036854775808.0", INT64_MIN, INT64_MAX, true, INT64_MIN},
    };
    // With truncate_float a float is truncated toward zero, 2.9 to 2 and -2.9 to -2;
    // 9223372036854774784 is the largest double below 2^63, so it is the largest float taken.
    for (const Case& c : taken)
        EXPECT_EQ(json_integer(json::parse(c.text), c.min, c.max, c.truncate_float), c.expected) << c.text;
    // Each case must throw json::exception: out of range, unsigned above INT64_MAX, a float at
    // 2^63 or beyond either end, a fraction whose truncation still exceeds max, any float with
    // truncate_float off, a bool, or a string.
    const Case refused[] = {
        {"11", -10, 10, false, 0},
        {"18446744073709551615", INT64_MIN, INT64_MAX, false, 0},
        {"9223372036854775808.0", INT64_MIN, INT64_MAX, true, 0},
        {"6.1e35", INT64_MIN, INT64_MAX, true, 0},
        {"-1e300", INT64_MIN, INT64_MAX, true, 0},
        {"11.5", 0, 10, true, 0},
        {"2.0", 0, 10, false, 0},
        {"true", 0, 10, true, 0},
        {"\"1\"", 0, 10, true, 0},
    };
    for (const Case& c : refused)
        EXPECT_THROW(json_integer(json::parse(c.text), c.min, c.max, c.truncate_float), json::exception) << c.text;
}
