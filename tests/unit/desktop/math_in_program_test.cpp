// The optimised program's own mathematical functions, linked into this test as into the program
// (and compiled without builtins, so that each call below reaches them): each gives what libm's
// function of its name gives.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstring>

namespace {

// Equality is by bit pattern, which is stricter than == for zeros: trunc(-0.75) is -0.0, and an
// answer of +0.0 fails here. NaN is the exception: two NaNs match whatever their bits, since
// acosh(-2.5) only has to be some NaN on both sides.
bool same(double ours, double theirs)
{
    return (std::isnan(ours) && std::isnan(theirs)) || std::memcmp(&ours, &theirs, sizeof ours) == 0;
}

// Looks the name up through the library's own handle, so the search begins in libm and not in this
// test's executable, where the program's function of the same name lives. Gives null when the
// library or the name is missing, which the callers assert on before they call anything. The
// handle stays open, so the returned pointers remain valid.
void* libm_function(char const* name)
{
    void* library = ::dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << ::dlerror();
    return library ? ::dlsym(library, name) : nullptr;
}

// Inside and outside the domains of the inverse functions, whole and halfway values for rounding.
double const INPUTS[] = {-2.5, -0.75, 0.25, 0.5, 0.75, 1.5, 2.5, 3.7};

TEST(ProgramMath, EachFunctionOfOneNumberIsLibmsOfItsName)
{
    struct Case {
        char const* name;
        double (*ours)(double);
    };
    // The member's type picks the double overload where <cmath> also declares others under the
    // same name.
    Case const cases[] = {{"acos", ::acos}, {"acosh", ::acosh}, {"asin", ::asin}, {"asinh", ::asinh},
        {"atan", ::atan}, {"atanh", ::atanh}, {"cos", ::cos}, {"cosh", ::cosh}, {"exp", ::exp},
        {"floor", ::floor}, {"log", ::log}, {"log10", ::log10}, {"nearbyint", ::nearbyint},
        {"round", ::round}, {"sin", ::sin}, {"sinh", ::sinh}, {"sqrt", ::sqrt}, {"tan", ::tan},
        {"tanh", ::tanh}, {"trunc", ::trunc}};
    for (auto const& [name, ours] : cases) {
        auto const theirs = reinterpret_cast<double (*)(double)>(libm_function(name));
        ASSERT_NE(theirs, nullptr) << name;
        // With equal addresses the loop below would compare libm with itself and pass without
        // testing anything.
        ASSERT_NE(reinterpret_cast<void*>(ours), reinterpret_cast<void*>(theirs)) << name << " is libm's own";
        for (double x : INPUTS)
            EXPECT_TRUE(same(ours(x), theirs(x)))
                << name << "(" << x << ") = " << ours(x) << ", not " << theirs(x);
    }
}

TEST(ProgramMath, EachFunctionOfTwoNumbersIsLibmsOfItsName)
{
    struct Case {
        char const* name;
        double (*ours)(double, double);
    };
    Case const cases[] = {{"atan2", ::atan2}, {"fmod", ::fmod}, {"pow", ::pow}};
    for (auto const& [name, ours] : cases) {
        auto const theirs = reinterpret_cast<double (*)(double, double)>(libm_function(name));
        ASSERT_NE(theirs, nullptr) << name;
        ASSERT_NE(reinterpret_cast<void*>(ours), reinterpret_cast<void*>(theirs)) << name << " is libm's own";
        // Runs all 64 ordered pairs, so special results are covered too: pow(-2.5, 0.5) is NaN and
        // fmod(-2.5, 0.5) is -0.0.
        for (double x : INPUTS) {
            for (double y : INPUTS)
                EXPECT_TRUE(same(ours(x, y), theirs(x, y))) << name << "(" << x << ", " << y << ")";
        }
    }
}

TEST(ProgramMath, TheFunctionsOfOtherShapesAreLibms)
{
    // dlsym gives an untyped pointer, so each cast must repeat the exact C signature; a wrong one
    // would make the call undefined.
    auto const expf_theirs = reinterpret_cast<float (*)(float)>(libm_function("expf"));
    auto const tanhf_theirs = reinterpret_cast<float (*)(float)>(libm_function("tanhf"));
    auto const lround_theirs = reinterpret_cast<long (*)(double)>(libm_function("lround"));
    auto const modf_theirs = reinterpret_cast<double (*)(double, double*)>(libm_function("modf"));
    auto const sincos_theirs = reinterpret_cast<void (*)(double, double*, double*)>(libm_function("sincos"));
    ASSERT_TRUE(expf_theirs && tanhf_theirs && lround_theirs && modf_theirs && sincos_theirs);
    EXPECT_NE(reinterpret_cast<void*>(::sincos), reinterpret_cast<void*>(sincos_theirs));
    for (double x : INPUTS) {
        auto const f = static_cast<float>(x);
        // Plain equality is enough for these two, as neither gives NaN for a finite input.
        EXPECT_EQ(::expf(f), expf_theirs(f)) << x;
        EXPECT_EQ(::tanhf(f), tanhf_theirs(f)) << x;
        EXPECT_EQ(::lround(x), lround_theirs(x)) << x;
        // modf gives two results and both are compared: for -0.75 the fraction is -0.75 and the
        // whole part is -0.0, sign included.
        double whole = 0, their_whole = 0;
        EXPECT_TRUE(same(::modf(x, &whole), modf_theirs(x, &their_whole))) << x;
        EXPECT_TRUE(same(whole, their_whole)) << x;
        double sine = 0, cosine = 0, their_sine = 0, their_cosine = 0;
        ::sincos(x, &sine, &cosine);
        sincos_theirs(x, &their_sine, &their_cosine);
        EXPECT_TRUE(same(sine, their_sine) && same(cosine, their_cosine)) << x;
    }
}

} // namespace
