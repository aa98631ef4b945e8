// Values that hold themselves and nesting without end: a model file's template may build either,
// and the node reads that template whenever it lists its models. Printing, comparing, sorting,
// searching and writing JSON of such values ends as Python's Jinja ends it (a list that holds
// itself prints as [[...]]) or fails the render, and a template nested deeper than any real one
// fails to parse; none of it may run the stack out.
#include "core/gguf/gguf.hpp"

#include <gtest/gtest.h>

namespace nesting_test {
namespace {

using namespace qlm;

std::string repeated(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

struct Case {
    std::string name;
    std::string source;
    char const* output; // null: the render fails with `error`
    char const* error = nullptr;
};

void expect_renders(std::vector<Case> const& cases)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto rendered = gguf::render_template(c.source, {{"user", "hi"}});
        if (c.output) {
            ASSERT_TRUE(rendered.has_value()) << rendered.error().full_text();
            EXPECT_EQ(*rendered, c.output);
        } else {
            ASSERT_FALSE(rendered.has_value()) << *rendered;
            EXPECT_EQ(rendered.error().full_text(), c.error);
        }
    }
}

constexpr char const* SELF_LIST = "{% set a = [] %}{% set _ = a.append(a) %}";
constexpr char const* TWO_SELF_LISTS
    = "{% set a = [] %}{% set _ = a.append(a) %}{% set b = [] %}{% set _ = b.append(b) %}";
constexpr char const* VALUES_TOO_DEEP = "template values nested too deeply";

TEST(TemplateCycles, ValuesThatHoldThemselvesEndAsPythonEndsThem)
{
    std::string const a = SELF_LIST;
    std::string const ab = TWO_SELF_LISTS;
    expect_renders({
        {"a list printed", a + "{{ a }}", "[[...]]"},
        {"as a text and joined", "{% set a = [1] %}{% set _ = a.append(a) %}{{ a|string }}|{{ a|join(',') }}",
            "[1, [...]]|1,[1, [...]]"},
        {"in a tuple", a + "{{ (a,) }}", "([[...]],)"},
        {"through a mapping", "{% set a = [] %}{% set _ = a.append({'a': a}) %}{{ a }}", "[{'a': [...]}]"},
        {"a mapping printed", "{% set d = {'k': 1} %}{% set _ = d.update({'me': d}) %}{{ d }}",
            "{'k': 1, 'me': {...}}"},
        {"a namespace printed", "{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}",
            "<Namespace {'me': <Namespace {...}>}>"},
        {"compared with itself", a + "{{ a == a }} {{ a != a }} {{ a < a }}", "True False False"},
        {"searched for in itself", a + "{{ a in a }} {{ a not in a }}", "True False"},
        {"sorted", a + "{{ [a, a]|sort|length }} {{ [a, a]|unique|list|length }}", "2 1"},
        {"written as JSON", a + "[{{ a|tojson }}]", "[]"},
        {"two of them compared", ab + "{{ a == b }}", nullptr, VALUES_TOO_DEEP},
        {"one searched for beside the other", ab + "{{ a in [b] }}", nullptr, VALUES_TOO_DEEP},
        {"two of them sorted", ab + "{{ [a, b]|sort }}", nullptr, VALUES_TOO_DEEP},
    });
}

// A list inside a list, `times` times over.
std::string deep_list(int times, std::string_view item = "[ns.a]")
{
    return "{% set ns = namespace(a=[]) %}{% for i in range(" + std::to_string(times)
        + ") %}{% set ns.a = " + std::string(item) + " %}{% endfor %}";
}

TEST(TemplateDepth, DeepValuesFailTheRender)
{
    std::string const deep = deep_list(1000);
    expect_renders({
        {"printed", deep + "{{ ns.a }}", nullptr, VALUES_TOO_DEEP},
        {"compared", deep + "{{ ns.a == [ns.a] }}", nullptr, VALUES_TOO_DEEP},
        {"searched for", deep + "{{ ns.a in [[ns.a]] }}", nullptr, VALUES_TOO_DEEP},
        {"sorted", deep + "{{ [ns.a, [ns.a]]|sort }}", nullptr, VALUES_TOO_DEEP},
        {"written as JSON, which gives nothing", deep + "[{{ ns.a|tojson }}]", "[]"},
        {"as deep as real values", "{{ [[[[[[[[1]]]]]]]] }}|{{ [[[[[[[[1]]]]]]]]|tojson }}",
            "[[[[[[[[1]]]]]]]]|[[[[[[[[1]]]]]]]]"},
    });
}

// Within the steps and the bytes a render may spend, and deep enough to run the stack out when
// each level is freed inside the one that held it.
TEST(TemplateDepth, DeepValuesAreFreedWithoutRecursion)
{
    expect_renders({
        {"lists", deep_list(20000) + "done", "done"},
        {"mappings", deep_list(20000, "{'a': ns.a}") + "done", "done"},
        {"methods", deep_list(20000, "[ns.a.append]") + "done", "done"},
        {"each held twice", deep_list(20000, "[ns.a, ns.a]") + "done", "done"},
    });
}

TEST(TemplateDepth, ChainsLongerThanAnyTemplateWritesFailToParse)
{
    std::string const too_deep = "template syntax error on line 1: template nested too deeply";
    constexpr int LONG = 10000;
    expect_renders({
        {"filters", "{{ 'x'" + repeated("|trim", LONG) + " }}", nullptr, too_deep.c_str()},
        {"subscripts", "{{ messages" + repeated("[0]", LONG) + " }}", nullptr, too_deep.c_str()},
        {"attributes", "{{ messages" + repeated(".a", LONG) + " }}", nullptr, too_deep.c_str()},
        {"calls", "{{ range" + repeated("()", LONG) + " }}", nullptr, too_deep.c_str()},
        {"additions", "{{ 1" + repeated(" + 1", LONG) + " }}", nullptr, too_deep.c_str()},
        {"alternatives", "{{ x" + repeated(" or x", LONG) + " }}", nullptr, too_deep.c_str()},
        {"conditions", "{{ 1" + repeated(" if 1", LONG) + " }}", nullptr, too_deep.c_str()},
        {"tests and filters in turn", "{{ x" + repeated(" is defined|string", LONG) + " }}", nullptr,
            too_deep.c_str()},
        {"in a statement's condition", "{% if x" + repeated(" and x", LONG) + " %}{% endif %}", nullptr,
            too_deep.c_str()},
        {"as long as templates write them",
            "{{ ' x '" + repeated("|trim", 40) + repeated(" ~ 'y'", 40) + " }}",
            ("x" + repeated("y", 40)).c_str()},
        {"sums as long as templates write them", "{{ 0" + repeated(" + 1", 60) + " }}", "60"},
    });
}

// Every macro of a chain of calls evaluates an expression as deep as a template may write one: the
// render stops at its own bound, long before the stack would.
TEST(TemplateDepth, DeepExpressionsInsideDeepCallsFailTheRender)
{
    std::string const source = "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1)" + repeated("|trim", 150)
        + " }}{% endif %}{% endmacro %}{{ f(60) }}";
    std::string const too_deep = "template rendering nested too deeply";
    expect_renders({
        {"filters in macros", source, nullptr, too_deep.c_str()},
        // Each map applies the next, on the one character of the text before it.
        {"maps in maps", "{{ 'a'|map(" + repeated("'map', ", 5000) + "'upper')|list }}", nullptr,
            too_deep.c_str()},
        {"macros as deep as templates write them",
            "{% macro f(n) %}{% if n > 0 %}({{ f(n - 1)|trim }}){% endif %}{% endmacro %}{{ f(30) }}",
            (repeated("(", 30) + repeated(")", 30)).c_str()},
    });
}

} // namespace
} // namespace nesting_test
