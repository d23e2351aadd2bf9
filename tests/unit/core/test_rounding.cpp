#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/rounding.h"

using namespace velmo;

namespace {

// Equal to the last bit: the sign of a zero and NaN count.
bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

}  // namespace

TEST(Rounding, AgreesWithTheMathLibraryToTheLastBit) {
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {
        0.0, -0.0, 0.3, -0.3, 0.5, -0.5, 0.49999999999999994, -0.49999999999999994, 1.5, -1.5, 2.5, -2.5,
        123456.499999, 123456.5, -123456.5, 4503599627370495.5, -4503599627370495.5, 4503599627370496.0,
        9007199254740993.0, 9223372036854775808.0, -9223372036854775808.0, 1e300, -1e300, 5e-324, -5e-324,
        std::numeric_limits<double>::max(), inf, -inf, std::numeric_limits<double>::quiet_NaN(),
    };
    for (double x : values) {
        EXPECT_TRUE(same_double(truncate_double(x), std::trunc(x))) << x << " truncated: " << truncate_double(x);
        EXPECT_TRUE(same_double(round_half_away(x), std::round(x))) << x << " rounded: " << round_half_away(x);
    }
    // A sweep over fractions around the halves, where a rounding by adding 0.5 would go wrong.
    for (double base = -3.0; base <= 3.0; base += 1.0)
        for (double x = std::nextafter(base + 0.5, -inf), n = 0; n < 3; x = std::nextafter(x, inf), ++n)
            EXPECT_TRUE(same_double(round_half_away(x), std::round(x))) << x;
}
