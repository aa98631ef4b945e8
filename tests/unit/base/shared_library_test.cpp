/*
 * Loads the C library by name and binds a function from it, then checks the messages for a missing
 * library and a missing function.
 */
#include "core/base/shared_library.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace qlm {
namespace {

TEST(SharedLibrary, BindsAFunctionByItsName)
{
    auto library = SharedLibrary::open("libc.so.6");
    ASSERT_TRUE(library) << library.error().full_text();
    // Taking the type from the header's declaration keeps the pointer's signature right, since a
    // lookup by name cannot check it.
    decltype(&std::strlen) length = nullptr;
    ASSERT_TRUE(library->bind(length, "strlen"));
    EXPECT_EQ(length("four"), 4U);
}

TEST(SharedLibrary, SaysWhatIsMissing)
{
    auto missing = SharedLibrary::open("libqlm-not-there.so.1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_TRUE(missing.error().message().starts_with("libqlm-not-there.so.1 could not be loaded: "))
        << missing.error().message();

    auto library = QLM_MUST(SharedLibrary::open("libc.so.6"));
    void (*slot)() = nullptr;
    auto bound = library.bind(slot, "qlm_no_such_function");
    ASSERT_FALSE(bound);
    EXPECT_TRUE(bound.error().message().starts_with("libc.so.6 has no qlm_no_such_function: "))
        << bound.error().message();
    // A failed bind leaves the caller's pointer null.
    EXPECT_EQ(slot, nullptr);
}

} // namespace
} // namespace qlm
