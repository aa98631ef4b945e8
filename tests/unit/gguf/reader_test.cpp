/*
 * Builds GGUF heads byte by byte, feeds them to the reader and checks the kept pairs, the record
 * of header facts or the exact error text. head_of stops at the raw pairs, while meta_of goes on
 * to turn them into the record; tests about buffering and system errors use scratch files instead
 * of bytes in memory. Pairs follow one another without an index, so finding a later key intact
 * also shows that the reader passed the earlier ones by exactly their length. The tests share no
 * state, and those that move tens of mebibytes or more stand in the suite SlowGgufReader.
 */
#include "core/gguf/gguf.hpp"
#include "core/json/json.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/gguf_head.hpp"

#include <gtest/gtest.h>

namespace qlm::records {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// GgufMeta. With it a failed comparison shows both records as JSON.
inline void PrintTo(GgufMeta const& meta, std::ostream* out)
{
    *out << json::to_string(gguf_meta_to_value(meta));
}
} // namespace qlm::records

namespace {

using namespace qlm;
using namespace qlm::gguf::testing;
using gguf::GgufValue;

// The reader is gone when this returns, so the head must own the texts and lists it holds.
Result<gguf::Head> head_of(std::string bytes)
{
    auto reader = gguf::BufferedReader::from_bytes(std::move(bytes));
    return gguf::read_head(reader);
}

// Runs both steps, bytes to pairs and pairs to record, and hands on a failure of the first
// unchanged.
Result<records::GgufMeta> meta_of(std::string bytes)
{
    auto head = head_of(std::move(bytes));
    if (!head)
        return std::unexpected(head.error());
    return gguf::meta_from_head(*head);
}

// Gives the value bytes of `depth` arrays inside one another, the innermost holding a single U8.
// The first array is made before the loop, so the loop adds depth - 1: a depth of 3 gives two
// arrays of arrays around one array of bytes. The caller's add() supplies the outer type code.
std::string nested_arrays(int depth)
{
    std::string value = array(U8, 1, le<std::uint8_t>(7));
    for (int i = 1; i < depth; ++i)
        value = array(ARR, 1, value);
    return value;
}

TEST(GgufReader, RefusesDamagedHeadsWithTheirTexts)
{
    struct Case {
        char const* name;
        std::string bytes;
        char const* error;
    };
    // 67,108,865 is 64 MiB plus one. No text bytes follow the length, so the expected error also
    // shows that the limit is checked before the bytes are asked for; otherwise this would be an
    // unexpected end of file.
    std::string const string_too_long = HeadWriter().add("k", STR, le<std::uint64_t>(67'108'865)).bytes();
    // Two cases depend on the layout. The first 16 bytes are magic (4), version (4) and tensor
    // count (8), so "key too long" keeps those and writes its own pair count of 1 and then the
    // key's length. In the cut head the pairs start at byte 24 and the key's text at 32, so 40
    // bytes leave only "general." of "general.name". The nesting limit is tried on a vocabulary
    // key too, because skipped values must obey it as well.
    Case const cases[] = {
        {"empty file", "", "unexpected end of file"},
        {"other magic", HeadWriter(3, "GGML").bytes(), "not a GGUF model file"},
        {"version 1", HeadWriter(1).bytes(), "GGUF version 1 is not supported"},
        {"version 4", HeadWriter(4).bytes(), "GGUF version 4 is not supported"},
        {"string one byte too long", string_too_long, "string too long in header"},
        {"key too long",
            HeadWriter().bytes().substr(0, 16) + le<std::uint64_t>(1) + le<std::uint64_t>(67'108'865),
            "string too long in header"},
        {"type 13", HeadWriter().add("k", 13, "").bytes(), "unknown value type 13 in header"},
        {"element type 13", HeadWriter().add("k", ARR, array(13, 1, "")).bytes(),
            "unknown value type 13 in header"},
        {"head cut inside a pair", HeadWriter().text("general.name", "abcdef").bytes().substr(0, 40),
            "unexpected end of file"},
        {"array count past the end", HeadWriter().add("k", ARR, array(U32, 1'000'000'000, "")).bytes(),
            "unexpected end of file"},
        {"arrays nested too deep", HeadWriter().add("k", ARR, nested_arrays(33)).bytes(),
            "arrays nested too deep in header"},
        {"vocabulary nested too deep", HeadWriter().add("tokenizer.ggml.x", ARR, nested_arrays(33)).bytes(),
            "arrays nested too deep in header"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto head = head_of(c.bytes);
        // This has to stop the case, since error() may not be called on a result that holds a
        // value.
        ASSERT_FALSE(head.has_value());
        EXPECT_EQ(head.error().full_text(), c.error);
    }
    // 32 levels is the deepest nesting accepted, one less than the 33 refused above.
    auto deep_enough = head_of(HeadWriter().add("k", ARR, nested_arrays(32)).bytes());
    EXPECT_TRUE(deep_enough.has_value()) << deep_enough.error().full_text();
}

TEST(GgufReader, ReadsEveryValueTypeInVersionsTwoAndThree)
{
    for (std::uint32_t version : {2u, 3u}) {
        SCOPED_TRACE(version);
        HeadWriter w(version);
        // The text "a\xff" "b" is split in two literals because a hex escape takes every hex digit
        // that follows, and "b" is one. The byte 2 stands beside 0 and shows that a bool is true
        // for a value other than 1.
        w.add("u8", U8, le<std::uint8_t>(200))
            .add("i8", I8, le<std::int8_t>(-100))
            .add("u16", U16, le<std::uint16_t>(60000))
            .add("i16", I16, le<std::int16_t>(-30000))
            .add("u32", U32, le<std::uint32_t>(4'000'000'000u))
            .add("i32", I32, le<std::int32_t>(-2'000'000'000))
            .add("f32", F32, le<float>(1.1f))
            .add("bool0", BOOL, le<std::uint8_t>(0))
            .add("bool2", BOOL, le<std::uint8_t>(2))
            .add("str", STR, str("caf\xc3\xa9"))
            .add("bad utf8", STR,
                str("a\xff"
                    "b"))
            .add("u64", U64, le<std::uint64_t>(18'000'000'000'000'000'000ull))
            .add("i64", I64, le<std::int64_t>(-9'000'000'000'000'000'000ll))
            .add("f64", F64, le<double>(-2.5))
            .add("list", ARR, array(STR, 2, str("x") + str("y")));
        // Tensor information after the pairs is never read: garbage there changes nothing.
        auto head = head_of(w.bytes("\xde\xad"));
        ASSERT_TRUE(head.has_value()) << head.error().full_text();
        EXPECT_EQ(head->version, version);
        // Equality here covers the order of the pairs and the stored kind as well as the value:
        // the unsigned widths widen to uint64, the signed ones to int64. The F32 is expected as
        // double(1.1f), since the double 1.1 is a different number. The stray byte 0xFF comes back
        // as U+FFFD, the bytes EF BF BD.
        std::vector<std::pair<std::string, GgufValue>> const expected = {
            {"u8", {std::uint64_t(200)}},
            {"i8", {std::int64_t(-100)}},
            {"u16", {std::uint64_t(60000)}},
            {"i16", {std::int64_t(-30000)}},
            {"u32", {std::uint64_t(4'000'000'000u)}},
            {"i32", {std::int64_t(-2'000'000'000)}},
            {"f32", {double(1.1f)}},
            {"bool0", {false}},
            {"bool2", {true}},
            {"str", {std::string("caf\xc3\xa9")}},
            {"bad utf8",
                {std::string("a\xef\xbf\xbd"
                             "b")}},
            {"u64", {std::uint64_t(18'000'000'000'000'000'000ull)}},
            {"i64", {std::int64_t(-9'000'000'000'000'000'000ll)}},
            {"f64", {-2.5}},
            {"list", {gguf::GgufList {{std::string("x")}, {std::string("y")}}}},
        };
        EXPECT_EQ(head->pairs, expected);
    }
}

TEST(GgufReader, KeepsSixtyFourElementsAndDropsTheVocabulary)
{
    // Each element equals its index, so the last one kept must be 63 if the list is cut at its end
    // and not elsewhere.
    std::string hundred;
    for (std::uint32_t i = 0; i < 100; ++i)
        hundred += le<std::uint32_t>(i);
    std::string tokens;
    for (int i = 0; i < 150'000; ++i)
        tokens += str("tok" + std::to_string(i));
    auto head = head_of(HeadWriter()
                            .add("general.tags", ARR, array(U32, 100, hundred))
                            .add("tokenizer.ggml.tokens", ARR, array(STR, 150'000, tokens))
                            .text("tokenizer.ggml.model", "gpt2")
                            .text("after", "still read")
                            .bytes());
    ASSERT_TRUE(head.has_value()) << head.error().full_text();
    // Only "general.tags" and "after" remain. Reaching "after" means the 36 elements beyond the
    // cut and the whole vocabulary were stepped over to the byte.
    ASSERT_EQ(head->pairs.size(), 2u);
    auto const& list = std::get<gguf::GgufList>(head->pairs[0].second.v);
    ASSERT_EQ(list.size(), 64u);
    EXPECT_EQ(list.back(), GgufValue {std::uint64_t(63)});
    EXPECT_EQ(head->find("tokenizer.ggml.tokens"), nullptr);
    EXPECT_EQ(head->find("tokenizer.ggml.model"), nullptr);
    EXPECT_EQ(*head->find("after"), GgufValue {std::string("still read")});
}

// The reader fills a 1 MiB buffer from the file: a vocabulary text's length or its bytes may end
// anywhere against that edge, and a length past the limit is refused wherever it lies.
TEST(GgufReader, WalksTheVocabularyAcrossTheFileBuffersEdge)
{
    constexpr std::size_t EDGE = 1u << 20;
    test_support::TempDir dir;
    // Counts the bytes in front of the first vocabulary text while the pad is empty: 47 for the
    // head with the pad pair, 29 for the key with its length, and 16 for the three fields, 92 in
    // all. A pad of EDGE - 92 - shift bytes then puts that text at EDGE - shift.
    auto const prefix = HeadWriter().text("pad", "").bytes().size() + str("tokenizer.ggml.tokens").size() + 4
        + 4 + 8; // the pair's type, the element type and the count
    // Shift 0 puts the edge just before the text's length, 1 to 7 inside the length, 8 between
    // length and bytes, 9 to 11 inside the bytes, and 12 right after the text.
    for (std::size_t shift = 0; shift <= 12; ++shift) {
        SCOPED_TRACE(shift);
        // Ten texts of four bytes (twelve each) start so that the edge falls `shift` bytes into
        // the first of them.
        std::string pad(EDGE - prefix - shift, 'p');
        std::string tokens;
        for (int i = 0; i < 10; ++i)
            tokens += str("t" + std::to_string(100 + i));
        auto path = dir.path() / "edge.gguf";
        HeadWriter()
            .text("pad", pad)
            .add("tokenizer.ggml.tokens", ARR, array(STR, 10, tokens))
            .text("after", "still read")
            .write(path);
        auto reader = gguf::BufferedReader::open(path);
        ASSERT_TRUE(reader.has_value());
        auto head = gguf::read_head(*reader);
        ASSERT_TRUE(head.has_value()) << head.error().full_text();
        EXPECT_EQ(*head->find("after"), GgufValue {std::string("still read")});

        // The first text is well-formed and takes 12 bytes, so the bad length starts 12 - shift
        // bytes past the edge, and exactly on it when the shift is 12. The file is replaced under
        // the same name, hence the second reader.
        std::string too_long = str("t100") + le<std::uint64_t>(gguf::MAX_STRING + 1);
        HeadWriter().text("pad", pad).add("tokenizer.ggml.tokens", ARR, array(STR, 2, too_long)).write(path);
        auto refused = gguf::BufferedReader::open(path);
        ASSERT_TRUE(refused.has_value());
        auto result = gguf::read_head(*refused);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "string too long in header");
    }
}

// The limit itself is allowed: 67,108,864 bytes are read, while one more is refused in the test of
// damaged heads.
TEST(SlowGgufReader, ReadsAStringOfExactlySixtyFourMebibytes)
{
    std::string big(67'108'864, 'a');
    auto head = head_of(HeadWriter().text("big", big).bytes());
    ASSERT_TRUE(head.has_value()) << head.error().full_text();
    // Comparing the sizes alone keeps a failure from printing 64 MiB of text.
    EXPECT_EQ(std::get<std::string>(head->find("big")->v).size(), big.size());
}

// Each case starts from base() and names only the facts its head should change.
TEST(GgufReader, BuildsTheHeaderFacts)
{
    struct Case {
        char const* name;
        HeadWriter head;
        records::GgufMeta expected;
    };
    // What a readable head gives when it holds no usable key. The cases compare whole records, so
    // these values must match what the reader fills in by itself.
    auto base = [] {
        records::GgufMeta m;
        m.has_system_role = true;
        m.v = 3;
        return m;
    };
    std::vector<Case> cases;
    {
        // The expert count is written as a signed I32 and still accepted, so a count need not be
        // of an unsigned kind.
        Case c {"texts and the architecture's counts", HeadWriter(), base()};
        c.head.text("general.architecture", "qwen2")
            .text("general.name", "Qwen")
            .text("general.license", "apache-2.0")
            .text("general.size_label", "7B")
            .u32("qwen2.block_count", 28)
            .add("qwen2.context_length", U64, le<std::uint64_t>((1ull << 32) + 32768))
            .add("qwen2.expert_count", I32, le<std::int32_t>(8))
            .u32("qwen2.attention.head_count_kv", 4)
            .u32("qwen2.attention.key_length", 64)
            .u32("general.file_type", 15);
        c.expected.architecture = "qwen2";
        c.expected.name = "Qwen";
        c.expected.license = "apache-2.0";
        c.expected.size_label = "7B";
        c.expected.block_count = 28;
        // Only the low 32 bits of the stored 2^32 + 32768 are kept.
        c.expected.context_length = 32768;
        c.expected.expert_count = 8;
        c.expected.head_count_kv = 4;
        c.expected.head_dim = 64;
        c.expected.file_type = "Q4_K_M";
        cases.push_back(std::move(c));
    }
    {
        // Without a key/value head count the plain head count, 32, takes its place, and without a
        // key length the dimension is the embedding length divided by the heads: 4096 / 32 = 128.
        Case c {"head counts and dimension derived", HeadWriter(), base()};
        c.head.text("general.architecture", "llama")
            .u32("llama.attention.head_count", 32)
            .u32("llama.embedding_length", 4096)
            .add("general.file_type", I32, le<std::int32_t>(15));
        // No file type is expected: code 15 has a name, but here it is stored as a signed I32,
        // which is not taken for a file type although a signed count is.
        c.expected.architecture = "llama";
        c.expected.head_count_kv = 32;
        c.expected.head_dim = 128;
        cases.push_back(std::move(c));
    }
    {
        // With no head count there is nothing to divide the embedding length by, so the dimension
        // stays unset. A name stored as a number, a count stored as a float and a length stored as
        // text are each passed over without failing the head.
        Case c {"no head count, unknown file type, wrong kinds", HeadWriter(), base()};
        c.head.text("general.architecture", "llama")
            .u32("llama.embedding_length", 4096)
            .u32("general.file_type", 19)
            .add("general.name", U32, le<std::uint32_t>(1))
            .add("llama.block_count", F32, le<float>(3))
            .text("llama.context_length", "4096");
        c.expected.architecture = "llama";
        cases.push_back(std::move(c));
    }
    {
        Case c {"a key given twice keeps the second", HeadWriter(), base()};
        c.head.text("general.name", "first").u32(".block_count", 1).text("general.name", "second");
        c.expected.name = "second";
        c.expected.block_count = 1; // no architecture: the suffix alone, ".block_count"
        cases.push_back(std::move(c));
    }
    {
        // With no system message first, this template writes its own "Be kind." under the system
        // marker. The record is expected to hold that text without the marker and line breaks. A
        // system message that is given goes through the loop like any other role.
        Case c {"a chat template is probed", HeadWriter(), base()};
        char const* source = "{% if messages[0].role != 'system' %}<|system|>\nBe kind.\n{% endif %}"
                             "{% for m in messages %}<|{{ m.role }}|>\n{{ m.content }}\n{% endfor %}";
        c.head.text("tokenizer.chat_template", source);
        c.expected.chat_template = source;
        c.expected.builtin_prompt = "Be kind.";
        c.expected.has_system_role = true;
        cases.push_back(std::move(c));
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto meta = meta_of(c.head.bytes());
        ASSERT_TRUE(meta.has_value()) << meta.error().full_text();
        // The whole record is compared, so a fact that is filled in without being expected fails
        // the case too.
        EXPECT_EQ(*meta, c.expected);
    }
}

// Takes the path through read_meta, from a file on disk to the finished record, then two paths
// that cannot be read as a file.
TEST(GgufReader, ReadsFilesAndReportsTheSystemsErrors)
{
    test_support::TempDir dir;
    HeadWriter()
        .text("general.architecture", "gemma3")
        .u32("gemma3.block_count", 26)
        .write(dir.path() / "m.gguf");
    auto meta = gguf::read_meta(dir.path() / "m.gguf");
    ASSERT_TRUE(meta.has_value()) << meta.error().full_text();
    EXPECT_EQ(meta->architecture, "gemma3");
    EXPECT_EQ(meta->block_count, 26u);
    EXPECT_EQ(meta->v, 3u);

    auto missing = gguf::read_meta(dir.path() / "none.gguf");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().full_text(), "No such file or directory");
    // Callers can tell a missing file by its kind, without matching the system's text.
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
    // On Linux a folder can be opened for reading and only reading from it fails, so a successful
    // open does not yet mean there is a file.
    auto folder = gguf::read_meta(dir.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().full_text(), "Is a directory");
}

TEST(GgufReader, FileTypeNames)
{
    // An empty name marks a code without one. The list includes codes on both sides of the named
    // ranges, such as 18 and 19 or 29, 30 and 31, where a table shifted by one would show.
    std::pair<std::uint32_t, std::string_view> const table[] = {{0, "F32"}, {1, "F16"}, {2, "Q4_0"},
        {3, "Q4_1"}, {4, ""}, {6, ""}, {7, "Q8_0"}, {8, "Q5_0"}, {9, "Q5_1"}, {10, "Q2_K"}, {11, "Q3_K_S"},
        {12, "Q3_K_M"}, {13, "Q3_K_L"}, {14, "Q4_K_S"}, {15, "Q4_K_M"}, {16, "Q5_K_S"}, {17, "Q5_K_M"},
        {18, "Q6_K"}, {19, ""}, {29, ""}, {30, "BF16"}, {31, ""}};
    for (auto const& [code, name] : table)
        EXPECT_EQ(gguf::file_type_name(code), name) << code;
}

TEST(GgufReader, RefusesAHeadThatKeepsTooMuch)
{
    std::string chunk(400, 'x');
    HeadWriter w, vocabulary;
    // Both heads carry the same three texts of 400 bytes, 1200 in all against a bound of 1000. Two
    // of them would still fit, so the bound has to apply to the sum and not to a single text.
    for (int i = 0; i < 3; ++i) {
        w.text("k" + std::to_string(i), chunk);
        vocabulary.text("tokenizer.ggml.k" + std::to_string(i), chunk);
    }
    auto reader = gguf::BufferedReader::from_bytes(w.bytes());
    // The second argument lowers the bound on kept bytes, so the refusal can be tried on a tiny
    // head.
    auto head = gguf::read_head(reader, 1000);
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().full_text(), "header too large");
    // The vocabulary does not count.
    auto vocabulary_reader = gguf::BufferedReader::from_bytes(vocabulary.bytes());
    EXPECT_TRUE(gguf::read_head(vocabulary_reader, 1000).has_value());
}

// The real bound, 256 MiB of kept texts, on a file written piece by piece.
TEST(SlowGgufReader, RefusesAHeadThatKeepsTooMuch)
{
    test_support::TempDir dir;
    // Each text of 60 MiB is below the limit for a single string. Four make 240 MiB and still fit,
    // so the fifth, at 300 MiB, is what passes the bound.
    std::string chunk(60u << 20, 'x');
    {
        // The inner block closes the stream, which flushes the file before it is read. The head is
        // written by hand: magic, version 3, no tensors, five pairs.
        std::ofstream out(dir.path() / "big.gguf", std::ios::binary);
        out << "GGUF" << le<std::uint32_t>(3) << le<std::uint64_t>(0) << le<std::uint64_t>(5);
        for (int i = 0; i < 5; ++i)
            out << str("k" + std::to_string(i)) << le<std::uint32_t>(STR) << le<std::uint64_t>(chunk.size())
                << chunk;
    }
    auto meta = gguf::read_meta(dir.path() / "big.gguf");
    ASSERT_FALSE(meta.has_value());
    EXPECT_EQ(meta.error().full_text(), "header too large");
}

} // namespace
