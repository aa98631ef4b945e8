#include "core/account/account.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qlm::account {
namespace {

TEST(RedactText, MasksAddressesNumbersPhonesAndNames)
{
    struct Case {
        char const* text;
        std::vector<std::string> names;
        char const* expected;
    };
    Case const cases[] = {
        {"0123456789", {}, "[number]"},
        {"123456789", {}, "123456789"},
        {"12 34 56 78 90", {}, "[number]"},
        {"1234 5678 9012 3456", {}, "[number]"},
        {"call 555-123-4567 now", {}, "call [number] now"},
        {"call (555) 123-4567 now", {}, "call [phone] now"},
        {"call 555.123.4567", {}, "call [phone]"},
        {"+1 555 123 4567", {}, "+[number]"},
        {"ID12345678901", {}, "ID[phone]"},
        {"call 5551234567x", {}, "call 5551234567x"},
        {"Write to Ann.Lee@Example.ORG.", {}, "Write to [email]."},
        // Unicode digits count as digits.
        {"\xd9\xa0\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8\xd9\xa9", {}, "[number]"},
        {"", {"Ann Lee"}, ""},
        // The whole name first, then each word; a longer word that only begins with one stays.
        {"ann lee met Annabel and LEE", {"Ann Lee", "Ann", "Lee"}, "[name] met Annabel and [name]"},
        {"Jo and Al", {"Jo", "Al"}, "Jo and Al"},
        {"Ask Dr.Who today", {"Dr.Who"}, "Ask [name] today"},
        // Signs are literal: a bracket is not a group, and a name ending in one needs a word after it.
        {"(x)+ and a(x)+y, not axy", {"(x)+"}, "(x)+ and a[name]y, not axy"},
        {"DrXWho stays", {"Dr.Who"}, "DrXWho stays"},
        {"O'Neil wrote", {"O'Neil"}, "[name] wrote"},
        // The name inside an address is gone with the address.
        {"robin@example.org says hi", {"Robin"}, "[email] says hi"},
        {"Zoë wrote", {" Zoë "}, "[name] wrote"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact_text(c.text, c.names), c.expected);
    }
}

TEST(RedactText, NamesOfTheAccount)
{
    EXPECT_EQ(redaction_names(std::nullopt), std::vector<std::string> {});
    EXPECT_EQ(redaction_names("   "), std::vector<std::string> {});
    EXPECT_EQ(redaction_names(" Ann  Lee "), (std::vector<std::string> {"Ann  Lee", "Ann", "Lee"}));
}

} // namespace
} // namespace qlm::account
