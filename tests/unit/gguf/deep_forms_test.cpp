// Every form of the grammar nested or chained far past what any template writes, the ranges and
// slices whose steps pass the ends of a whole number, and the shapes that hold memory: each ends
// in the template's error, within the bounds of the render, and the stack never runs out.
#include "core/gguf/gguf.hpp"

#include <gtest/gtest.h>

namespace deep_forms_test {
namespace {

using namespace qlm;

// The count must not be negative, because the cast to size_t would turn it into a huge size to
// reserve. Zero gives an empty text.
std::string repeated(std::string_view piece, int times)
{
    std::string out;
    // The count is widened before the multiplication, so the product is taken in size_t. One
    // reservation then covers the whole text, which reaches millions of characters in the memory
    // tests.
    out.reserve(piece.size() * std::size_t(times));
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Four times what ran the debug build's stack out, many times the parser's bound, and quick to lex.
constexpr int DEEP = 12'000;
constexpr char const* NESTED = "template syntax error on line 1: template nested too deeply";

// The source is an owned string because most are put together at run time, while the name and the
// error point to literals that outlive the test. The error is the complete text expected, not a
// part of it.
struct Case {
    char const* name;
    std::string source;
    char const* error;
};

// Compiles and renders each source in the given environment, so an error from either stage can
// match. The checks do not stop the test, and one wrong case still lets the rest run.
void expect_errors(gguf::jinja::Environment const& env, std::vector<Case> const& cases)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto rendered = env.render(c.source, gguf::render_variables({{"user", "hi"}}));
        // A source that renders is the failure here. Its output may be very long, so only the
        // first 200 characters are shown, and the case ends before error() is read from a result
        // that holds a value.
        if (rendered) {
            ADD_FAILURE() << "rendered " << rendered->substr(0, 200);
            continue;
        }
        EXPECT_EQ(rendered.error().full_text(), c.error);
    }
}

// Uses the environment as gguf::env() gives it, for cases that do not need a bound of their own.
void expect_errors(std::vector<Case> const& cases)
{
    expect_errors(gguf::env(), cases);
}

// Parses without the bound on the template's length, which most of these pass, so that the
// parser meets each form whole.
void expect_parse_errors(std::vector<Case> const& cases)
{
    // Accepts every name, and is passed for both lookups, so an unknown name can never be the
    // error that ends a parse.
    auto const known = [](std::string_view) { return true; };
    gguf::jinja::ParseLimits limits;
    // This is the largest size_t, so no source can be longer. The chain of conditionals alone has
    // 12,000 pieces of 16 characters, 192,000 in all.
    limits.max_source = std::size_t(-1);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = gguf::jinja::parse(c.source, known, known, limits);
        if (parsed) {
            ADD_FAILURE() << "parsed";
            continue;
        }
        EXPECT_EQ(parsed.error().full_text(), c.error);
    }
}

// One case per production, each the way the production recurses into itself or another.
TEST(TemplateDeepForms, EveryProductionNestedFailsToParse)
{
    // Closes both the if and the elif cases: each repeated piece opens exactly one if, and an elif
    // needs no endif of its own.
    std::string const close_blocks = repeated("{% endif %}", DEEP);
    // Nothing is rendered, so names such as x, y and f need no value. Chains without brackets,
    // such as 2 * 2 * 2 or x.a.a, look flat but must meet the same bound as brackets. Closed forms
    // carry as many closings as openings, so that depth is the only thing wrong with them.
    expect_parse_errors({
        {"conditional expressions in else", "{{ " + repeated("1 if false else ", DEEP) + "2 }}", NESTED},
        {"brackets", "{{ " + repeated("(", DEEP) + "1" + repeated(")", DEEP) + " }}", NESTED},
        {"tuples", "{{ " + repeated("(1, ", DEEP) + "1" + repeated(")", DEEP) + " }}", NESTED},
        {"lists", "{{ " + repeated("[", DEEP) + repeated("]", DEEP) + " }}", NESTED},
        {"mappings", "{{ " + repeated("{1: ", DEEP) + "1" + repeated("}", DEEP) + " }}", NESTED},
        {"not", "{{ " + repeated("not ", DEEP) + "x }}", NESTED},
        {"minus", "{{ " + repeated("-", DEEP) + "1 }}", NESTED},
        {"plus", "{{ " + repeated("+ ", DEEP) + "1 }}", NESTED},
        {"minus and brackets", "{{ " + repeated("-(", DEEP) + "1" + repeated(")", DEEP) + " }}", NESTED},
        {"powers", "{{ 2" + repeated(" ** 2", DEEP) + " }}", NESTED},
        {"products", "{{ 2" + repeated(" * 2", DEEP) + " }}", NESTED},
        {"concatenations in brackets",
            "{{ " + repeated("'a' ~ (", DEEP) + "'a'" + repeated(")", DEEP) + " }}", NESTED},
        {"comparisons in brackets", "{{ " + repeated("1 < (", DEEP) + "1" + repeated(")", DEEP) + " }}",
            NESTED},
        {"and", "{{ x" + repeated(" and x", DEEP) + " }}", NESTED},
        {"filters", "{{ 'x'" + repeated("|lower", DEEP) + " }}", NESTED},
        {"filter arguments", "{{ " + repeated("'x'|replace(", DEEP) + repeated(")", DEEP) + " }}", NESTED},
        {"tests", "{{ " + repeated("x is sameas ", DEEP) + "x }}", NESTED},
        {"test arguments", "{{ x is sameas" + repeated(" (x is sameas", DEEP) + repeated(")", DEEP) + " }}",
            NESTED},
        {"attributes", "{{ x" + repeated(".a", DEEP) + " }}", NESTED},
        {"subscripts", "{{ x" + repeated("[0]", DEEP) + " }}", NESTED},
        {"subscripts in subscripts", "{{ x" + repeated("[x", DEEP) + repeated("]", DEEP) + " }}", NESTED},
        {"slices", "{{ x" + repeated("[1:x", DEEP) + repeated("]", DEEP) + " }}", NESTED},
        {"calls", "{{ range" + repeated("()", DEEP) + " }}", NESTED},
        {"calls in arguments", "{{ " + repeated("f(", DEEP) + repeated(")", DEEP) + " }}", NESTED},
        {"named arguments", "{{ " + repeated("f(a=", DEEP) + "1" + repeated(")", DEEP) + " }}", NESTED},
        {"star arguments", "{{ " + repeated("f(*", DEEP) + "x" + repeated(")", DEEP) + " }}", NESTED},
        {"if blocks", repeated("{% if true %}", DEEP) + close_blocks, NESTED},
        {"elif blocks", repeated("{% if false %}{% elif true %}", DEEP) + close_blocks, NESTED},
        {"for blocks", repeated("{% for x in y %}", DEEP) + repeated("{% endfor %}", DEEP), NESTED},
        {"macros", repeated("{% macro m() %}", DEEP) + repeated("{% endmacro %}", DEEP), NESTED},
        {"call blocks", repeated("{% call f() %}", DEEP) + repeated("{% endcall %}", DEEP), NESTED},
        {"filter blocks", repeated("{% filter lower %}", DEEP) + repeated("{% endfilter %}", DEEP), NESTED},
        {"set blocks", repeated("{% set x %}", DEEP) + repeated("{% endset %}", DEEP), NESTED},
        {"with blocks", repeated("{% with %}", DEEP) + repeated("{% endwith %}", DEEP), NESTED},
        {"blocks", repeated("{% block b %}", DEEP) + repeated("{% endblock %}", DEEP), NESTED},
        {"macro defaults",
            "{% macro m(a=" + repeated("(", DEEP) + "1" + repeated(")", DEEP) + ") %}{% endmacro %}", NESTED},
        {"loop targets", "{% for " + repeated("(", DEEP) + "x" + repeated(")", DEEP) + " in y %}{% endfor %}",
            NESTED},
        {"loop conditions", "{% for x in y if " + repeated("not ", DEEP) + "x %}{% endfor %}", NESTED},
        {"set values", "{% set x = " + repeated("[", DEEP) + repeated("]", DEEP) + " %}", NESTED},
        {"print statements", "{% print " + repeated("(", DEEP) + "1" + repeated(")", DEEP) + " %}", NESTED},
    });
    // As a model file carries it, the chain is longer than any template: refused before parsing.
    std::string const chain = "{{ " + repeated("1 if false else ", 100'000) + "2 }}";
    // The same form meets two different bounds by its length. With 100,000 pieces it has about 1.6
    // million characters and is refused for its size; with 50,000 it has about 800,000, gets as
    // far as the parser and fails there for its depth.
    expect_errors({{"a chained conditional", chain, "template too large"}});
    // The probe answers a refused template with a plain value instead of an error, so its caller
    // has nothing to unwrap.
    EXPECT_EQ(gguf::probe_template(chain), (gguf::TemplateProbe {"", false}));
    expect_errors({{"a shorter chain", "{{ " + repeated("1 if false else ", 50'000) + "2 }}", NESTED}});
}

// What only the render builds: values, calls and loops inside each other at run time.
TEST(TemplateDeepForms, NestingBuiltWhileRenderingFailsTheRender)
{
    // The source is short and flat, so the parser has no reason to refuse it; the depth exists
    // only in the value. A namespace is used because a plain set inside a loop is lost after each
    // pass. Two passes turn [] into [[[]]].
    std::string const deep_list
        = "{% set ns = namespace(a=[]) %}{% for i in range(100000) %}{% set ns.a = [ns.a] "
          "%}{% endfor %}";
    // The same growth through mapping values: two passes turn {} into {'k': {'k': {}}}.
    std::string const deep_dict = "{% set ns = namespace(a={}) %}{% for i in range(100000) %}{% set ns.a = "
                                  "{'k': ns.a} %}{% endfor %}";
    // The sort and the comparison set a value against itself wrapped once more. Both sides look
    // alike at every level and differ only at the innermost, so no early difference can settle
    // them. The macros and the loop call themselves without any end condition, so only a bound can
    // stop them. The message tells whether values, calls or loops ran too deep.
    expect_errors({
        {"a list in lists printed", deep_list + "{{ ns.a }}", "template values nested too deeply"},
        {"a list in lists as a text", deep_list + "{{ ns.a|string }}", "template values nested too deeply"},
        {"a list in lists sorted", deep_list + "{{ [ns.a, [ns.a]]|sort }}",
            "template values nested too deeply"},
        {"a mapping in mappings printed", deep_dict + "{{ ns.a }}", "template values nested too deeply"},
        {"a mapping in mappings compared", deep_dict + "{{ ns.a == {'k': ns.a} }}",
            "template values nested too deeply"},
        {"a macro calling itself", "{% macro f() %}{{ f() }}{% endmacro %}{{ f() }}",
            "template calls nested too deeply"},
        {"a macro calling itself through caller",
            "{% macro f() %}{% call f() %}{{ caller() }}{% endcall %}{% endmacro %}{{ f() }}",
            "template calls nested too deeply"},
        {"a caller calling its macro",
            "{% macro f() %}{{ caller() }}{% endmacro %}{% macro g() %}{% call f() %}{{ "
            "g() }}{% endcall %}{% endmacro %}{{ g() }}",
            "template calls nested too deeply"},
        {"a recursive loop", "{% for x in [1] recursive %}{{ loop([1]) }}{% endfor %}",
            "template loops nested too deeply"},
        {"a macro in its own filter block",
            "{% macro f() %}{% filter upper %}{{ f() }}{% endfilter %}{% endmacro "
            "%}{{ f() }}",
            "template calls nested too deeply"},
    });
}

// Values of range() and of slices with steps near the ends of a whole number.
TEST(TemplateRanges, StepsPastTheEndsOfAWholeNumberStopThere)
{
    // These cases must render, so each carries the expected output in place of an error.
    struct Ranged {
        char const* name;
        char const* source;
        char const* output;
    };
    // The least number is written as -9223372036854775807 - 1 because its digits without the sign
    // do not fit a signed 64-bit number. From there, a step of 9223372036854775807 gives -1, then
    // 9223372036854775806, and the next sum would overflow. The slice [1::9223372036854775807]
    // likewise takes index 1 and must stop before adding the step.
    Ranged const cases[] = {
        {"from the least to the most in a list",
            "{{ range(-9223372036854775807 - 1, 9223372036854775807, 9223372036854775807)|list }}",
            "[-9223372036854775808, -1, 9223372036854775806]"},
        {"the same in a loop",
            "{% for i in range(-9223372036854775807 - 1, 9223372036854775807, 9223372036854775807) %}{{ i "
            "}};{% endfor %}",
            "-9223372036854775808;-1;9223372036854775806;"},
        {"downwards from the most",
            "{{ range(9223372036854775807, -9223372036854775807 - 1, -9223372036854775807 - 1)|list }}",
            "[9223372036854775807, -1]"},
        {"downwards by the least step",
            "{{ range(0, -9223372036854775807 - 1, -9223372036854775807 - 1)|list }}", "[0]"},
        {"upwards to the most", "{{ range(9223372036854775805, 9223372036854775807)|list }}",
            "[9223372036854775805, 9223372036854775806]"},
        {"downwards to the least", "{{ range(-9223372036854775807, -9223372036854775807 - 1, -1)|list }}",
            "[-9223372036854775807]"},
        {"a step past the end", "{{ range(5, 9223372036854775807, 9223372036854775807)|list }}", "[5]"},
        {"empty", "{{ range(3, 3)|list }}{{ range(3, 1)|list }}{{ range(1, 3, -1)|list }}", "[][][]"},
        {"a slice stepping past the end", "{{ [1, 2, 3][1::9223372036854775807] }}", "[2]"},
        {"a slice stepping back past the end", "{{ [1, 2, 3][::-9223372036854775807 - 1] }}", "[3]"},
        {"a text sliced past the end", "{{ 'abc'[2::9223372036854775807] }}", "c"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto rendered = gguf::render_template(c.source, {});
        // The output can only be read from a successful render, so a failure here ends the whole
        // test and the later cases do not run.
        ASSERT_TRUE(rendered.has_value()) << rendered.error().full_text();
        EXPECT_EQ(*rendered, c.output);
    }
}

// For 3 names the source is {% set a0, a1, a2 = range(3) %}{{ a0 }} {{ a2 }}, which renders 0 2.
// It takes at least 2 names, since without a comma nothing is unpacked.
std::string tuple_assignment(int names)
{
    std::string out = "{% set a0";
    for (int i = 1; i < names; ++i)
        out += ", a" + std::to_string(i);
    return out + " = range(" + std::to_string(names) + ") %}{{ a0 }} {{ a" + std::to_string(names - 1)
        + " }}";
}

// The render's bound on what it makes holds what the template's tree, its values and its texts
// hold together; a template longer than any published one is refused before it is parsed.
TEST(TemplateMemory, WhatParsingAndRenderingHoldCountsAgainstOneBound)
{
    // The two messages tell the stages apart: the first comes from rendering, the second from the
    // check on length before parsing.
    constexpr char const* MADE = "template rendering made too much data";
    constexpr char const* LARGE = "template too large";
    auto small = gguf::env();
    // The environment is a copy, so the lower bound stays within this test. It comes to
    // 33,554,432.
    small.limits.max_made = 32u << 20;
    // Each source is short, so only what it makes can pass the bound. For 300,000 kept items the
    // bound leaves about 111 apiece, and for a million about 33. The name _ only takes the result
    // of append, which is called for its effect on the list.
    expect_errors(small,
        {
            {"a text cut into a list of its characters", "{{ ('x'*1000000)|list|join(',') }}", MADE},
            {"a range kept", "{% set r = range(1000000) %}{{ r|list|length }}", MADE},
            {"mappings kept in a list",
                "{% set l = [] %}{% for i in range(300000) %}{% set _ = l.append({'k': i}) %}{% endfor %}",
                MADE},
            {"texts kept in a list",
                "{% set l = [] %}{% for i in range(300000) %}{% set _ = l.append('x' ~ i) %}{% endfor %}",
                MADE},
            {"a text split into words", "{{ ('x ' * 1000000).split()|length }}", MADE},
        });
    // The division keeps the statements whole: each has 15 characters, so 133,333 of them make
    // 1,999,995.
    expect_errors({
        {"many set statements", repeated("{% set x = 1 %}", 2'000'000 / 15), LARGE},
        {"brackets", "{{ " + repeated("(", 4 << 20) + "1" + repeated(")", 4 << 20) + " }}", LARGE},
        {"filters", "{{ 'x'" + repeated("|lower", 2 << 20) + " }}", LARGE},
    });
    // Under the bound, a tree that holds much leaves less for its render.
    std::string const wide = "{% set l = [" + repeated("1, ", 50'000) + "] %}{{ l|length }} ";
    std::string const big = "{{ range(300000)|list|length }}";
    // Shows that the range alone fits under the bound, so the failure further down must come from
    // what the tree adds.
    EXPECT_EQ(QLM_MUST(small.render(big, {})), "300000");
    auto compiled = small.compile(wide + big);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().full_text();
    // The list of 50,000 numbers must hold more than 8,388,608 in the compiled tree, which leaves
    // less than 25,165,824 of the bound for rendering.
    EXPECT_GT(compiled->held, 8u << 20);
    // Renders the tree compiled above instead of its source, so the error can only come from the
    // render and not from parsing.
    auto both = small.render(*compiled, {});
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error().full_text(), MADE);
}

TEST(TemplateMemory, ManyNamesAssignedAtOnceCostEachOneStep)
{
    // 200,000 names took minutes when each assignment looked through the names before it.
    auto env = gguf::env();
    // Leaves about 16 steps for each of the 60,000 names. Looking through all the earlier names at
    // each assignment would take about 1.8 billion looks.
    env.limits.max_steps = 1'000'000;
    auto rendered = env.render(tuple_assignment(60'000), {});
    ASSERT_TRUE(rendered.has_value()) << rendered.error().full_text();
    // The first and last names hold the first and last numbers of the range, so the values were
    // handed out in order up to the end.
    EXPECT_EQ(*rendered, "0 59999");
}

} // namespace
} // namespace deep_forms_test
