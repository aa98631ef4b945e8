// What no downloaded file may do to the node: templates that would run forever or grow without end
// fail their render with the bound they passed, and damaged heads and random templates, made from
// a fixed seed, end in a value or an error, never a crash.
#include "core/gguf/gguf.hpp"
#include "tests/support/gguf_head.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace qlm;
using namespace qlm::gguf::testing;

// Makes the sources too deep to write out by hand: 40 nested loops for the render's own bound,
// 5000 brackets or blocks for the parser's. A count of zero or less gives an empty text.
std::string repeated(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The bounds are made small here so that the test stays quick; the probe's own test shows a render
// passing the default bounds.
TEST(TemplateBounds, HostileTemplatesFailWithTheBoundTheyPassed)
{
    // A copy, since auto drops any reference, so the small limits stay inside this test.
    auto env = gguf::env();
    // The bounds are sized so that each case meets the one it is written for. The nested loops ask
    // for a million passes against 100,000 steps; the output case writes 1000 characters a pass
    // and crosses 1 MiB (1,048,576) on pass 1049; the doubled text reaches 2^23 characters, 8 MiB,
    // after 23 of its 64 turns. Changing one bound can make a case fail with another's error.
    env.limits.max_steps = 100'000;
    env.limits.max_output = 1u << 20;
    env.limits.max_made = 8u << 20;
    struct Case {
        char const* name;
        std::string source;
        char const* error;
    };
    Case const cases[] = {
        {"loops that would run for ever",
            "{% for i in range(1000) %}{% for j in range(1000) %}{% endfor %}{% endfor %}",
            "template rendering took too many steps"},
        {"output without end", "{% for i in range(100000) %}{{ 'x' * 1000 }}{% endfor %}",
            "template output too large"},
        {"a text doubled until memory runs out",
            "{% set ns = namespace(s='x') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
            "template rendering made too much data"},
        {"a huge repetition", "{% set s = 'x' * 1000000000000 %}", "template rendering made too much data"},
        {"a huge range", "{% for i in range(1000000000000) %}{% endfor %}",
            "template rendering made too much data"},
        {"a list grown by appending",
            "{% set l = [1] %}{% for i in range(30) %}{% set _ = l.extend(l) %}{% endfor %}",
            "template rendering made too much data"},
        {"a macro calling itself", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}",
            "template calls nested too deeply"},
        {"a recursive loop without end", "{% for x in [1] recursive %}{{ loop([1]) }}{% endfor %}",
            "template loops nested too deeply"},
        {"loops inside loops", repeated("{% for x in [1] %}", 40) + repeated("{% endfor %}", 40),
            "template loops nested too deeply"},
        {"brackets inside brackets", "{{ " + repeated("(", 5000) + "1" + repeated(")", 5000) + " }}",
            "template syntax error on line 1: template nested too deeply"},
        {"blocks inside blocks", repeated("{% if true %}", 5000) + repeated("{% endif %}", 5000),
            "template syntax error on line 1: template nested too deeply"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // One environment serves all cases, so this also shows that steps and bytes spent by one
        // render are not charged to the next.
        auto rendered = env.render(c.source, gguf::render_variables({{"user", "hi"}}));
        // error() has a meaning only on a failed render, so this must stop the test, and with it
        // the cases that follow.
        ASSERT_FALSE(rendered.has_value());
        EXPECT_EQ(rendered.error().full_text(), c.error);
    }
}

// Random templates from the pieces real ones are made of: every render ends within its bounds.
std::string random_template(std::mt19937& random)
{
    // Tags open without closing and statements come without their ends, so many results do not
    // parse. The last two pieces are a two-byte UTF-8 character and a byte that no UTF-8 text
    // contains.
    static char const* const PIECES[] = {"{{ ", " }}", "{% ", " %}", "{%- ", " -%}", "{# c #}",
        "for m in messages", "endfor", "if ", "elif ", "else", "endif",
        "set x = ", "set ns.n = ", "macro f(a, b=1)", "endmacro", "f(", ")", "(", "[", "]", "{", "}", ",",
        ":", ".", "|", " ~ ", " + ", " * ", " - ", " // ", " % ", " ** ", " and ", " or ", " not ", " in ",
        " is ", "defined", "none", "messages", "m", "m.role", "m['content']", "loop.index", "loop.last", "ns",
        "namespace(n=0)", "x", "'text'", "\"<|im_start|>\"", "0", "1", "-1", "2.5", "true", "length", "trim",
        "tojson", "join(', ')", "upper", "items()", "split(' ')", "strip()", "range(3)",
        "raise_exception('no')", "strftime_now('%Y')", "[1:]", "[::-1]", "[0]", "\n", " ", "caller()",
        "call f(1)", "endcall", "filter upper", "endfilter", "raw", "endraw", "recursive", "loop(m)",
        "add_generation_prompt", "\xc3\xa9", "\xff"};
    std::string out;
    int n = 1 + int(random() % 60);
    // The standard fixes the numbers mt19937 gives, and a plain remainder is used instead of a
    // library distribution, whose results may differ between libraries. Adding or moving a piece
    // changes the templates that are made.
    for (int i = 0; i < n; ++i)
        out += PIECES[random() % (sizeof PIECES / sizeof *PIECES)];
    return out;
}

TEST(TemplateBounds, RandomTemplatesRenderWithinTheirBounds)
{
    // A single generator runs through all 4000 rounds, so a template depends on every draw before
    // it. The trace below prints the source, which lets a failing one be rendered alone.
    std::mt19937 random(20261217);
    auto env = gguf::env();
    env.limits.max_steps = 20'000;
    env.limits.max_output = 1u << 16;
    env.limits.max_made = 1u << 20;
    int rendered = 0;
    for (int i = 0; i < 4000; ++i) {
        auto source = random_template(random);
        SCOPED_TRACE(source);
        auto result = env.render(source, gguf::render_variables({{"system", "s"}, {"user", "u"}}));
        if (result) {
            ++rendered;
            EXPECT_LE(result->size(), env.limits.max_output);
        } else
            EXPECT_FALSE(result.error().full_text().empty());
    }
    // The generator reaches the renderer, not only the parser's refusals.
    EXPECT_GT(rendered, 200);
}

TEST(GgufBounds, DamagedHeadsEndInAValueOrAnError)
{
    std::string tokens;
    for (int i = 0; i < 50; ++i)
        tokens += str("t" + std::to_string(i));
    // An initializer list of const strings, which is why each round below takes a copy; damage
    // never adds up from one round to the next.
    auto const heads = {
        HeadWriter()
            .text("general.architecture", "llama")
            .u32("llama.block_count", 32)
            .add("list", ARR,
                array(U32, 3, le<std::uint32_t>(1) + le<std::uint32_t>(2) + le<std::uint32_t>(3)))
            .add("tokenizer.ggml.tokens", ARR, array(STR, 50, tokens))
            .text("tokenizer.chat_template",
                "{% for m in messages %}<|{{ m.role }}|>{{ m.content }}{% endfor %}")
            .bytes(),
        HeadWriter(2)
            .add("nested", ARR, array(ARR, 2, array(STR, 1, str("x")) + array(F64, 1, le<double>(1))))
            .bytes(),
    };
    std::mt19937 random(42);
    int read = 0;
    for (int i = 0; i < 2500; ++i) {
        std::string bytes = *(heads.begin() + (i % 2));
        switch (random() % 4) {
        // The new length runs from 0 to the full size, so the head may become empty or stay whole.
        case 0: bytes.resize(random() % (bytes.size() + 1)); break;
        case 1:
            for (int k = 0; k < 4; ++k)
                bytes[random() % bytes.size()] = char(random());
            break;
        // One to nine copies of a single byte go in before an existing byte and shift all that
        // follows.
        case 2: bytes.insert(random() % bytes.size(), std::string(1 + random() % 9, char(random()))); break;
        default: {
            // A length or count field set to something huge.
            auto at = random() % (bytes.size() - 8);
            // Widened to 64 bits before the shift of 0 to 39, so that high bits can be set; what
            // passes bit 63 falls away.
            std::uint64_t big = std::uint64_t(random()) << (random() % 40);
            std::memcpy(bytes.data() + at, &big, 8);
        }
        }
        auto reader = gguf::BufferedReader::from_bytes(std::move(bytes));
        auto head = gguf::read_head(reader);
        if (head) {
            ++read;
            // The result is dropped on purpose: a damaged head that still reads only has to get
            // through this step without a crash.
            gguf::meta_from_head(*head);
        } else
            EXPECT_FALSE(head.error().full_text().empty());
    }
    // Without enough readable heads, the step from head to metadata would hardly be tried.
    EXPECT_GT(read, 50);
}

} // namespace
