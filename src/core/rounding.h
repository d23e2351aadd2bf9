#pragma once
// Truncation and rounding of doubles in plain arithmetic. They are the only
// functions of the math library the programs would need, and linking that
// library costs each process its mapping (about 300 KiB resident) for them.
#include <cmath>
#include <cstdint>

namespace velmo {

// As std::trunc: toward zero, keeping the sign of a zero result. NaN, the
// infinities and every value of magnitude 2^52 or more are integral already.
inline double truncate_double(double x) {
    if (!(x > -4503599627370496.0 && x < 4503599627370496.0)) return x;
    double t = static_cast<double>(static_cast<int64_t>(x));
    return t == 0.0 && std::signbit(x) ? -0.0 : t;
}

// As std::round: to the nearest integer, halves away from zero. The fraction
// x - truncate_double(x) is exact, so no value just below a half rounds up.
inline double round_half_away(double x) {
    double t = truncate_double(x);
    double fraction = x - t;
    if (fraction >= 0.5) return t + 1.0;
    if (fraction <= -0.5) return t - 1.0;
    return t;
}

}  // namespace velmo
