// Differential test: valid documents are read by our reader and by nlohmann-json, and the trees
// must agree. nlohmann-json serves only as this oracle.
#include "core/json/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>

namespace qlm::json {
namespace {

// Writes a random valid document, with varied whitespace, escapes and number forms.
class Generator {
public:
    // The seed fixes the whole run: mt19937's output is laid down by the standard and pick() takes
    // a plain remainder of it, so a failing document comes up again on the next run.
    explicit Generator(unsigned seed)
        : m_random(seed)
    {
    }

    std::string document()
    {
        std::string text;
        space(text);
        value(text, 0);
        space(text);
        return text;
    }

private:
    // Gives 0 to n - 1; n must not be zero. The slight bias of the remainder does not matter here.
    unsigned pick(unsigned n) { return static_cast<unsigned>(m_random() % n); }

    void space(std::string& text)
    {
        static char const* const SPACES[] = {"", "", "", " ", "\n", "\t", "\r\n  ", "  "};
        text += SPACES[pick(8)];
    }

    void string(std::string& text)
    {
        // Each piece is valid in itself, so any sequence of them is a valid string; that is why
        // the surrogate pair is one piece and not two.
        static char const* const PIECES[] = {"a", "Z", "key", "caf\xc3\xa9", "\xe2\x82\xac",
            "\xf0\x9f\x98\x80", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u00e9",
            "\\u20AC", "\\ud83d\\ude00", "\\u0000", " ", "0", "\x7f"};
        text += '"';
        for (unsigned i = pick(6); i > 0; --i)
            text += PIECES[pick(sizeof PIECES / sizeof *PIECES)];
        text += '"';
    }

    void number(std::string& text)
    {
        // Both sides of the limits of u64 and i64, where an integer turns into a float, and
        // doubles near the ends of their range. None overflows a double, since such a document
        // would be refused; 1e-400 merely becomes zero.
        static char const* const NUMBERS[] = {"0", "1", "-1", "42", "18446744073709551615",
            "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "0.5", "-2.25", "1e10",
            "1E-5", "6.02214076e23", "123456789012345678901234567890", "1.7976931348623157e308", "4.9e-324",
            "0.1", "3.141592653589793", "-0.0", "1e-400", "2.5E+3", "100000000000000000000000"};
        if (pick(3) == 0) {
            // The cast comes before the subtraction because an unsigned difference could wrap. A
            // draw of 0 gives -2147483648 and one of 4294967295 gives 2147483647.
            text += std::to_string(static_cast<long long>(m_random()) - 2147483648LL);
            return;
        }
        text += NUMBERS[pick(sizeof NUMBERS / sizeof *NUMBERS)];
    }

    void value(std::string& text, int depth)
    {
        // Past depth 6 the draw stops at 4, which leaves the scalars and ends the recursion: at
        // most seven containers are nested, far under the reader's limit.
        unsigned kind = depth > 6 ? pick(5) : pick(8);
        switch (kind) {
        case 0: text += "null"; break;
        case 1: text += pick(2) ? "true" : "false"; break;
        case 2:
        case 3: number(text); break;
        case 4: string(text); break;
        case 5:
        case 6: {
            text += '{';
            // A comma goes before each member but the first, so none trails. Keys may repeat, for
            // instance when two are empty, so both readers must settle duplicates alike.
            for (unsigned i = pick(5), first = 1; i > 0; --i, first = 0) {
                if (!first)
                    text += ',';
                space(text);
                string(text);
                space(text);
                text += ':';
                space(text);
                value(text, depth + 1);
                space(text);
            }
            text += '}';
            break;
        }
        default: {
            text += '[';
            for (unsigned i = pick(5), first = 1; i > 0; --i, first = 0) {
                if (!first)
                    text += ',';
                space(text);
                value(text, depth + 1);
                space(text);
            }
            text += ']';
        }
        }
    }

    std::mt19937 m_random;
};

// Whether our value and nlohmann's hold the same tree. Objects of both are in byte order of keys.
bool same(Value const& ours, nlohmann::json const& theirs, std::string& where)
{
    // The kind of our value picks the test, and the other value must match in kind as well as
    // content. On a mismatch each level puts its own step in front of where as the calls return,
    // so a fault in the third element under key a reads .a[2]; a fault at the root leaves it
    // empty.
    switch (ours.kind()) {
    case Kind::Null: return theirs.is_null();
    case Kind::Bool: return theirs.is_boolean() && theirs.get<bool>() == ours.bool_value();
    case Kind::U64: return theirs.is_number_unsigned() && theirs.get<std::uint64_t>() == ours.u64();
    case Kind::I64:
        // is_number_integer() is also true of nlohmann's unsigned numbers, so they are ruled out
        // separately; a non-negative integer has to be U64 on our side.
        return theirs.is_number_integer() && !theirs.is_number_unsigned()
            && theirs.get<std::int64_t>() == ours.i64();
    // Exact equality, as both readers must round to the same double. It does not tell -0.0 from
    // 0.0.
    case Kind::F64: return theirs.is_number_float() && theirs.get<double>() == ours.f64();
    case Kind::String: return theirs.is_string() && theirs.get_ref<std::string const&>() == ours.string();
    case Kind::Array: {
        if (!theirs.is_array() || theirs.size() != ours.array().size())
            return false;
        for (std::size_t i = 0; i < theirs.size(); ++i)
            if (!same(ours.array()[i], theirs[i], where))
                return where.insert(0, "[" + std::to_string(i) + "]"), false;
        return true;
    }
    case Kind::Object: {
        if (!theirs.is_object() || theirs.size() != ours.object().size())
            return false;
        // The two objects are walked in step. Equal sizes keep member from passing the end, and
        // comparing keys catches a different order too.
        auto member = ours.object().begin();
        for (auto const& [key, value] : theirs.items()) {
            if (member->key.view() != key || !same(member->value, value, where))
                return where.insert(0, "." + key), false;
            ++member;
        }
        return true;
    }
    }
    return false;
}

TEST(JsonOracle, ValidDocumentsReadAlike)
{
    Generator generator(20240611);
    for (int i = 0; i < 3000; ++i) {
        std::string text = generator.document();
        SCOPED_TRACE(text);
        auto ours = parse_bytes(text);
        ASSERT_TRUE(ours) << ours.error().message();
        auto theirs = nlohmann::json::parse(text);
        std::string where;
        EXPECT_TRUE(same(*ours, theirs, where)) << "differs at " << where;

        // What we write reads back, by both readers, to the same tree.
        for (std::string const& written : {to_string(*ours), to_pretty_string(*ours)}) {
            // Reading the text with nlohmann-json as well catches a fault that our writer and
            // reader share and that would cancel out between them.
            auto again = parse_bytes(written);
            ASSERT_TRUE(again) << again.error().message() << " in " << written;
            EXPECT_EQ(*again, *ours);
            std::string where_again;
            EXPECT_TRUE(same(*again, nlohmann::json::parse(written), where_again))
                << "differs at " << where_again;
        }
    }
}

} // namespace
} // namespace qlm::json
