// The reader against the pinned @huggingface/gguf parser, run by node on the same files: every key
// and value it reads, ours reads alike (lists cut to their first 64 values, the "tokenizer.ggml."
// pairs dropped).
#include "core/gguf/gguf.hpp"
#include "core/json/json.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/gguf_head.hpp"
#include "tests/unit/gguf/programs.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qlm;
using namespace qlm::gguf::testing;

// Their value, written as gguf_dump.mjs writes it, turned into ours.
std::optional<gguf::GgufValue> from_oracle(json::Value const& v)
{
    // Integers arrive as JSON text, not as JSON numbers: 18446744073709551615 does not fit a
    // double exactly and would be rounded on the way.
    if (auto const* i = v.find("i")) {
        auto text = std::string(i->as_string().value_or(""));
        // The sign has to be looked at before parsing, because std::stoull accepts "-1" and wraps
        // it to 2^64 - 1. A signed value that is not negative still becomes an unsigned one here,
        // which same() allows for. Text without digits makes either parser throw.
        if (text.starts_with('-'))
            return gguf::GgufValue {std::int64_t(std::stoll(text))};
        return gguf::GgufValue {std::uint64_t(std::stoull(text))};
    }
    if (auto const* f = v.find("f"))
        return gguf::GgufValue {f->as_f64().value_or(-1)};
    if (auto const* b = v.find("b"))
        return gguf::GgufValue {b->as_bool().value_or(false)};
    if (auto const* s = v.find("s"))
        return gguf::GgufValue {std::string(s->as_string().value_or(""))};
    if (auto const* a = v.find("a")) {
        gguf::GgufList list;
        for (auto const& item : *a->as_array()) {
            // The cut is applied again at each nesting level through the recursion. Without it a
            // list of 100 would meet our 64 and same() would fail on the length alone.
            if (list.size() == gguf::MAX_LIST)
                break;
            auto element = from_oracle(item);
            // One element of an unknown kind gives up the whole list; skipping it would shift the
            // later elements against ours.
            if (!element)
                return std::nullopt;
            list.push_back(std::move(*element));
        }
        return gguf::GgufValue {std::move(list)};
    }
    return std::nullopt;
}

// Signed and unsigned kinds are told apart by the type code, which the oracle's values do not
// carry: compare integers by their value.
bool same(gguf::GgufValue const& ours, gguf::GgufValue const& theirs)
{
    // 128 bits hold the full range of both 64-bit kinds, so 2^64 - 1 and -1 stay different. A cast
    // of one kind to the other would make them equal.
    auto as_wide = [](gguf::GgufValue const& x) -> std::optional<__int128> {
        if (auto const* u = std::get_if<std::uint64_t>(&x.v))
            return __int128(*u);
        if (auto const* s = std::get_if<std::int64_t>(&x.v))
            return __int128(*s);
        return std::nullopt;
    };
    // Once ours is an integer the answer is settled here: a value of theirs that is no integer
    // gives an empty b, and so false.
    if (auto a = as_wide(ours)) {
        auto b = as_wide(theirs);
        return b && *a == *b;
    }
    auto const* la = std::get_if<gguf::GgufList>(&ours.v);
    auto const* lb = std::get_if<gguf::GgufList>(&theirs.v);
    // Lists go through same() element by element, since plain equality would tell a signed 5 from
    // an unsigned 5 inside them. The size check comes first because the loop indexes both lists
    // with one counter.
    if (la && lb) {
        if (la->size() != lb->size())
            return false;
        for (std::size_t i = 0; i < la->size(); ++i)
            if (!same((*la)[i], (*lb)[i]))
                return false;
        return true;
    }
    // Floating-point values are compared exactly, with no tolerance.
    return ours == theirs;
}

// Gives each head with the name that a failing comparison is traced under.
std::vector<std::pair<std::string, HeadWriter>> heads()
{
    std::vector<std::pair<std::string, HeadWriter>> out;
    for (std::uint32_t version : {2u, 3u}) {
        HeadWriter w(version);
        // The integers sit at the ends of their ranges, where a wrong width or sign shows. The
        // lowest I32 and I64 values are written as a subtraction because the positive literal,
        // 2147483648 for I32, does not fit the type before the minus is applied.
        w.add("u8", U8, le<std::uint8_t>(255))
            .add("i8", I8, le<std::int8_t>(-128))
            .add("u16", U16, le<std::uint16_t>(65535))
            .add("i16", I16, le<std::int16_t>(-32768))
            .add("u32", U32, le<std::uint32_t>(4'294'967'295u))
            .add("i32", I32, le<std::int32_t>(-2'147'483'647 - 1))
            .add("f32", F32, le<float>(1.1f))
            .add("bool", BOOL, le<std::uint8_t>(1))
            .add("bool other byte", BOOL, le<std::uint8_t>(7))
            .add("u64", U64, le<std::uint64_t>(18'446'744'073'709'551'615ull))
            .add("i64", I64, le<std::int64_t>(-9'223'372'036'854'775'807ll - 1))
            .add("f64", F64, le<double>(6.02214076e23))
            .text("text", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")
            .text("bad utf8", "a\xff\xc3(b\xe2\x82")
            .text("empty", "");
        out.emplace_back("every value type, version " + std::to_string(version), std::move(w));
    }
    {
        // A hundred elements are more than the reader keeps, so these two lists exercise the cut.
        std::string hundred, floats;
        for (std::uint32_t i = 0; i < 100; ++i) {
            hundred += le<std::uint32_t>(i * 3);
            floats += le<float>(float(i) / 7);
        }
        std::string tokens, scores;
        // With its 8-byte length each token takes at least 10 bytes, so the tokens alone run past
        // 1.5 MB and a file reader has to refill its 1 MiB buffer while skipping them.
        for (int i = 0; i < 150'000; ++i) {
            tokens += str("t" + std::to_string(i));
            scores += le<float>(float(-i));
        }
        HeadWriter w;
        // The nested lists differ in length, one element and two, so a reader that assumed equal
        // rows would lose its place. The context length needs more than 32 bits and must come
        // through whole at this stage.
        w.text("general.architecture", "qwen2")
            .u32("qwen2.block_count", 28)
            .add("qwen2.context_length", U64, le<std::uint64_t>((1ull << 32) + 28))
            .add("a hundred", ARR, array(U32, 100, hundred))
            .add("floats", ARR, array(F32, 100, floats))
            .add("texts", ARR, array(STR, 3, str("a") + str("") + str("\xc3\xa9")))
            .add("nested", ARR, array(ARR, 2, array(STR, 1, str("x")) + array(STR, 2, str("y") + str("z"))))
            .add("tokenizer.ggml.tokens", ARR, array(STR, 150'000, tokens))
            .add("tokenizer.ggml.scores", ARR, array(F32, 150'000, scores))
            .text("tokenizer.ggml.model", "gpt2")
            .text("general.name", "first")
            .text("general.name", "second")
            .text("tokenizer.chat_template", "{% for m in messages %}{{ m.content }}{% endfor %}");
        out.emplace_back("lists, the vocabulary, a key given twice", std::move(w));
    }
    return out;
}

// Writes all heads first and passes them to a single node run, then matches the results to the
// cases by position.
TEST(GgufReaderOracle, ReadsWhatHuggingFaceGgufReads)
{
    test_support::TempDir dir;
    auto cases = heads();
    std::string command = "node tests/unit/gguf/gguf_dump.mjs";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The second loop builds this same name again from the index to open the file, so the two
        // must change together.
        auto path = dir.path() / ("head" + std::to_string(i) + ".gguf");
        cases[i].second.write(path);
        command += " '" + path.string() + "'";
    }
    bool ok = false;
    auto text = run(command, "", ok);
    ASSERT_TRUE(ok) << "node could not run @huggingface/gguf";
    auto results = json::parse(text);
    ASSERT_TRUE(results.has_value()) << text;
    // The loop below indexes the results by case number, so a differing count has to stop the test
    // here.
    ASSERT_EQ(results->as_array()->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        auto const& theirs = (*results->as_array())[i];
        ASSERT_TRUE(theirs["ok"].as_bool().value_or(false)) << json::to_string(theirs);
        auto reader = gguf::BufferedReader::open(dir.path() / ("head" + std::to_string(i) + ".gguf"));
        ASSERT_TRUE(reader.has_value());
        auto ours = gguf::read_head(*reader);
        ASSERT_TRUE(ours.has_value()) << ours.error().full_text();
        std::size_t compared = 0;
        for (auto const& pair : *theirs["pairs"].as_array()) {
            std::string key(pair["key"].as_string().value_or(""));
            SCOPED_TRACE(key);
            auto const* mine = ours->find(key);
            if (key.starts_with("tokenizer.ggml.")) {
                // A vocabulary key must be absent from our pairs, and it is left out of the count
                // checked at the end.
                EXPECT_EQ(mine, nullptr);
                continue;
            }
            auto expected = from_oracle(pair["value"]);
            ASSERT_TRUE(expected.has_value()) << json::to_string(pair["value"]);
            ASSERT_NE(mine, nullptr);
            EXPECT_TRUE(same(*mine, *expected)) << json::to_string(pair["value"]);
            ++compared;
        }
        // The loop shows that their keys are found in ours; the equal count then shows that ours
        // holds no extra pair, such as a second entry for the repeated "general.name".
        EXPECT_EQ(compared, ours->pairs.size());
    }
}

} // namespace
