/*
 * Checks what the node learns from a chat template: the prompt text built into it, whether it
 * shows a system message, and what is left once that prompt is stripped. The probe and the strip
 * work as a pair, since the prompt found by the first is what the second takes out of the source.
 * Other tests pin down what both rest on: the variables a render sees, how tojson writes, and
 * filters looked up at render time. Small templates written here cover single rules, and real ones
 * then go through probe and strip together.
 */
#include "core/gguf/gguf.hpp"
#include "tests/unit/gguf/programs.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qlm::gguf {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TemplateProbe; a failed comparison then shows both fields in readable form.
inline void PrintTo(TemplateProbe const& probe, std::ostream* out)
{
    *out << "{\"" << probe.builtin_prompt << "\", " << (probe.has_system_role ? "system shown" : "no system")
         << "}";
}
} // namespace qlm::gguf

namespace {

using namespace qlm;

// The common style: a start token in angle brackets, the role, a line break, the content and an
// end token; a system line of its own when no system message is given.
constexpr char const* CHATML
    = "{% if messages[0].role != 'system' %}<|im_start|>system\nYou are a helpful assistant."
      "<|im_end|>\n{% endif %}{% for m in messages %}<|im_start|>{{ m.role }}\n"
      "{{ m.content }}<|im_end|>\n{% endfor %}{% if add_generation_prompt %}"
      "<|im_start|>assistant\n{% endif %}";

TEST(TemplateProbe, FindsTheBuiltInPromptAndTheSystemRole)
{
    struct Case {
        char const* name;
        std::string source;
        gguf::TemplateProbe expected;
    };
    // The expected prompts show how lines are cleaned: tokens in angle or square brackets go, ends
    // are trimmed, and blank lines and lines holding just a role word are dropped. So "a > b ] c
    // <|tok|> [INST]" leaves "a > b ] c". A template that does not parse gives the same result as
    // an empty one.
    Case const cases[] = {
        {"chatml with a default system line", CHATML, {"You are a helpful assistant.", true}},
        {"never writes system messages",
            "{% for m in messages %}{% if m.role == 'user' %}[INST] {{ m.content }} [/INST]{% endif %}{% "
            "endfor %}",
            {"", false}},
        {"the date shows nothing",
            "Today is {{ strftime_now('%d %B %Y') }}.\n{% for m in messages %}{{ m.content }}{% endfor %}",
            {"Today is .", true}},
        {"raise_exception renders on",
            "{% if messages[0].role == 'system' %}{{ raise_exception('System role not supported') }}{% endif "
            "%}"
            "Rules: be brief\n{% for m in messages %}{{ m.role }}\n{{ m.content }}\n{% endfor %}",
            {"Rules: be brief", true}},
        {"does not parse", "{% for m in messages %}{{ m.content }", {"", false}},
        {"empty template", "", {"", false}},
        {"lone closing brackets stay",
            "a > b ] c <|tok|> [INST]\n{% for m in messages %}{{ m.content }}{% endfor %}",
            {"a > b ] c", true}},
        {"role words in any case are not prompt lines",
            "SYSTEM\n  Assistant  \nUser\nmodel\nHUMAN\nKeep it short.\n{% for m in messages %}{{ m.content "
            "}}{% endfor %}",
            {"Keep it short.", true}},
        {"a template that never shows the user turn keeps all of its text", "Line one\n\n  Line two  ",
            {"Line one\nLine two", false}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gguf::probe_template(c.source), c.expected);
    }
}

// Millions of steps under the default bounds: a render that passes one is a failed render.
TEST(SlowTemplateProbe, ARenderPassingTheDefaultBoundsIsAFailedRender)
{
    // Complete, this would be 4096 bytes a million times over, about 4 GB.
    auto source = "{% for i in range(1000000) %}{{ 'x' * 4096 }}{% endfor %}";
    auto rendered = gguf::render_template(source, {{"user", "hi"}});
    ASSERT_FALSE(rendered.has_value());
    EXPECT_EQ(rendered.error().full_text(), "template output too large");
    // A failed render leaves no partial prompt, though the text written before the bound was all
    // x's.
    EXPECT_EQ(gguf::probe_template(source), (gguf::TemplateProbe {"", false}));
    // Writes nothing, so the output bound cannot end it and the step bound has to.
    auto quiet = "{% for i in range(1000000) %}{% for j in range(1000000) %}{% endfor %}{% endfor %}";
    EXPECT_EQ(gguf::render_template(quiet, {}).error().full_text(), "template rendering took too many steps");
}

TEST(TemplateProbe, TojsonWritesCompactJsonWithoutHtmlEscapes)
{
    auto rendered = gguf::render_template(
        "{{ {'role': 'user', 'content': \"<b> & 'x'\"}|tojson }}|{{ messages|tojson }}",
        {{"system", "s"}, {"user", "caf\xc3\xa9\n\"q\""}});
    ASSERT_TRUE(rendered.has_value()) << rendered.error().full_text();
    // Keys keep the order they were written in, and the accented character stays as its UTF-8
    // bytes while the quote and line break are escaped. Jinja's own tojson would escape <, >, &
    // and the single quote.
    EXPECT_EQ(*rendered,
        "{\"role\":\"user\",\"content\":\"<b> & 'x'\"}|[{\"role\":\"system\",\"content\":\"s\"},"
        "{\"role\":\"user\",\"content\":\"caf\xc3\xa9\\n\\\"q\\\"\"}]");
    // Arguments these functions do not take fail the render instead of being ignored, even indent,
    // which Jinja's tojson accepts.
    EXPECT_FALSE(gguf::render_template("{{ messages|tojson(indent=4) }}", {}).has_value());
    EXPECT_FALSE(gguf::render_template("{{ messages|tojson(4) }}", {}).has_value());
    EXPECT_FALSE(gguf::render_template("{{ raise_exception() }}", {}).has_value());
    EXPECT_FALSE(gguf::render_template("{{ strftime_now('%Y', 'x') }}", {}).has_value());
    // An undefined name and a namespace have no JSON form: each writes nothing and the render goes
    // on. The brackets make the empty results visible.
    auto unwritable = gguf::render_template("[{{ nothing|tojson }}][{{ namespace(a=1)|tojson }}]", {});
    ASSERT_TRUE(unwritable.has_value());
    EXPECT_EQ(*unwritable, "[][]");
}

TEST(TemplateProbe, TheRenderSeesExactlyItsVariables)
{
    auto rendered
        = gguf::render_template("{{ add_generation_prompt }}|{{ bos_token }}|{{ eos_token }}|{{ tools }}|"
                                "{{ enable_thinking }}|{{ messages|length }}|{{ other is defined }}",
            {{"user", "hi"}});
    ASSERT_TRUE(rendered.has_value()) << rendered.error().full_text();
    // Booleans and none print as Python writes them. Both token variables print as nothing, and a
    // name that was not given counts as undefined.
    EXPECT_EQ(*rendered, "True|||None|False|1|False");
}

// A compiled template calls the filters of the environment that renders it, as they are then.
TEST(TemplateProbe, FiltersAreTheRenderingEnvironmentsAsTheyAreNow)
{
    auto shout = [](std::string suffix) {
        // The suffix is captured by value, because the filter is called after the factory has
        // returned.
        return [suffix](gguf::jinja::Renderer&, gguf::jinja::Value const& v,
                   gguf::jinja::Arguments&) -> Result<gguf::jinja::Value> {
            return gguf::jinja::Value(std::string(v.str()) + suffix);
        };
    };
    gguf::jinja::Environment first;
    // Compiling accepts the unknown filter; the name matters only when a render reaches it, which
    // loud being true makes sure of.
    auto compiled = first.compile("{{ 'a'|upper }}{% if loud %}{{ 'b'|shout }}{% endif %}");
    ASSERT_TRUE(compiled.has_value());
    std::vector<std::pair<std::string, gguf::jinja::Value>> vars {{"loud", gguf::jinja::Value(true)}};
    EXPECT_FALSE(first.render(*compiled, vars).has_value()) << "no filter named shout yet";

    first.add_filter("shout", shout("!"));
    EXPECT_EQ(first.render(*compiled, vars).value_or("failed"), "Ab!");
    // Adding a filter under a built-in name replaces it, and the template compiled earlier
    // follows: "A" becomes "a?".
    first.add_filter("upper", shout("?"));
    EXPECT_EQ(first.render(*compiled, vars).value_or("failed"), "a?b!");

    gguf::jinja::Environment second;
    second.add_filter("shout", shout("!!"));
    // The capital A shows that replacing upper in the first environment did not touch this one.
    EXPECT_EQ(second.render(*compiled, vars).value_or("failed"), "Ab!!");
    auto copy = second;
    copy.add_filter("upper", shout("+"));
    EXPECT_EQ(copy.render(*compiled, vars).value_or("failed"), "a+b!!");

    // The environment that compiled it may be gone, and another made where it was.
    gguf::jinja::Template left_behind;
    {
        gguf::jinja::Environment gone;
        gone.add_filter("shout", shout("?"));
        // The template is moved out and outlives its environment. A result of "c?" below would
        // mean it still used the old filter.
        left_behind = std::move(gone.compile("{{ 'c'|shout }}").value());
    }
    gguf::jinja::Environment after;
    after.add_filter("shout", shout("."));
    EXPECT_EQ(after.render(left_behind, {}).value_or("failed"), "c.");
}

TEST(TemplateProbe, StripsTheBuiltInPrompt)
{
    struct Case {
        char const* name;
        std::string source;
        std::string prompt;
        std::string expected_template;
        std::vector<std::string> not_removed;
    };
    std::string two_lines = "{% if messages[0].role != 'system' %}First rule.\nSecond rule.\n{% endif %}"
                            "{% for m in messages %}{{ m.content }}{% endfor %}";
    // The prompt line exists only once the pieces are joined, so a search of the source cannot
    // find it; it must be reported and the template left unchanged.
    std::string pieces = "{{ 'Be ' ~ 'kind.' }}\n{% for m in messages %}{{ m.content }}{% endfor %}";
    std::string thrice
        = "Hi.{% if true %}Hi.{% endif %}Hi.\n{% for m in messages %}{{ m.content }}{% endfor %}";
    Case const cases[] = {
        {"both lines removed", two_lines, "First rule.\nSecond rule.",
            "{% if messages[0].role != 'system' %}\n\n{% endif %}{% for m in messages %}{{ m.content }}{% "
            "endfor %}",
            {}},
        {"a line built from pieces stays", pieces, "Be kind.", pieces, {"Be kind."}},
        {"a line found three times goes everywhere", thrice, "Hi.",
            "{% if true %}{% endif %}\n{% for m in messages %}{{ m.content }}{% endfor %}", {}},
        {"chatml", CHATML, "You are a helpful assistant.",
            "{% if messages[0].role != 'system' %}<|im_start|>system\n<|im_end|>\n{% endif %}{% for m in "
            "messages %}"
            "<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}{% if add_generation_prompt %}"
            "<|im_start|>assistant\n{% endif %}",
            {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The prompt is taken line by line, and only the text goes: the line breaks after both
        // rules stay, as do the tokens around the chatml prompt.
        auto stripped = gguf::strip_builtin_prompt(c.source, c.prompt);
        EXPECT_EQ(stripped.template_text, c.expected_template);
        EXPECT_EQ(stripped.not_removed, c.not_removed);
    }
}

// The probe on chosen real templates, and the removal of their prompts.
TEST(TemplateProbe, RealTemplates)
{
    std::map<std::string, std::string> by_model;
    for (auto const& e : gguf::testing::real_templates())
        by_model[e.model] = e.source;
    struct Case {
        char const* model;
        gguf::TemplateProbe expected;
        std::vector<std::string> not_removed = {};
    };
    Case const cases[] = {
        {"library/qwen2.5:0.5b",
            {"You are Qwen, created by Alibaba Cloud. You are a helpful assistant.", true}},
        {"library/smollm2:135m",
            {"You are a helpful AI assistant named SmolLM, trained by Hugging Face", true}},
        {"library/llama3.1:8b", {"Cutting Knowledge Date: December 2023\nToday Date: 26 Jul 2024", true},
            {"Today Date: 26 Jul 2024"}}, // the template joins "Today Date: " and its date
        {"library/mistral:7b-instruct-fp16", {"", false}},
        {"library/phi3:3.8b", {"", true}},
        {"library/gemma2:2b", {"", true}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.model);
        // This has to come before the lookup by [], which would insert an empty source for a
        // missing model. An empty template probes as no prompt and no system role, just what the
        // mistral case expects, so that case would pass untested.
        ASSERT_TRUE(by_model.count(c.model));
        auto const& source = by_model[c.model];
        EXPECT_EQ(gguf::probe_template(source), c.expected);
        if (c.expected.builtin_prompt.empty())
            continue;
        auto stripped = gguf::strip_builtin_prompt(source, c.expected.builtin_prompt);
        EXPECT_EQ(stripped.not_removed, c.not_removed);
        // A second probe finds no prompt only if every line could be removed; the llama3.1
        // template keeps its date line, so it is left out here.
        if (c.not_removed.empty()) {
            EXPECT_EQ(gguf::probe_template(stripped.template_text).builtin_prompt, "");
        }
    }
}

} // namespace
