/*
 * Checks a TOML writer by comparing its output with exact text and by reading that text back.
 * Small records are bound to key names with QLM_RECORD, and they pass through encode_document,
 * which yields either text or an error, and return through decode_document. Tests of escaping,
 * numbers and lists skip the records: they build a Value tree, write it with write_document and
 * read it with parse. Exact comparison pins layout such as blank lines and key order, while
 * reading back shows that no data was lost.
 */
#include "core/toml/toml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qlm::toml::write_test {
namespace {

enum class Kind2 { anthropic, ollama };
QLM_ENUM(Kind2, {Kind2::anthropic, "anthropic"}, {Kind2::ollama, "ollama"});

struct Runner {
    std::string id;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Memberwise equality, here and in the nested records, is what lets a whole Doc be compared
    // after a round trip.
    friend bool operator==(Runner const&, Runner const&) = default;
};
QLM_RECORD(Runner, field(&Self::id, "id", required), field(&Self::args, "args", defaulted),
    field(&Self::env, "env", defaulted));

struct Peer {
    std::string id;
    std::string name;
    std::vector<std::string> addresses;
    friend bool operator==(Peer const&, Peer const&) = default;
};
QLM_RECORD(Peer, field(&Self::id, "id", required), field(&Self::name, "name", defaulted),
    field(&Self::addresses, "addresses", defaulted));

struct Sync {
    bool enabled = true;
    // An empty optional has no TOML form, so the writer leaves the key out, whereas an empty
    // string or list is still written.
    std::optional<std::string> relay_url;
    std::uint64_t interval_secs = 30;
    std::vector<Peer> peers;
    friend bool operator==(Sync const&, Sync const&) = default;
};
// The defaults given here repeat the member initializers, so change both together; otherwise a
// default-built Sync and one read without these keys would differ.
QLM_RECORD(Sync, field(&Self::enabled, "enabled", defaulted(true)),
    field(&Self::relay_url, "relay_url", defaulted),
    field(&Self::interval_secs, "interval_secs", defaulted(std::uint64_t {30})),
    field(&Self::peers, "peers", defaulted));

struct Cloud {
    std::string service;
    friend bool operator==(Cloud const&, Cloud const&) = default;
};
QLM_RECORD(Cloud, field(&Self::service, "service", required));

struct Media {
    std::uint64_t timeout_secs = 1200;
    float size_gb = 0;
    // A map becomes a table of its own, [media.on], even though its values are plain strings.
    std::map<std::string, std::string> on;
    std::map<std::string, Cloud> cloud;
    friend bool operator==(Media const&, Media const&) = default;
};
QLM_RECORD(Media, field(&Self::timeout_secs, "timeout_secs", defaulted(std::uint64_t {1200})),
    field(&Self::size_gb, "size_gb", defaulted), field(&Self::on, "on", defaulted),
    field(&Self::cloud, "cloud", defaulted));

struct Provider {
    Kind2 kind = Kind2::anthropic;
    std::vector<std::string> models;
    friend bool operator==(Provider const&, Provider const&) = default;
};
QLM_RECORD(Provider, field(&Self::kind, "kind", required), field(&Self::models, "models", defaulted));

// Binding order sets the order of the output, except that plain keys come before tables.
// compact_at is bound last yet is written first, because a key placed after a header would belong
// to that header's table.
struct Doc {
    std::vector<Runner> runners;
    std::optional<std::string> training;
    Sync sync;
    Media media;
    std::map<std::string, Provider> providers;
    std::map<std::string, Provider> mcp;
    std::optional<std::uint8_t> compact_at;
    friend bool operator==(Doc const&, Doc const&) = default;
};
QLM_RECORD(Doc, field(&Self::runners, "runners", defaulted), field(&Self::training, "training", defaulted),
    field(&Self::sync, "sync", defaulted), field(&Self::media, "media", defaulted),
    field(&Self::providers, "providers", defaulted), field(&Self::mcp, "mcp", defaulted),
    field(&Self::compact_at, "compact_at", defaulted));

struct Sections {
    Sync sync;
};
QLM_RECORD(Sections, field(&Self::sync, "sync", defaulted));

std::string must_write(Doc const& doc)
{
    auto text = encode_document(doc);
    // EXPECT is used because ASSERT needs a function returning void. On failure the caller gets an
    // empty string and goes on, so its own comparison usually fails too.
    EXPECT_TRUE(text) << (text ? "" : text.error().full_text());
    return text ? *text : std::string();
}

Doc full_doc()
{
    Doc doc;
    doc.runners.push_back(Runner {"r1", {"a", "b"}, {{"PATH_X", "1"}}});
    doc.sync.relay_url = "https://relay/";
    doc.sync.peers = {Peer {"p1", "", {"h:1"}}, Peer {"p2", "Two", {}}};
    // Both maps are filled out of order on purpose of the expected text: std::map sorts them, so
    // "image" is written before "video", and "a b" before "ab" because a space sorts below 'b'.
    doc.media.cloud = {{"video", Cloud {"fal"}}, {"image", Cloud {"openai"}}};
    doc.providers = {{"ab", Provider {Kind2::ollama, {}}}, {"a b", Provider {Kind2::anthropic, {"m1"}}}};
    doc.compact_at = 80;
    return doc;
}

// Two-element args spread over lines, while the single address stays on one. [runners.env] belongs
// to the latest [[runners]] entry. No bare [media.cloud] or [providers] header appears, since
// their subtables imply them, but the empty mcp map needs its header to show up at all.
TEST(TomlWrite, LaysOutKeysSectionsAndArraysOfTables)
{
    EXPECT_EQ(must_write(full_doc()),
        "compact_at = 80\n"
        "\n"
        "[[runners]]\n"
        "id = \"r1\"\n"
        "args = [\n"
        "    \"a\",\n"
        "    \"b\",\n"
        "]\n"
        "\n"
        "[runners.env]\n"
        "PATH_X = \"1\"\n"
        "\n"
        "[sync]\n"
        "enabled = true\n"
        "relay_url = \"https://relay/\"\n"
        "interval_secs = 30\n"
        "\n"
        "[[sync.peers]]\n"
        "id = \"p1\"\n"
        "name = \"\"\n"
        "addresses = [\"h:1\"]\n"
        "\n"
        "[[sync.peers]]\n"
        "id = \"p2\"\n"
        "name = \"Two\"\n"
        "addresses = []\n"
        "\n"
        "[media]\n"
        "timeout_secs = 1200\n"
        "size_gb = 0.0\n"
        "\n"
        "[media.on]\n"
        "\n"
        "[media.cloud.image]\n"
        "service = \"openai\"\n"
        "\n"
        "[media.cloud.video]\n"
        "service = \"fal\"\n"
        "\n"
        "[providers.\"a b\"]\n"
        "kind = \"anthropic\"\n"
        "models = [\"m1\"]\n"
        "\n"
        "[providers.ab]\n"
        "kind = \"ollama\"\n"
        "models = []\n"
        "\n"
        "[mcp]\n");
}

// An empty list of records cannot be shown as [[runners]], which would add an element, so it is
// written as the key runners = [] and moves up among the plain keys.
TEST(TomlWrite, EmptyListsAreKeysAndEmptyTablesAreHeadersAlone)
{
    EXPECT_EQ(must_write(Doc {}),
        "runners = []\n"
        "\n"
        "[sync]\n"
        "enabled = true\n"
        "interval_secs = 30\n"
        "peers = []\n"
        "\n"
        "[media]\n"
        "timeout_secs = 1200\n"
        "size_gb = 0.0\n"
        "\n"
        "[media.on]\n"
        "\n"
        "[media.cloud]\n"
        "\n"
        "[providers]\n"
        "\n"
        "[mcp]\n");

    // Sections has no plain keys, so its output starts directly with a header.
    auto sections = encode_document(Sections {});
    ASSERT_TRUE(sections);
    EXPECT_EQ(*sections, "[sync]\nenabled = true\ninterval_secs = 30\npeers = []\n")
        << "a header on the first line has no empty line before it";
    EXPECT_EQ(write_document(Value::table()), "");
}

TEST(TomlWrite, WrittenDocumentsReadBackToTheSameRecord)
{
    for (Doc const& doc : {full_doc(), Doc {}}) {
        auto text = must_write(doc);
        auto back = decode_document<Doc>(text);
        ASSERT_TRUE(back) << back.error().full_text() << "\n" << text;
        EXPECT_EQ(*back, doc) << text;
    }
}

TEST(TomlWrite, TextsAndKeysAreEscapedAndReadBack)
{
    // Apart from "plain", these keys hold characters a bare key may not contain, or are empty, so
    // they must be quoted.
    std::vector<std::pair<std::string, std::string>> const pairs = {
        {"plain", "q\"uote and back\\slash"},
        {"a b", "line\nbreak\r\ttab"},
        {"a.b", std::string("\x01\x1f\x7f", 3)},
        {"", "\xc3\xa9 \xe2\x82\xac / ok"},
        {"\xc3\xa9t\xc3\xa9", "secret:name"},
        {"quo\"te", ""},
    };
    Value root = Value::table();
    for (auto const& [key, text] : pairs)
        root.insert(key, Value::string(text));
    auto written = write_document(root);
    EXPECT_NE(written.find("\"a b\" = \"line\\nbreak\\r\\ttab\"\n"), std::string::npos) << written;
    EXPECT_NE(written.find("\"a.b\" = \"\\u0001\\u001F\\u007F\"\n"), std::string::npos) << written;
    EXPECT_NE(written.find("\"\" = "), std::string::npos) << written;

    // Reading back covers the pairs that have no text check above, such as the quote, the
    // backslash and the non-ASCII key.
    auto back = parse(written);
    ASSERT_TRUE(back) << back.error().full_text() << "\n" << written;
    EXPECT_EQ(*back, root);
}

TEST(TomlWrite, TextsThatAreNotUtf8AreMendedSoTheFileReadsBack)
{
    Value root = Value::table();
    // 0xFF never occurs in UTF-8, and 0xC3 is a lead byte with nothing after it. Each is replaced
    // by U+FFFD, the bytes EF BF BD.
    root.insert("a\xff", Value::string("b\xc3"));
    auto written = write_document(root);
    EXPECT_EQ(written, "\"a\xef\xbf\xbd\" = \"b\xef\xbf\xbd\"\n");
    // Only success is checked, because the mended text no longer equals the original tree.
    EXPECT_TRUE(parse(written));
}

TEST(TomlWrite, NumbersAndLists)
{
    struct Case {
        char const* name;
        Value value;
        char const* line;
    };
    auto list = [](std::vector<Value> elements) {
        Value array = Value::array();
        for (auto& element : elements)
            array.push(std::move(element));
        return array;
    };
    // Whole floats keep ".0" so that they read back as floats, not integers. 1.1f widened to
    // double is not 1.1, hence the long digits. Only an outermost list with two or more elements
    // is split over lines.
    Case const cases[] = {
        {"a single-precision float widened", Value::floating(static_cast<double>(1.1f)),
            "v = 1.100000023841858\n"},
        {"a whole float", Value::floating(3.0), "v = 3.0\n"},
        {"a large float", Value::floating(1e16), "v = 1e+16\n"},
        {"a small float", Value::floating(0.000001), "v = 1e-6\n"},
        {"negative zero", Value::floating(-0.0), "v = -0.0\n"},
        {"not a number", Value::floating(std::nan("")), "v = nan\n"},
        {"infinity", Value::floating(-std::numeric_limits<double>::infinity()), "v = -inf\n"},
        {"the smallest integer", Value::integer(std::numeric_limits<std::int64_t>::min()),
            "v = -9223372036854775808\n"},
        {"an empty list", list({}), "v = []\n"},
        {"a list of one", list({Value::string("x")}), "v = [\"x\"]\n"},
        {"a list of two", list({Value::integer(1), Value::integer(2)}), "v = [\n    1,\n    2,\n]\n"},
        {"a nested list stays on one line", list({list({Value::integer(1), Value::integer(2)}), list({})}),
            "v = [\n    [1, 2],\n    [],\n]\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Value root = Value::table();
        root.insert("v", c.value);
        auto written = write_document(root);
        EXPECT_EQ(written, c.line);
        auto back = parse(written);
        ASSERT_TRUE(back) << back.error().full_text();
        // The nan case passes only if Value equality accepts two nan floats, which plain double
        // comparison would not.
        EXPECT_EQ(*back, root);
    }
}

TEST(TomlWrite, UnsignedValuesBeyondTomlIntegersCannotBeWritten)
{
    Doc doc;
    // TOML integers are handled as signed 64-bit here: 9223372036854775807 is the last value that
    // encodes, and adding one must give an error instead of wrapping to a negative number.
    doc.sync.interval_secs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(encode_document(doc));
    doc.sync.interval_secs += 1;
    auto text = encode_document(doc);
    // Stops the test here if encoding succeeded, since there would be no error to inspect below.
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "out-of-range value for u64 type");
}

} // namespace
} // namespace qlm::toml::write_test
