// The mathematical functions the optimised program calls (SQLite's SQL functions, ICU, the C++
// runtime and the program's own code), passed on to libm, opened at the first call: a start and an
// idle node call none of them, and libm mapped by the loader costs every start its mapping, its
// relocations and the pages they touch. These definitions are the program's own, not exported, so
// the window's libraries still bind libm's. A function added here must be one the program calls:
// an unlisted one brings the loader's libm back, which the start test sees.
#include "core/base/shared_library.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

// Those of one double, then the others.
// clang-format off
#define QLM_MATH_OF_ONE_NUMBER(X)                                                                            \
    X(acos) X(acosh) X(asin) X(asinh) X(atan) X(atanh) X(cos) X(cosh) X(exp) X(floor) X(log) X(log10)      \
    X(nearbyint) X(round) X(sin) X(sinh) X(sqrt) X(tan) X(tanh) X(trunc)
#define QLM_MATH_FUNCTIONS(X)                                                                                \
    QLM_MATH_OF_ONE_NUMBER(X) X(atan2) X(expf) X(fmod) X(lround) X(modf) X(pow) X(sincos) X(tanhf)
// clang-format on

namespace {

struct MathFunctions {
    QLM_MATH_FUNCTIONS(QLM_LIBRARY_MEMBER)
};

QLM_DEFINE_LIBRARY_LOAD(MathFunctions, load_math, "libm.so.6", QLM_MATH_FUNCTIONS)

MathFunctions const& math()
{
    auto const loaded = load_math();
    if (!loaded) {
        // A program without its C library's libm cannot answer the call at all.
        std::fprintf(stderr, "quillmere: %s\n", loaded.error().full_text().c_str());
        std::abort();
    }
    return **loaded;
}

} // namespace

#define QLM_MATH_OF_ONE_NUMBER_DEFINE(name)                                                                  \
    double name(double x) noexcept                                                                           \
    {                                                                                                        \
        return math().name(x);                                                                               \
    }

extern "C" {

QLM_MATH_OF_ONE_NUMBER(QLM_MATH_OF_ONE_NUMBER_DEFINE)
double atan2(double y, double x) noexcept
{
    return math().atan2(y, x);
}
float expf(float x) noexcept
{
    return math().expf(x);
}
double fmod(double x, double y) noexcept
{
    return math().fmod(x, y);
}
long lround(double x) noexcept
{
    return math().lround(x);
}
double modf(double x, double* whole) noexcept
{
    return math().modf(x, whole);
}
double pow(double x, double y) noexcept
{
    return math().pow(x, y);
}
void sincos(double x, double* sine, double* cosine) noexcept
{
    math().sincos(x, sine, cosine);
}
float tanhf(float x) noexcept
{
    return math().tanhf(x);
}

} // extern "C"
