// A render frees everything it made, cycles included: a node renders a template per turn, so an
// object kept alive by a macro's scope or a list that holds itself would grow the node without end.
// Each template below ties a value the test watches into such a cycle; once the render is over
// nothing may hold it. What the caller still holds is left whole.
#include "core/gguf/gguf.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qlm;
using gguf::jinja::DictRef;
using gguf::jinja::ListRef;
using gguf::jinja::Value;

struct Watched {
    std::vector<std::pair<std::string, Value>> variables;
    std::weak_ptr<gguf::jinja::DictObject> probe;
    std::weak_ptr<gguf::jinja::ListObject> messages;
};

// The render's variables with one more, `probe`, a mapping only the render holds.
Watched watched_variables()
{
    Watched w;
    w.variables = gguf::render_variables({{"user", "hi"}, {"assistant", "yes"}});
    Value probe = gguf::jinja::make_dict();
    probe.dict().set(Value("name"), Value("probe"));
    w.probe = probe.get<DictRef>();
    w.messages = w.variables[0].second.get<ListRef>();
    w.variables.emplace_back("probe", std::move(probe));
    return w;
}

TEST(TemplateOwnership, ARenderFreesTheCyclesItMade)
{
    struct Case {
        char const* name;
        char const* source;
        char const* output; // null: the render fails
    };
    Case const cases[] = {
        {"a macro called", "{% macro f() %}{{ probe.name }}{% endmacro %}{{ f() }}", "probe"},
        {"a macro never called", "{% macro f() %}x{% endmacro %}{{ probe.name }}", "probe"},
        {"a macro called from a call block",
            "{% macro m() %}[{{ caller() }}]{% endmacro %}{% call m() %}{{ probe.name }}{% endcall %}",
            "[probe]"},
        {"a macro made in a loop and called after it",
            "{% set ns = namespace(f=none) %}{% for m in messages %}{% macro g() %}{{ m.role }}{{ probe.name "
            "}}{% endmacro %}{% set ns.f = g %}{% endfor %}{{ ns.f() }}",
            "assistantprobe"},
        // Each keeps the scope of its own turn of the loop, which is not emptied for the next turn.
        {"macros made in each turn of a loop and called after it",
            "{% set fs = [] %}{% for m in messages %}{% macro g() %}{{ m.role }}{% endmacro %}{% set _ = "
            "fs.append(g) %}{% endfor %}{% for f in fs %}{{ f() }},{% endfor %}{{ probe.name }}",
            "user,assistant,probe"},
        {"a macro that calls itself",
            "{% macro f(n) %}{% if n %}{{ f(n - 1) }}{% else %}{{ probe.name }}{% endif %}{% endmacro %}{{ "
            "f(3) }}",
            "probe"},
        {"a list appended to itself", "{% set l = [probe] %}{% set _ = l.append(l) %}{{ l|length }}", "2"},
        {"a mapping holding itself",
            "{% set d = {'p': probe} %}{% set _ = d.update({'me': d}) %}{{ d|length }}", "2"},
        {"a namespace holding itself",
            "{% set ns = namespace(p=probe) %}{% set ns.me = ns %}{{ ns.me.p.name }}", "probe"},
        {"a list holding its own method",
            "{% set l = [probe] %}{% set _ = l.append(l.append) %}{{ l|length }}", "2"},
        {"a loop remembering itself", "{% for p in [probe] %}{{ loop.changed(loop) }}{% endfor %}", "True"},
        {"a loop's function used after the loop",
            "{% set ns = namespace(c=none) %}{% for p in [probe, probe] %}{% set ns.c = loop.changed %}{% "
            "endfor %}{{ ns.c(1) }}{{ ns.c(1) }}",
            "TrueFalse"},
        {"the caller's mapping made to hold itself",
            "{% set _ = probe.update({'me': probe}) %}{{ probe.me.name }}", "probe"},
        {"the caller's list made to hold itself and the probe",
            "{% set _ = messages.append(messages) %}{% set _ = messages.append(probe) %}{{ messages|length "
            "}}",
            "4"},
        {"a render that fails after making a cycle",
            "{% macro f() %}{{ probe.name }}{% endmacro %}{{ f() }}{% set l = [probe] %}{% set _ = "
            "l.append(l) "
            "%}{{ 1 + 'a' }}",
            nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = watched_variables();
        auto rendered = gguf::env().render(c.source, std::move(w.variables));
        if (c.output) {
            ASSERT_TRUE(rendered.has_value()) << rendered.error().full_text();
            EXPECT_EQ(*rendered, c.output);
        } else
            EXPECT_FALSE(rendered.has_value());
        EXPECT_TRUE(w.probe.expired()) << "the probe outlived the render";
        EXPECT_TRUE(w.messages.expired()) << "the messages outlived the render";
    }
}

TEST(TemplateOwnership, WhatTheCallerStillHoldsStaysWhole)
{
    auto w = watched_variables();
    Value messages = w.variables[0].second;
    Value probe = w.variables.back().second;
    auto rendered = gguf::env().render(
        "{% set l = [1, 2] %}{% set _ = l.append(l) %}{% set _ = messages.append(l) %}"
        "{% macro f() %}{{ probe.name }}{% endmacro %}{% set _ = probe.update({'f': f, 'me': probe}) %}",
        std::move(w.variables));
    ASSERT_TRUE(rendered.has_value()) << rendered.error().full_text();
    // The list the render made and the caller now holds keeps its items, itself among them.
    auto const& items = messages.list().items;
    ASSERT_EQ(items.size(), 3u);
    auto const& made = items[2].list().items;
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[1].integer(), 2);
    EXPECT_EQ(made[2].get<ListRef>(), items[2].get<ListRef>());
    // The mapping the caller holds keeps itself and the macro, which no longer holds the render's
    // scope (no macro runs after its render).
    ASSERT_NE(probe.dict().find(Value("f")), nullptr);
    EXPECT_TRUE(probe.dict().find(Value("f"))->is_function());
    EXPECT_EQ(probe.dict().find(Value("me"))->get<DictRef>(), probe.get<DictRef>());
    // Breaking the cycles the caller now owns is the caller's part; the leak check sees the rest.
    items[2].list().items.clear();
    probe.dict().items.clear();
}

} // namespace
