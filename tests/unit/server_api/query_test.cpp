/*
 * Feeds request targets to query_record and query_map and checks the percent and form decoders on
 * their own. The record structs mix required, defaulted and optional fields of several types. run
 * walks a table of targets, and outcome turns each into one string, the record as JSON or the
 * refusal's message, to compare with the expected text. get builds the request in memory, so no
 * server is needed.
 */
#include "server/api/percent.hpp"
#include "server/api/query.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qlm::api::query_test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

struct SharedMessagesQuery {
    std::string chat;
    std::int64_t after = 0;
};
// The kinds of field differ when the key is absent: required refuses, defaulted keeps the member's
// initializer, here 0, and optional leaves the member empty, which is written as null.
QLM_RECORD(
    SharedMessagesQuery, field(&Self::chat, "chat", required), field(&Self::after, "after", defaulted));

struct MediaSearchQuery {
    std::string q;
    std::optional<std::string> kind;
};
QLM_RECORD(MediaSearchQuery, field(&Self::q, "q", required), field(&Self::kind, "kind", optional));

// One signed and one unsigned field, so the same text can meet both ranges: -1 is a value for
// since and an invalid digit for limit.
struct SyncLogQuery {
    std::optional<std::int64_t> since;
    std::optional<std::uint64_t> limit;
};
QLM_RECORD(SyncLogQuery, field(&Self::since, "since", optional), field(&Self::limit, "limit", optional));

struct DirsQuery {
    std::optional<std::string> path;
    std::optional<bool> hidden;
    std::optional<bool> files;
};
QLM_RECORD(DirsQuery, field(&Self::path, "path", optional), field(&Self::hidden, "hidden", optional),
    field(&Self::files, "files", optional));

struct SessionDeleteQuery {
    bool forever = false;
};
QLM_RECORD(SessionDeleteQuery, field(&Self::forever, "forever", defaulted));

struct ModelsQuery {
    std::optional<std::string> own;
};
QLM_RECORD(ModelsQuery, field(&Self::own, "own", optional));

struct CardsQuery {
    std::string repos;
};
QLM_RECORD(CardsQuery, field(&Self::repos, "repos", required));

server::http::Request get(std::string_view target)
{
    auto parts = server::http::split_target(target);
    return {.method = "GET", .target = std::string(target), .path = parts.path, .query = parts.query};
}

constexpr std::string_view PREFIX = "Failed to deserialize query string: ";

// The record read as compact JSON (none written as null), or the refusal's message after checking
// its status, content type and prefix.
template <typename T>
std::string outcome(std::string_view target)
{
    auto read = query_record<T>(get(target));
    if (read)
        return codec::to_json(*read);
    auto const& refusal = read.error();
    // These checks are EXPECT because ASSERT returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_EQ(refusal.status, 400);
    EXPECT_EQ(refusal.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refusal.headers.size(), 1u);
    // Must come before substr, which throws if the body is shorter than PREFIX. A missing prefix
    // then shows up as a failed comparison that includes the whole body.
    if (!refusal.body.starts_with(PREFIX))
        return "unprefixed: " + refusal.body;
    return "refused: " + refusal.body.substr(PREFIX.size());
}

struct Case {
    char const* target;
    char const* expected;
};

template <typename T>
void run(std::vector<Case> const& cases)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(outcome<T>(c.target), c.expected);
    }
}

TEST(QueryRecord, PresenceAndDefaults)
{
    // A key that is present but empty is not absent: after= is refused by the integer conversion
    // instead of falling back to 0. %2B5 decodes to +5 and is read as 5. Keys match by case, so
    // Chat is ignored as unknown and is no duplicate of chat. Only the first equals sign splits a
    // pair, so chat=a=b=c gives a=b=c.
    run<SharedMessagesQuery>({
        {"/api/shared/held", "refused: missing field `chat`"},
        {"/api/shared/messages?chat=abc", R"({"chat":"abc","after":0})"},
        {"/api/shared/messages?chat=abc&after=", "refused: cannot parse integer from empty string"},
        {"/api/shared/messages?chat=abc&after=%2B5", R"({"chat":"abc","after":5})"},
        {"/api/shared/messages?chat=abc&after=-7", R"({"chat":"abc","after":-7})"},
        {"/api/shared/messages?chat=a&chat=b", "refused: duplicate field `chat`"},
        {"/api/shared/messages?chat=a&Chat=b", R"({"chat":"a","after":0})"},
        {"/api/shared/messages?&chat=a&&", R"({"chat":"a","after":0})"},
        {"/api/shared/messages?=x&chat=a", R"({"chat":"a","after":0})"},
        {"/api/shared/messages?chat", R"({"chat":"","after":0})"},
        {"/api/shared/messages?chat=a=b=c", R"({"chat":"a=b=c","after":0})"},
        {"/api/shared/messages?after=1", "refused: missing field `chat`"},
        {"/api/shared/messages?", "refused: missing field `chat`"},
    });
    run<CardsQuery>({
        {"/api/local/cards?repos=", R"({"repos":""})"},
        {"/api/local/cards", "refused: missing field `repos`"},
    });
    run<ModelsQuery>({
        {"/api/models?own", R"({"own":""})"},
        {"/api/models?own=1", R"({"own":"1"})"},
        {"/api/models", R"({"own":null})"},
    });
    run<SessionDeleteQuery>({
        {"/api/sessions/x?forever=true", R"({"forever":true})"},
        {"/api/sessions/x?forever=false", R"({"forever":false})"},
        {"/api/sessions/x", R"({"forever":false})"},
    });
}

TEST(QueryRecord, DecodingOfKeysAndValues)
{
    // Keys are decoded before they are matched, so %71 finds q. An escape without two hex digits
    // stays as it stands, and a decoded byte that is not valid UTF-8 becomes the replacement
    // character.
    run<MediaSearchQuery>({
        {"/api/media/search?q=flux+dev&kind=image", R"({"q":"flux dev","kind":"image"})"},
        {"/api/media/search?q=a%20b%2Bc", R"({"q":"a b+c","kind":null})"},
        {"/api/media/search?q=%zz%4", R"({"q":"%zz%4","kind":null})"},
        {"/api/media/search?q=%FF", "{\"q\":\"\xEF\xBF\xBD\",\"kind\":null}"},
        {"/api/media/search?q=%E2%80%94%e2%80%94", "{\"q\":\"\xE2\x80\x94\xE2\x80\x94\",\"kind\":null}"},
        {"/api/media/search?%71=encoded+key", R"({"q":"encoded key","kind":null})"},
        {"/api/media/search?q=+x+", R"({"q":" x ","kind":null})"},
        {"/api/media/search?q=a&kind=", R"({"q":"a","kind":""})"},
    });
}

TEST(QueryRecord, ConversionFailuresAndTheirOrder)
{
    // Pairs are handled from left to right and the first failure wins: since=5&since=x is refused
    // for the repeated key before x is converted, while since=x&since=5 fails on x first. Digits
    // go the same way: 99999999999999999999x overflows before x is reached, but
    // 12x99999999999999999999 stops at x. A raw plus arrives as a blank, so limit=+ and since=+-1
    // fail on that blank, not on a sign.
    run<SyncLogQuery>({
        {"/api/sync/log?since=5&since=x", "refused: duplicate field `since`"},
        {"/api/sync/log?since=x&since=5", "refused: invalid digit found in string"},
        {"/api/sync/log?limit=-1", "refused: invalid digit found in string"},
        {"/api/sync/log?since=-1", R"({"since":-1,"limit":null})"},
        {"/api/sync/log?limit=18446744073709551615", R"({"since":null,"limit":18446744073709551615})"},
        {"/api/sync/log?limit=18446744073709551616", "refused: number too large to fit in target type"},
        {"/api/sync/log?since=9223372036854775807", R"({"since":9223372036854775807,"limit":null})"},
        {"/api/sync/log?since=9223372036854775808", "refused: number too large to fit in target type"},
        {"/api/sync/log?since=-9223372036854775808", R"({"since":-9223372036854775808,"limit":null})"},
        {"/api/sync/log?since=-9223372036854775809", "refused: number too small to fit in target type"},
        {"/api/sync/log?since=99999999999999999999x", "refused: number too large to fit in target type"},
        {"/api/sync/log?since=12x99999999999999999999", "refused: invalid digit found in string"},
        {"/api/sync/log?since=007", R"({"since":7,"limit":null})"},
        {"/api/sync/log?limit=+", "refused: invalid digit found in string"},
        {"/api/sync/log?since=-", "refused: invalid digit found in string"},
        {"/api/sync/log?since=+-1", "refused: invalid digit found in string"},
        {"/api/sync/log?since=1.5", "refused: invalid digit found in string"},
        {"/api/sync/log?since=1e3", "refused: invalid digit found in string"},
        {"/api/sync/log?since=+1+", "refused: invalid digit found in string"},
        {"/api/sync/log?limit=", "refused: cannot parse integer from empty string"},
        {"/api/sync/log?limit=x&limit=y", "refused: invalid digit found in string"},
    });
    // Only the exact words true and false convert, so files= is refused although path= is accepted
    // as an empty string.
    run<DirsQuery>({
        {"/api/fs/dirs?files=1", "refused: provided string was not `true` or `false`"},
        {"/api/fs/dirs?files=True", "refused: provided string was not `true` or `false`"},
        {"/api/fs/dirs?files=", "refused: provided string was not `true` or `false`"},
        {"/api/fs/dirs?files=true&hidden=false", R"({"path":null,"hidden":false,"files":true})"},
        {"/api/fs/dirs?path=", R"({"path":"","hidden":null,"files":null})"},
        {"/api/fs/dirs?path=~%2Fnotes&hidden=true", R"({"path":"~/notes","hidden":true,"files":null})"},
        {"/api/fs/dirs?files=yes&files=true", "refused: provided string was not `true` or `false`"},
    });
}

TEST(QueryMap, EveryPairLastValueWins)
{
    // Four keys remain once the empty pairs are dropped: a is given twice and keeps 2, b has no
    // value, and =e has an empty key, which the map keeps. ElementsAre also checks the order, with
    // the empty key first.
    auto const map = query_map(get("/api/hooks/h1?a=1&a=2&b&=e&c=x+y%21&&"));
    EXPECT_THAT(map, ElementsAre(Pair("", "e"), Pair("a", "2"), Pair("b", ""), Pair("c", "x y!")));
    EXPECT_TRUE(query_map(get("/api/selftest")).empty());
    EXPECT_TRUE(query_map(get("/api/selftest?")).empty());
}

TEST(PercentDecode, BytesThenUtf8)
{
    struct Case {
        char const* name;
        char const* raw;
        char const* decoded;
    };
    // Escapes become bytes first and UTF-8 is checked on the result, so three escapes can make up
    // one character. There is a single pass: %2541 gives %41, which is not decoded again to A.
    Case const cases[] = {
        {"a blank", "a%20b", "a b"},
        {"not hexadecimal", "%zz", "%zz"},
        {"one character after it at the end", "a%4", "a%4"},
        {"a lone percent at the end", "50%", "50%"},
        {"both cases", "%e2%80%94%E2%80%94", "\xE2\x80\x94\xE2\x80\x94"},
        {"an ill-formed byte", "%FF", "\xEF\xBF\xBD"},
        {"plus stays a plus", "a+b", "a+b"},
        {"escaped percent is not decoded twice", "%2541", "%41"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(percent_decode(c.raw), c.decoded);
    }
    // In form decoding a raw plus becomes a blank, while the plus that comes from %2B stays.
    EXPECT_EQ(form_decode("a+b%2B"), "a b+");
}

} // namespace
} // namespace qlm::api::query_test
