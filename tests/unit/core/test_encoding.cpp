/*
 * Tests of the base64 helpers and of decode_compressed_payload, which takes base64 text of gzip
 * data and returns the unpacked text. Fixtures are produced at run time by the system's printf,
 * gzip and base64 through run_command_output. The decoder leaves a scratch file at tmp/config.gz
 * under the test's top directory. Failures surface as VelmoException with fixed texts.
 */
#include <gtest/gtest.h>

#include "core/exception.h"
#include "core/shell.h"
#include "core/utils.h"
#include "support/test_support.h"

using namespace velmo;

// Each case is checked in both directions; one, two and five input bytes give two pads, one pad
// and one pad.
TEST(Base64, EncodesStandardAlphabetWithPadding) {
    struct Case {
        std::string text, encoded;
    } cases[] = {{"", ""}, {"h", "aA=="}, {"he", "aGU="}, {"hello", "aGVsbG8="}, {"\xfb\xff", "+/8="}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.text), c.encoded);
        EXPECT_EQ(base64_decode(c.encoded), c.text);
    }
    EXPECT_EQ(base64_encode(std::string("ab\0cd", 5)), "YWI=") << "input ends at the first NUL byte";
}

// Characters outside the alphabet are skipped rather than rejected. Leftover symbols after the
// last full group yield only whole bytes: one symbol is 6 bits (no byte), two are 12 bits (one
// byte).
TEST(Base64, DecodesLeniently) {
    EXPECT_EQ(base64_decode("aGVs\nbG8="), "hello") << "line break and '=' are skipped";
    EXPECT_EQ(base64_decode(" a G V s b G 8 "), "hello");
    EXPECT_EQ(base64_decode("-/8"), "\xfb\xff") << "'-' decodes like '+'";
    EXPECT_EQ(base64_decode("_+/8"), "\xfb\xff") << "'_' is skipped";
    EXPECT_EQ(base64_decode("aGVsY"), "hel") << "a single trailing symbol gives nothing";
    EXPECT_EQ(base64_decode("aGVsbA"), "hell") << "two trailing symbols give one byte";
    EXPECT_EQ(base64_decode("YWIAY2Q="), "ab") << "the text form stops at the first NUL byte";
    // The byte form keeps the embedded NUL: 'ab', NUL, 'cd' is 5 bytes.
    EXPECT_EQ(base64_decode_bytes("YWIAY2Q=").size(), 5u);
}

TEST(CompressedPayload, DecodesBase64GzipThroughZcat) {
    test::TopDir top;
    // tmp must exist before decoding, because the decoder writes its scratch file there.
    file_ensure_path_exists(top.path() + "/tmp");
    std::string encoded;
    ASSERT_EQ(run_command_output("printf '{\"a\":1}' | gzip -c | base64 -w0", &encoded), 0);
    EXPECT_EQ(decode_compressed_payload(encoded), "{\"a\":1}");
    EXPECT_TRUE(top.exists("tmp/config.gz"));
}

// "!!!" holds no alphabet character and decodes to nothing; valid base64 of non-gzip text fails
// later, at decompression.
TEST(CompressedPayload, Failures) {
    test::TopDir top;
    file_ensure_path_exists(top.path() + "/tmp");
    try {
        decode_compressed_payload("!!!");
        FAIL();
    } catch (const VelmoException& e) {
        EXPECT_STREQ(e.what(), "Decoding from base64 failed.");
    }
    try {
        decode_compressed_payload(base64_encode("not gzip"));
        FAIL();
    } catch (const VelmoException& e) {
        EXPECT_STREQ(e.what(), "Decompression failed.");
    }
    // 64 MiB of zeros in some 64 KiB of gzip: refused, not held in memory; up to the limit is taken.
    const auto zeros = [](size_t bytes) {
        std::string text;
        EXPECT_EQ(run_command_output("head -c " + std::to_string(bytes) + " /dev/zero | gzip -c | base64 -w0", &text),
                  0);
        return text;
    };
    // Exactly kMaxDecompressedBytes, 2097152 as the message shows, is returned in full; one byte
    // more and 64 MiB both get the same refusal.
    EXPECT_EQ(decode_compressed_payload(zeros(kMaxDecompressedBytes)).size(), kMaxDecompressedBytes);
    for (size_t bytes : {kMaxDecompressedBytes + 1, size_t{64} << 20}) {
        try {
            decode_compressed_payload(zeros(bytes));
            FAIL() << bytes << " bytes of profile text were accepted";
        } catch (const VelmoException& e) {
            EXPECT_STREQ(e.what(), "Decompressed payload larger than 2097152 bytes refused.");
        }
    }
}
