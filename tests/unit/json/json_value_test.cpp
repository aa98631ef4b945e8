/*
 * Checks how JSON values, keys, arrays and objects behave in memory, with parse and to_string used
 * to build trees and to show results. Objects are filled member by member or by adopting a whole
 * range of unsorted members, and both ways must end alike: keys in byte order, each once, with its
 * last value. Many key texts lie around 15 bytes, where a key's packed form gives way to its text.
 * The tests share no state, and the random ones use fixed seeds.
 */
#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qlm::json {
namespace {

TEST(JsonValue, KindsAndNumbers)
{
    EXPECT_TRUE(Value().is_null());
    EXPECT_EQ(Value(true).kind(), Kind::Bool);
    EXPECT_EQ(Value(5).kind(), Kind::U64) << "a non-negative integer is held unsigned";
    EXPECT_EQ(Value(std::int64_t(-5)).kind(), Kind::I64);
    EXPECT_EQ(Value(5u).as_i64(), 5);
    // Integer conversions yield nothing when the number does not fit: UINT64_MAX is above the
    // signed range, and -1 is below the unsigned one.
    EXPECT_FALSE(Value(UINT64_MAX).as_i64());
    EXPECT_FALSE(Value(-1).as_u64());
    EXPECT_EQ(Value(-1).as_f64(), -1.0);
    EXPECT_EQ(Value(2.5).as_f64(), 2.5);
    EXPECT_FALSE(Value("x").as_f64());
    // JSON has no infinity, so the constructor turns it into null.
    EXPECT_TRUE(Value(std::numeric_limits<double>::infinity()).is_null());
    EXPECT_NE(Value(1), Value(1.0)) << "an integer and a float are different values";
    EXPECT_EQ(Value(0.0), Value(-0.0));
}

TEST(JsonValue, TextsInlineAndOnTheHeap)
{
    // 13 to 16 step across the 15-byte limit of a packed key; 100,000 is far too long to be held
    // inline.
    for (std::size_t size : {0, 1, 13, 14, 15, 16, 100, 100'000}) {
        SCOPED_TRACE(size);
        std::string text(size, 'q');
        Value value(text);
        EXPECT_EQ(value.string(), text);
        Value copy = value;
        EXPECT_EQ(copy.string(), text);
        Value moved = std::move(copy);
        EXPECT_EQ(moved.string(), text);
        // A moved-from value becomes null, not an empty string.
        EXPECT_TRUE(copy.is_null());
        Key key(text);
        EXPECT_EQ(key.view(), text);
        Key key_copy = key;
        EXPECT_EQ(key_copy, key);
    }
}

TEST(JsonValue, ObjectKeepsKeysSortedAndOnce)
{
    Object object;
    object.insert_or_assign("b", Value(1));
    object.insert_or_assign("a", Value(2));
    object.insert_or_assign("c", Value(3));
    object.insert_or_assign("a", Value(4));
    ASSERT_EQ(object.size(), 3u);
    EXPECT_EQ(object.begin()[0].key, "a");
    EXPECT_EQ(object.begin()[0].value, Value(4));
    EXPECT_EQ(object.begin()[2].key, "c");
    EXPECT_TRUE(object.contains("b"));
    EXPECT_FALSE(object.contains("B"));
    EXPECT_TRUE(object.erase("b"));
    EXPECT_FALSE(object.erase("b"));
    EXPECT_EQ(to_string(Value(object)), R"({"a":4,"c":3})");

    // Byte order: upper case before lower case, multi-byte characters last.
    Object bytes {{"z", Value(1)}, {"Z", Value(2)}, {"\xc3\xa9", Value(3)}, {"a", Value(4)}};
    // 0xC3 comes last only when bytes compare as unsigned; as a signed char it would be negative
    // and come before Z.
    EXPECT_EQ(to_string(Value(bytes)), "{\"Z\":2,\"a\":4,\"z\":1,\"\xc3\xa9\":3}");

    // Many members added out of order, with repeats: the last value of each key stays.
    std::vector<Member> members;
    for (int i = 0; i < 200; ++i)
        members.push_back({Key(std::to_string(i % 50)), Value(i)});
    Object adopted = Object::adopt(members.data(), members.data() + members.size());
    ASSERT_EQ(adopted.size(), 50u);
    // Key 7 is given at 7, 57, 107 and 157, so 157 stays.
    EXPECT_EQ(*adopted.find("7"), Value(157));
    // Strictly less for each neighbouring pair proves both the order and the absence of repeats.
    // The order is that of text, so "10" comes before "2".
    for (std::size_t i = 1; i < adopted.size(); ++i)
        EXPECT_LT(adopted.begin()[i - 1].key.view(), adopted.begin()[i].key.view());
}

// Keys of up to 15 bytes are ordered by their packed bytes, longer ones by their text: both must
// give byte order, a key before any longer key it begins, zero bytes included.
TEST(JsonValue, KeysOrderAsTheirBytes)
{
    // Texts with zero bytes need an explicit length, or they would end at the first zero. Several
    // pairs differ only in a trailing zero or in one late byte: "abcdefghi" must come before the
    // shorter "abcdefgi", because the eighth byte decides before the length does.
    std::vector<std::string> keys = {"", "a", "ab", std::string("ab\0", 3), std::string("ab\0\0", 4),
        std::string("\0", 1), std::string("a\0b", 3), "abcdefg", "abcdefgh", "abcdefghi", "abcdefghijklmn",
        "abcdefghijklmno", "abcdefghijklmnop", "abcdefghijklmnoq", "abcdefghijklmnp", "abcdefgi", "b",
        "\x7f", "\xc3\xa9", "\xff", std::string("abcdefghijklmn\0", 15), std::string("abcdefghijklmno\0", 16)};
    std::vector<std::string> sorted = keys;
    // std::string compares its bytes as unsigned, which gives a reference order independent of
    // Key.
    std::sort(sorted.begin(), sorted.end());
    std::mt19937 random(3);
    for (int round = 0; round < 20; ++round) {
        std::shuffle(keys.begin(), keys.end(), random);
        std::vector<Member> members;
        for (std::size_t i = 0; i < keys.size(); ++i)
            members.push_back({Key(keys[i]), Value(i)});
        // A repeat of the first key, given last, is the one kept.
        members.push_back({Key(keys[0]), Value("last")});
        Object object = Object::adopt(members.data(), members.data() + members.size());
        ASSERT_EQ(object.size(), sorted.size());
        for (std::size_t i = 0; i < sorted.size(); ++i)
            EXPECT_EQ(object.begin()[i].key.view(), sorted[i]) << "at " << i << " in round " << round;
        EXPECT_EQ(*object.find(keys[0]), Value("last"));
    }
}

// Short keys are looked up by their packed bytes, long ones by their text: every key of an
// object is found with its value, and no other text finds anything, whatever the mix.
TEST(JsonValue, FindsEveryKeyAndNoOther)
{
    std::vector<std::string> const texts = {"", "a", "ab", std::string("ab\0", 3), std::string("\0", 1), "b", "kind",
        "key_version", "abcdefghijklmn", "abcdefghijklmno", "abcdefghijklmnop", "abcdefghijklmnoq",
        std::string("abcdefghijklmno\0", 16), std::string("abcdefghijklmn\0", 15), "\xff", "\xc3\xa9",
        std::string(40, 'z'), std::string(39, 'z')};
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::vector<Member> members;
        std::vector<bool> present(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // Each text is in or out with even chance, so the rounds vary the mix of short and
            // long keys in one object.
            present[i] = random() % 2 == 0;
            if (present[i])
                members.push_back({Key(texts[i]), Value(i)});
        }
        Object const object = Object::adopt(members.data(), members.data() + members.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE(i);
            auto const* found = object.find(texts[i]);
            if (!present[i]) {
                EXPECT_EQ(found, nullptr);
                continue;
            }
            ASSERT_NE(found, nullptr);
            // The value is the text's index, so a lookup that landed on a near neighbour, such as
            // 39 z's for 40, would show a different number.
            EXPECT_EQ(*found, Value(i));
        }
    }
}

TEST(JsonValue, ArrayOperations)
{
    Array array {Value(1), Value("two")};
    array.push_back(Value(Array {Value(3)}));
    ASSERT_EQ(array.size(), 3u);
    EXPECT_EQ(array[1].string(), "two");
    array.pop_back();
    EXPECT_EQ(array.size(), 2u);
    Array copy = array;
    array.clear();
    EXPECT_TRUE(array.empty());
    EXPECT_EQ(copy.size(), 2u);
    EXPECT_EQ(to_string(Value(copy)), R"([1,"two"])");
}

TEST(JsonValue, AssigningAPartOfItself)
{
    // The innermost object is about to be moved onto the root that owns it. The assignment must
    // take hold of the source before it lets the old tree go, or it would read freed memory. The
    // text is longer than 15 bytes so that more than a small inline value is at stake.
    auto value = parse(R"({"a":{"b":[1,2,{"c":"deep text that is long enough"}]}})");
    ASSERT_TRUE(value);
    Value inner = *value->find("a");
    *value = std::move(value->object().find("a")->object().find("b")->array()[2]);
    EXPECT_EQ(to_string(*value), R"({"c":"deep text that is long enough"})");
    Value same = inner;
    // Self-assignment must not release the content before copying it; the separate copy shows what
    // should remain.
    inner = inner;
    EXPECT_EQ(inner, same);
}

TEST(JsonValue, LookUp)
{
    auto value = parse(R"({"a":{"b":5}})");
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["a"]["b"], Value(5));
    // A missing key reads as null, and null can be indexed again, so a chain of lookups needs no
    // check at each step.
    EXPECT_TRUE((*value)["missing"]["b"].is_null());
    EXPECT_EQ(value->find("a")->find("b")->as_u64(), 5u);
    EXPECT_EQ(Value(3).find("a"), nullptr);
}

// Copying, comparing and destroying work with a list of their own, not recursion.
TEST(JsonValue, VeryDeepTrees)
{
    Value value;
    // Each round adds an object and an array, which makes 600,000 nested containers: deep enough
    // for one stack frame per level to overflow an ordinary stack.
    for (int i = 0; i < 300'000; ++i) {
        Object object;
        object.insert_or_assign("k", std::move(value));
        Array array;
        array.push_back(Value(std::move(object)));
        value = Value(std::move(array));
    }
    Value copy = value;
    EXPECT_EQ(copy, value);
    // The non-const index adds the missing key. The original must not see it, which shows that the
    // copy shares no changeable state.
    copy.array()[0].object()["other"] = Value(1);
    EXPECT_NE(copy, value);
}

} // namespace
} // namespace qlm::json
