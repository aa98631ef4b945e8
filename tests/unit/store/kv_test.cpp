/*
 * Exercises the key-value calls of the store: setting, reading back and listing by prefix. The
 * listing is checked against keys that a pattern match or a case-blind comparison would confuse,
 * and a raw connection to the same file confirms what was written.
 */
#include "core/store/store.hpp"
#include "tests/unit/store/store_fixture.hpp"

#include <gtest/gtest.h>

namespace qlm::store {
namespace {

using test_support::RawDb;

TEST_F(StoreTest, KvSetReplacesAndGetFindsNothingForANewKey)
{
    EXPECT_EQ(kv_get(store, "chat.home.1").value(), std::nullopt);
    ASSERT_TRUE(kv_set(store, "chat.home.1", "first"));
    ASSERT_TRUE(kv_set(store, "chat.home.1", "second"));
    EXPECT_EQ(kv_get(store, "chat.home.1").value(), "second");
    // An empty key and an empty value are both legal, and the stored empty value reads back as
    // present, unlike the nullopt of an unknown key.
    ASSERT_TRUE(kv_set(store, "", ""));
    EXPECT_EQ(kv_get(store, "").value(), "");
    RawDb raw(path);
    // Three sets leave two rows, since the second one replaced the first; none of them is logged
    // for sync.
    EXPECT_EQ(raw.count("kv"), 2);
    EXPECT_EQ(raw.count("sync_log"), 0);
}

TEST_F(StoreTest, KvListPrefixMatchesTheBytesOfThePrefix)
{
    std::vector<std::string> const keys = {"feedback.A.1", "feedback.A.2", "feedback.a.2", "feedback.AB.1",
        "feedback.A", "x_y", "xzy1", "x_y1", "50%off", "50off", "a\\b", "a\\\\b", "caf\xC3\xA9.1",
        "caf\xC3\xA9", "cafe.1", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF.1", "zz"};
    for (auto const& key : keys)
        ASSERT_TRUE(kv_set(store, key, "v:" + key));
    struct Case {
        char const* name;
        std::string prefix;
        std::vector<std::string> keys;
    };
    // The expected keys stand in byte order, not in the order they were set: a backslash (0x5C)
    // sorts before b (0x62), so the key with two backslashes comes first. As a pattern, x_y would
    // also have matched xzy1.
    Case const cases[] = {
        {"case kept", "feedback.A.", {"feedback.A.1", "feedback.A.2"}},
        {"underscore is itself", "x_y", {"x_y", "x_y1"}},
        {"percent is itself", "50%", {"50%off"}},
        {"backslash is itself", "a\\", {"a\\\\b", "a\\b"}},
        {"multi-byte characters", "caf\xC3\xA9", {"caf\xC3\xA9", "caf\xC3\xA9.1"}},
        {"the last character", "\xF4\x8F\xBF\xBF", {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF.1"}},
        {"whole key", "zz", {"zz"}},
        {"nothing", "nothing", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto pairs = kv_list_prefix(store, c.prefix);
        ASSERT_TRUE(pairs) << pairs.error().full_text();
        std::vector<std::string> listed;
        for (auto const& [key, value] : *pairs) {
            listed.push_back(key);
            EXPECT_EQ(value, "v:" + key);
        }
        EXPECT_EQ(listed, c.keys);
    }
    EXPECT_EQ(kv_list_prefix(store, "").value().size(), keys.size());
}

} // namespace
} // namespace qlm::store
