// Our template engine against the real Jinja (Debian's python3-jinja2) on the chat templates of
// real models: every GGUF template that @huggingface/ollama-utils maps, rendered by both with the
// same variables and message lists, must give the same bytes, or fail in both.
#include "core/gguf/gguf.hpp"
#include "tests/unit/gguf/programs.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qlm;
using namespace qlm::gguf::testing;

// One row of render input, used twice: request_json writes it out for Jinja and expect_same hands
// it to render_variables for our engine. A field added here has to reach both sides, or the two
// would render from different variables and disagree for that reason alone.
struct Case {
    // Appears in failure traces only; it is not sent to the oracle, so rewording it changes no
    // result.
    char const* name;
    std::vector<gguf::ChatMessage> messages;
    bool add_generation_prompt;
};

// The order of the rows is part of the contract with the oracle, whose answers are found by
// position alone. Row 0 has a second role: MissingAttributesFailWithJinjasText and
// KeptDifferencesStillDiffer compare that row and no other, and pass its messages to
// render_template without the flag, so it should stay a plain user message.
std::vector<Case> const& cases()
{
    // Built on the first call and shared by reference afterwards, so the repeated cases()[i] and
    // cases().size() calls copy nothing. The texts are chosen to catch errors in escaping and in
    // counting bytes: one turn holds <, >, &, single quotes and the UTF-8 bytes of é and €,
    // another a line break. The probe rows use the gguf markers as message content.
    static std::vector<Case> const CASES = {
        {"one user message", {{"user", "Hello there"}}, true},
        {"system and user", {{"system", "You are terse."}, {"user", "Hi"}}, true},
        {"several turns",
            {{"system", "Answer in French."}, {"user", "What is 2+2?"}, {"assistant", "Quatre."},
                {"user", "And <3*3> & 'more'? \xc3\xa9\xe2\x82\xac"}},
            true},
        {"probe, user turn", {{"user", std::string(gguf::USER_TURN_MARKER)}}, true},
        {"probe, system and user",
            {{"system", std::string(gguf::SYSTEM_PROBE_MARKER)},
                {"user", std::string(gguf::USER_TURN_MARKER)}},
            true},
        {"one user message, no generation prompt", {{"user", "Hello there"}}, false},
        {"several turns, no generation prompt",
            {{"user", "First"}, {"assistant", "Second"}, {"user", "Third\nwith two lines"}}, false},
    };
    return CASES;
}

// The differences from Jinja that we keep, each with its reason. No real model's template reaches
// one; the test below checks that each still differs, so that the list stays true.
struct KeptDifference {
    // Rendered by both engines with the messages of the first case. It has to give unlike results
    // there, or KeptDifferencesStillDiffer fails.
    char const* source;
    // Put in the failure trace, so whoever sees an entry stop differing also sees why it was kept.
    char const* reason;
};
// An entry counts as a difference when one engine renders and the other fails, or when both render
// unlike texts. The range entry is of the second kind: ours prints [0, 1, 2] where Python prints
// range(0, 3). The % entry is of the first: Jinja prints 1! and ours fails. A template that fails
// in both does not belong here, since two failures count as the same.
KeptDifference const KEPT_DIFFERENCES[] = {
    {"{{ range(3) }}", "range() gives a list, so it prints as one; Python prints range(0, 3)"},
    {"{{ {'a': 1}.items() }}", "items() gives a list of pairs; Python prints dict_items([...])"},
    {"{{ ('<a>'|safe) + '<b>' }}",
        "no text is marked safe: without autoescape only adding to a safe text escapes"},
    {"{{ 'x'|safe is escaped }}", "the same: no value is ever escaped"},
    {"{{ '%s!' % 1 }}", "Python's % formatting of texts is not supported: the render fails"},
    {"{{ 'hello world'|truncate(9) }}{{ 1000|filesizeformat }}",
        "Jinja filters no chat template uses (filesizeformat, format, groupby, pprint, random, slice, "
        "striptags, truncate, urlencode, urlize, wordwrap, xmlattr) are known but fail when reached"},
    {"{{ cycler(1, 2).next() }}{{ lipsum(1) }}", "the same for the globals cycler and lipsum"},
};

// Puts all templates and all cases into one object, so one Python process answers for a whole
// test. Templates and cases are sent once each, not as pairs; the oracle combines them. For the
// template "a" the text begins
// {"templates":["a"],"cases":[{"messages":[{"role":"user","content":"Hello
// there"}],"add_generation_prompt":true} and goes on with the other cases.
std::string request_json(std::vector<std::string> const& templates)
{
    std::string out = "{\"templates\":[";
    for (std::size_t i = 0; i < templates.size(); ++i) {
        // The comma goes before an item and is left out for the first, so that an empty list gives
        // [] and no list ends in a comma, which JSON forbids. The ternaries below do the same for
        // cases and messages.
        if (i)
            out += ',';
        // No quotes are written around the value here, so append_string has to supply them
        // together with the escaping. Templates are full of quotes, backslashes and line breaks,
        // and pasting one in directly would break the request.
        json::append_string(out, templates[i]);
    }
    out += "],\"cases\":[";
    for (std::size_t i = 0; i < cases().size(); ++i) {
        auto const& c = cases()[i];
        out += i ? ",{\"messages\":[" : "{\"messages\":[";
        for (std::size_t k = 0; k < c.messages.size(); ++k) {
            out += k ? ",{\"role\":" : "{\"role\":";
            json::append_string(out, c.messages[k].role);
            out += ",\"content\":";
            json::append_string(out, c.messages[k].content);
            out += '}';
        }
        out += "],\"add_generation_prompt\":";
        // The literal also carries the brace that closes the case opened by {"messages":[ above,
        // so the two must be changed together.
        out += c.add_generation_prompt ? "true}" : "false}";
    }
    return out + "]}";
}

// The jinja2 oracle's answers, one per template and case.
struct Oracle {
    // Whether Jinja rendered the template. It decides how text is to be read, so check it first.
    bool ok;
    // The rendered output when ok is true, otherwise the error as the script words it, with the
    // exception's name in front, as in "UndefinedError: ...".
    std::string text;
};

// Returns a flat list: all cases of the first template, then all cases of the second, and so on.
// Problems do not end the test here. They are recorded or give a list that is too short, so a
// caller must compare the size with templates times cases before it indexes.
std::vector<Oracle> jinja_renders(std::vector<std::string> const& templates)
{
    bool ok = false;
    // The script's path is relative, so the test has to be started from the directory that holds
    // tests/. The interpreter's path is absolute, which takes the system's Python whatever PATH
    // says.
    auto text = run("/usr/bin/python3 tests/unit/gguf/jinja_oracle.py", request_json(templates), ok);
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so do
    // not compile in a function that returns a vector. The function goes on and parses whatever
    // output there was.
    EXPECT_TRUE(ok) << "python3-jinja2 did not run";
    std::vector<Oracle> out;
    auto list = json::parse(text);
    // Output that is not JSON, or is JSON but not an array, gives an empty list. The callers' size
    // checks then turn it into a failure.
    if (!list || !list->as_array())
        return out;
    for (auto const& r : *list->as_array()) {
        // An "ok" that yields no boolean is taken as false, so a malformed answer counts as a
        // failure of Jinja and not as an empty render that ours could match by chance.
        bool rendered = r["ok"].as_bool().value_or(false);
        // The flag chooses which key is read: "text" for a render, "error" for a failure. The
        // std::string owns its characters, so the answers outlive the parsed list, which ends with
        // this function.
        out.push_back({rendered, std::string(r[rendered ? "text" : "error"].as_string().value_or(""))});
    }
    return out;
}

// Compares our render with the oracle's answer for each pair of template and case. It returns void
// because ASSERT_EQ needs that, and so reports through the two counters. It adds to them without
// resetting them, so the caller starts them at zero. A pair on which the engines disagree is in
// neither counter.
void expect_same(
    std::vector<Entry> const& entries, std::vector<Oracle> const& oracle, int& equal, int& failed_both)
{
    // Guards the indexing below: with fewer answers than pairs it would read past the end of the
    // vector. A failure here leaves this function only; the calling test goes on with its counters
    // unchanged.
    ASSERT_EQ(oracle.size(), entries.size() * cases().size());
    for (std::size_t t = 0; t < entries.size(); ++t) {
        for (std::size_t c = 0; c < cases().size(); ++c) {
            // Must match the order in which the oracle answers, with the case running fastest.
            // With the seven cases above, template 2 and case 3 are found at 2 * 7 + 3 = 17.
            auto const& expected = oracle[t * cases().size() + c];
            SCOPED_TRACE(entries[t].model + " / " + cases()[c].name);
            // A new environment for each render, so nothing that one template leaves behind can
            // change the result of the next.
            auto env = gguf::env();
            // The variables are built anew for each render too. Some templates change what they
            // are given, such as the one that calls messages.append(1), and a shared list would
            // then be longer for the renders that follow.
            auto ours = env.render(entries[t].source,
                gguf::render_variables(cases()[c].messages, cases()[c].add_generation_prompt));
            if (expected.ok) {
                // Handled apart from the comparison below because *ours may not be read when there
                // is no value. The failure is recorded and the loop goes on, so one run shows all
                // the pairs that differ.
                if (!ours) {
                    ADD_FAILURE() << "Jinja rendered it; ours failed: " << ours.error().full_text();
                    continue;
                }
                EXPECT_EQ(*ours, expected.text);
                // The comparison adds 1 or 0, so a render with the wrong bytes fails the test and
                // is not counted as equal.
                equal += *ours == expected.text;
            } else {
                // Only the fact of failing is compared, not the wording of the two errors. Reading
                // *ours in the message is sound because GoogleTest evaluates the streamed part
                // only when the expectation fails, which here means that ours has a value.
                EXPECT_FALSE(ours.has_value()) << "Jinja failed (" << expected.text << "); ours rendered:\n"
                                               << *ours;
                failed_both += !ours.has_value();
            }
        }
    }
}

TEST(TemplateOracle, RealModelTemplatesRenderAsJinjaRendersThem)
{
    auto entries = real_templates();
    // A floor on the input, so that the test cannot pass by comparing an empty or badly shortened
    // list. It stands before the oracle call, so Python is not started for nothing.
    ASSERT_GE(entries.size(), 90u);
    std::vector<std::string> sources;
    // Keeps the order of entries, since expect_same pairs answers with entries by position.
    for (auto const& e : entries)
        sources.push_back(e.source);
    // The counters feed the ratio checked at the end. It is needed because a failure in both
    // engines passes expect_same, so agreement alone would allow a run that renders next to
    // nothing. With 90 templates and seven cases there are 630 pairs; if all agree, at most 125
    // may be failures, as 505 > 500 holds but 504 > 504 does not.
    int equal = 0, failed_both = 0;
    expect_same(entries, jinja_renders(sources), equal, failed_both);
    // Most real templates render; a few fail in both (unknown tags such as "generation").
    EXPECT_GT(equal, failed_both * 4);
}

// Hand-written templates for what real ones rarely reach: Python's printing of values, scoping,
// macros, loops, filters and the engine's refusals.
TEST(TemplateOracle, HandWrittenTemplatesRenderAsJinjaRendersThem)
{
    // No expected text is written down: Jinja supplies it for each case. An entry ends at its
    // comma, and neighbouring literals join into one template. Some are split after a \x escape on
    // purpose: C++ takes all hex digits that follow, so \x9f directly before an e would be read as
    // one longer number. '\\n' reaches the template as a backslash and an n for the engine to
    // decode, while '\n' is a real line break.
    std::vector<std::string> const templates = {
        "{{ 1.0 }} {{ 1e20 }} {{ 0.0001 }} {{ 1e-05 }} {{ 1/3 }} {{ 10/4 }} {{ -0.0 }} {{ 2**10 }} {{ 7 // "
        "-2 }} {{ -7 % 3 }}",
        "{{ [1, 'a', none, true, (1, 2), (3,)] }} {{ {'a': 1, 'b': [2]} }} {{ \"it's\" }} {{ ['it\\'s', "
        "'\"'] }}",
        "{% set x = 0 %}{% for i in [1, 2, 3] %}[{{ x }}]{% set x = i %}({{ x }}){% endfor %}{{ x }}",
        "{% set ns = namespace(n=0) %}{% for m in messages %}{% set ns.n = ns.n + 1 %}{% endfor %}{{ ns.n }}",
        "{% for m in messages %}{{ loop.index }}/{{ loop.length }}{{ loop.first }}{{ loop.last }}"
        "{{ loop.revindex0 }}{{ loop.previtem is defined }}{{ loop.cycle('a', 'b') }};{% endfor %}",
        "{% for m in messages if m.role != 'system' %}{{ loop.index0 }}{{ m.role }}{% else %}none{% endfor "
        "%}",
        "{% for k, v in {'b': 1, 'a': 2}.items() %}{{ k }}={{ v }},{% endfor %}{{ {'b': 1, 'a': 2}|dictsort "
        "}}",
        "{% macro greet(name, punct='!') %}Hi {{ name }}{{ punct }}{{ varargs }}{% endmacro %}{{ greet('a') "
        "}}{{ greet('b', '?', 3) }}",
        "{% macro m() %}{{ caller() }}-{{ caller() }}{% endmacro %}{% call m() %}in{% endcall %}",
        "{{ '  x y  '.strip() }}|{{ 'a,b,,c'.split(',') }}|{{ ' a  b '.split() }}|{{ 'abc'.title() }}|{{ "
        "'hello world'|title }}"
        "|{{ 'xxhixx'.strip('x') }}|{{ 'Hi'.upper() }}{{ 'Hi'.lower() }}|{{ 'a-b'.replace('-', '+') }}|{{ "
        "'abc'[::-1] }}"
        "|{{ 'h\xc3\xa9llo'[1] }}{{ 'h\xc3\xa9llo'|length }}|{{ 'abc'.startswith(('x', 'a')) }}|{{ "
        "'abc'.endswith('bc') }}",
        "{{ 'h\xc3\xa9llo'.startswith('\xc3\xa9l', 1) }}{{ 'h\xc3\xa9llo'.endswith('l', 0, -1) }}{{ "
        "'abc'.startswith('b', none, 2) }}{{ 'abc'.endswith(('x', 'c'), -1) }}{{ 'abc'.endswith('') }}{{ "
        "'abc'.startswith('a', 2, 1) }}",
        "{{ [3, 1, 2]|sort }}{{ ['b', 'A', 'a']|sort }}{{ [1, 2, 2, 3]|unique|list }}{{ [1, 2]|first }}{{ "
        "[1, 2]|last }}"
        "{{ [1, 2, 3]|sum }}{{ [1, 2, 3]|join('-') }}{{ [1, 2, 3]|reverse|list }}{{ [4, 5]|max }}{{ "
        "'abc'|list }}",
        "{{ messages|selectattr('role', 'equalto', 'user')|map(attribute='content')|join(',') }}"
        "{{ messages|rejectattr('role', 'in', ['user'])|list|length }}{{ [0, 1, none, 2]|select|list }}",
        "{{ '3.7'|int }} {{ 'x'|int }} {{ 2.5|round }} {{ 3.14159|round(2) }} {{ 3|round }} {{ '2'|float }} "
        "{{ -3|abs }}",
        "{{ x|default('d') }}{{ ''|default('e', true) }}{{ x is defined }}{{ none is none }}{{ 3 is odd }}{{ "
        "4 is divisibleby 2 }}"
        "{{ 'a' is string }}{{ {} is mapping }}{{ [] is iterable }}{{ 1 is number }}{{ true is boolean }}{{ "
        "1 is integer }}",
        "{{ {'a': '<b>&\\'\"', 'n': [1, 2.5, none, true]}|tojson }}{{ messages|tojson }}{{ "
        "'caf\xc3\xa9\\n'|tojson }}",
        "{{ x|tojson }}|{{ (1, 2)|tojson }}",
        "{{ raise_exception('no') }}{{ strftime_now('%Y') }}after",
        "{%- if true -%}\n  a  \n{%- endif %}\n  b {# note -#}\n  c\n{%+ if true %}d{% endif %}\n",
        "{% raw %}{{ not parsed }}{% endraw %}{{ 'x' ~ 1 ~ none }}",
        "{% set text %}inner {{ 1 + 1 }}{% endset %}{{ text|upper }}{% filter upper %}abc{% endfilter %}",
        "{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}{{ a is defined }}",
        "{{ messages[0]['role'] }}{{ messages[-1].content }}{{ messages[9] is defined }}{{ "
        "messages[0].missing is defined }}",
        "{{ 'abc' if false }}|{{ 1 if true else 2 }}|{{ not true or false and true }}|{{ 1 < 2 < 3 }}|{{ 'a' "
        "in 'cat' }}",
        "{{ '\\u00e9\\x41\\t' }}{{ 'a' 'b' }}{{ 0x1f }} {{ 1_000 }} {{ 0o17 }}",
        "{{ dict(a=1, b=2) }}{{ range(3)|list }}{{ range(1, 10, 3)|list }}{{ [1, 2, 3][1:] }}{{ [1, 2, "
        "3][:-1] }}",
        "{{ messages.append(1) }}{{ messages|length }}",
        "{{ '\xc3\xa9t\xc3\xa9'|upper }}{{ 'Stra\xc3\x9f"
        "e'|upper }}{{ 'ab'|center(6) }}|{{ 'a\nb'|indent(2) }}|{{ 'a\nb'|indent(2, true) }}",
        "{% for m in messages %}{{ loop.changed(m.role) }}{{ loop.nextitem is defined }}{{ loop.depth }}{% "
        "endfor %}",
        "{% set d = {'b': 1, 'a': 2} %}{{ d|list }}{{ d|join(',') }}{{ d|length }}{{ 'a' in d }}{{ "
        "d.get('z', 9) }}{{ d['b'] }}",
        "{% set ns = namespace(items=[]) %}{% for m in messages %}{% set ns.items = ns.items + [m.role] %}{% "
        "endfor %}{{ ns.items }}",
        "{% macro f(a, b=a ~ '!') %}{{ a }}{{ b }}{% endmacro %}{{ f('x') }}{{ f('x', b='y') }}{{ f(a='z') "
        "}}",
        "{{ 1 is sameas 1 }}{{ none is sameas none }}{{ [] is sameas [] }}{{ true is sameas true }}",
        "{{ 'a b c'.split(' ', 1) }}{{ 'a b c'.rsplit(' ', 1) }}{{ 'x'.join(['1', '2']) }}{{ "
        "'abcabc'.find('c') }}{{ 'abc'.count('') }}",
        "{{ 'a\tb\n'.strip() }}|{{ '  '.strip() }}|{{ 'A.B'.lower().replace('.', '-') }}|{{ "
        "'xAy'.capitalize() }}|{{ 'a1'.isalnum() }}",
        "{{ (messages|last).content }}{{ (messages|first).role }}{{ messages[1:]|length }}{{ "
        "messages[-2].role }}",
        "{{ '{\"a\": 1}' }}{{ '\\\\n' }}{{ \"tab\\there\" }}",
        "{% for a, b in [(1, 2), (3, 4)] %}{{ a * b }}{% endfor %}{% set x, y = 1, 2 %}{{ x + y }}",
        "{{ 5 / 2 }} {{ 5 // 2 }} {{ 5 % 2 }} {{ 2 ** -1 }} {{ -2 ** 2 }} {{ 1e3 }} {{ 0.1 + 0.2 }} {{ "
        "1.5e-7 }} {{ 123456789012345678 }}",
        "{{ [1, [2, [3]]] }}{{ {'k': {'n': none}} }}{{ ('a',) }}{{ () }}{{ 'é' }}{{ ['é', '\\n'] }}",
        "{%- for m in messages -%}\n  {{- m.role -}}\n  {%- if not loop.last %}, {% endif -%}\n{%- endfor "
        "-%}\n",
        "{% if messages[0]['role'] == 'system' %}{% set loop_messages = messages[1:] %}{% else %}{% set "
        "loop_messages = messages %}{% endif %}{{ loop_messages|map(attribute='role')|list }}",
        "{{ messages|selectattr('role', 'eq', 'user')|list|count }}{{ [1, 2, 3]|select('odd')|list }}{{ [1, "
        "2, 3]|reject('gt', 1)|list }}{{ ['a', 'B']|map('upper')|list }}",
        "{{ 3.0 == 3 }}{{ 'a' != 'b' }}{{ [1, 2] == [1, 2] }}{{ (1, 2) == [1, 2] }}{{ {'a': 1} == {'a': 1} "
        "}}{{ 2 > 1.5 }}{{ 'b' >= 'a' }}",
        "{{ messages[0].content|trim|length }}{{ 'Hello'|wordcount }}{{ 'a b'|replace(' ', '') }}{{ "
        "'x'|center(5) }}.",
        "{{ [3, 1, 2]|sort(reverse=true) }}{{ [{'n': 2}, {'n': "
        "1}]|sort(attribute='n')|map(attribute='n')|list }}{{ ['b', 'a']|max }}{{ [2, 1]|min }}",
        "{{ range(5)[1:3]|list }}{{ range(3)|join }}{{ range(10, 0, -3)|list }}{{ [1, 2, 3]|batch(2)|list "
        "}}{{ 'abc'|reverse }}",
        "{% filter lower %}ABC {{ 'DEF' }}{% endfilter %}{% set t | upper %}xyz{% endset %}{{ t }}",
        "{% with %}{% set inner = 1 %}{% endwith %}{{ inner is defined }}{% block b %}in block{% endblock %}",
        "{{ 'abc' ~ 1 ~ 2.0 ~ true ~ none ~ [1] }}{{ 'x' * 3 }}{{ [0] * 3 }}{{ 3 * 'y' }}",
        "{{ tools is none }}{{ tools is not none }}{{ enable_thinking is false }}{{ bos_token is string }}{{ "
        "messages is iterable }}{{ messages is sequence }}",
        "{{ (messages|tojson)|length }}{{ messages[0]|tojson }}{{ {'a': [1, {'b': 2.5}]}|tojson }}{{ "
        "1.0|tojson }}{{ none|tojson }}{{ 'a\x01'|tojson }}",
        "{% set x = 1 %}{% macro show() %}{{ x }}{% endmacro %}{{ show() }}{% set x = 2 %}{{ show() }}",
        "{% for i in range(3) %}{% for j in range(2) %}{{ loop.index }}{{ i }}{% endfor %};{% endfor %}",
        "{{ '\xc2\xa0\xe3\x80\x80 x\xe2\x80\x83y \xe2\x80\xa8\\n'|trim }}|{{ '\xc2\x85"
        "a\xe2\x81\x9f'.strip() }}|{{ 'xxaxx'|trim('x') }}|{{ '\xc3\xa9"
        "a\xc3\xa9'.strip('\xc3\xa9') }}|{{ ' a '.lstrip() }}|{{ ' a '.rstrip() }}|{{ '\xe2\x80\x8b x "
        "\xe2\x80\x8b'|trim }}|{{ '\t\x1c'|trim }}|{{ messages[0].content|trim('Hlo') }}",
        "{% set ns = namespace(c=none) %}{% for m in messages %}{% set ns.c = loop.changed %}{% endfor %}{{ "
        "ns.c(1) }}{{ ns.c(1) }}{% set l = [1] %}{% set _ = l.append(l) %}{{ l|length }}",
        "{{ 'a' + messages[0].role + 'b' }}|{% set s = 'x' + 'y' + messages[0].content %}{{ s + s }}|{{ [1] "
        "+ "
        "[2] + [3] }}|{{ 1 + 2 + 3.5 }}|{{ 'a' + 'b' + 'c' + 'd' + 'e' + 'f' + 'g' + 'h' + 'i' + 'j' + 'k' "
        "}}|{{ "
        "('a' + 'b') + ('c' + 'd') }}|{{ 'a' + 'b' ~ 1 + 2 }}",
        "{% set ns = namespace(t='') %}{% for m in messages %}{% set ns.t = ns.t + m.role + ',' %}{{ '<' + "
        "m.role + '>' + m.content|trim + '</' + m.role + '>' }}{% endfor %}{{ ns.t }}",
        // A part read from a mapping or a list stays as it was read while a later part of the same
        // expression takes it out.
        "{% set d = {'k': 'v', 'j': 'w'} %}{% set l = ['a', 'b'] %}{{ d['k'] + d.pop('k') }}|{{ l[0] + "
        "l.pop(0) + l[0] }}|{{ d.j == d.pop('j') }}|{{ l[-1]|replace(l.pop(), 'x') }}|{{ l[0] is defined "
        "}}{{ d }}{{ l }}",
        "{{ '' == '' }}{{ 'a' == '' }}{{ '\xc3\xa9' != 'e' }}{{ 'ab' == 'ab' }}{{ 'ab' != 'ab' }}{{ 'a' == 1 "
        "}}{{ messages[0].role == 'user' }}{{ messages[0]['role'] != 'user' }}",
        "{{ 1 < 2 }}{{ 2 <= 2 }}{{ 3 > 4 }}{{ -1 >= -1 }}{{ 5 == 5 }}{{ 5 != 5 }}{{ 3 > 2 > 2 }}{{ 1 == true "
        "}}{{ 9223372036854775807 > -9223372036854775807 }}{{ 2 in [1, 2] }}{{ 2 not in [1] }}{{ loop is "
        "defined }}",
        "{{ 7 % 3 }}{{ -7 % 3 }}{{ 0 % 5 }}{{ 7 % -3 }}{{ -9223372036854775807 % 2 }}{{ 5 % 1 }}{{ true % 2 "
        "}}{{ 7.5 % 2 }}|{{ (1 == 1) != (2 == 3) }}{{ (1 < 2) == (3 < 4) == true }}{% for m in messages %}{{ "
        "(m.role == 'user') != (loop.index0 % 2 == 0) }}{% endfor %}",
        "{% set d = {'items': 1, 'role': 'r', 'get': 2} %}{{ d.role }}{{ d['items'] }}{{ d.get('role') }}{{ "
        "d.items()|list|length }}{% set ns = namespace(items=3, role='n') %}{{ ns.items }}{{ ns.role }}{{ "
        "d.role ~ ns.role }}{{ d.missing is defined }}",
        "{% for m in ['a', 'b'] %}{{ m }}{% set m = m ~ 'x' %}{{ m }}{% set n = loop.index %}{{ n }}{{ k is "
        "defined }}{% set k = 1 %}{% endfor %}{{ m is defined }}",
        // Refusals: both must fail.
        "{{ 'a' + 'b' + 1 }}",
        "{{ 'a'|length(1) }}",
        "{{ 'a'|upper(x=1) }}",
        "{{ 1 is odd(2) }}",
        "{{ 'a'.upper(1) }}",
        "{{ 1 % 0 }}",
        "{{ 1 in 2 }}",
        "{{ 1 not in 2 }}",
        "{{ 1 < 'a' }}",
        "{{ 'a' + nothing + 'b' }}",
        "{{ 1 + 'a' + 'b' }}",
        "{% set s = 'a' + 'b' + none %}",
        "{{ x.y }}",
        "{{ foo|nosuchfilter }}",
        "{% for x in [] %}{{ x|nosuchfilter }}{% endfor %}",
        "{% if false %}{{ x|nosuchfilter }}{% endif %}ok",
        "{{ x is nosuchtest }}",
        "{% for m in messages %}{% break %}{% endfor %}",
        "{% generation %}x{% endgeneration %}",
        "{{ {'a': 1}|tojson(indent=4) }}",
        "{{ raise_exception() }}",
        "{{ strftime_now('a', 'b') }}",
        "{{ 1 + 'a' }}",
        "{{ 'a' < 1 }}",
        "{% macro f(a) %}{{ a }}{% endmacro %}{{ f(1, 2) }}",
        "{% macro f(a) %}{{ a }}{% endmacro %}{{ f(b=2) }}",
        "{{ (1 ",
        "{% if %}{% endif %}",
        "{% for %}",
        "{{ none.x }}|{{ undefined_name }}|{{ ns }}",
        "{% include 'other' %}",
    };
    std::vector<Entry> entries;
    // The label carries the position, counted from 0, and the source itself, so a failure trace
    // shows the template without a search through the list. Entries and templates must stay in the
    // same order, as the oracle gets one and expect_same the other.
    for (std::size_t i = 0; i < templates.size(); ++i)
        entries.push_back({"hand-written #" + std::to_string(i) + ": " + templates[i], templates[i]});
    // expect_same needs both counters, but no ratio is checked here: the list holds many refusals,
    // and each pair is judged by itself.
    int equal = 0, failed_both = 0;
    expect_same(entries, jinja_renders(templates), equal, failed_both);
}

// The paths that read values where they are kept and make nothing per item: macros with and
// without varargs, kwargs and caller, output captured at the end of the output, literal lists
// searched as written, namespace members set in place, attribute paths read once, and filters
// that give a text back unchanged.
TEST(TemplateOracle, InPlacePathsRenderAsJinjaRendersThem)
{
    // Entries tend to come in pairs, one that fits a short path and one that must leave it: f(1,
    // 2, b=3) works where the body reads kwargs and varargs, while f(1, b=3) must fail where it
    // does not. The same goes for results: 'a-b'|replace('-', '+', 0) changes nothing, and
    // 'aaa'|replace('a', 'b', 2) gives bba. In attribute='a.1' the 1 is a list index, so that map
    // gives [6, 8]. Keep both sides when a path changes.
    std::vector<std::string> const templates = {
        "{% macro f(a) %}[{{ a }}]{% endmacro %}{% for m in messages %}{{ f(m.role) }}{% endfor %}",
        "{% macro f(a) %}{{ a }}{{ kwargs }}{{ varargs }}{% endmacro %}{{ f(1, 2, b=3) }}",
        "{% macro f(a) %}{{ a }}{% endmacro %}{{ f(1, b=3) }}",
        "{% macro f() %}{{ caller() }}{% endmacro %}{% call f() %}in{% endcall %}",
        "{% macro f() %}x{% endmacro %}{% call f() %}in{% endcall %}",
        "{% macro outer() %}{% macro inner() %}{{ kwargs }}{% endmacro %}{{ inner(k=1) }}{% endmacro %}{{ "
        "outer() }}",
        "{% macro f(n) %}{% if n %}{{ n }}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(3) }}",
        "{% macro f(t) %}<{{ t }}>{% endmacro %}a{% filter upper %}b{{ f('c') }}d{% endfilter %}e{% set x "
        "%}{{ f('y') }}{{ f('z') }}{% endset %}[{{ x }}]",
        "{% macro f() %}x{{ 1 + 'a' }}{% endmacro %}a{{ f() }}",
        "{% macro wrap(r) %}<{{ r }}>{{ caller() }}</{{ r }}>{% endmacro %}{% for m in messages %}{% call "
        "wrap(m.role) %}{{ m.content|trim }}{% endcall %}{% endfor %}",
        "{{ 1 in [1.0, 'a'] }}{{ 'a' not in ('b', 'c') }}{{ true in [1] }}{{ none in [none] }}{{ 'x' in [] "
        "}}{{ 1 in ['1'] }}{{ [1] in [[1]] }}{% for m in messages %}{{ m.role in ['user', 'system'] }}{% "
        "endfor %}",
        "{% set ns = namespace(a=1) %}{% for m in messages %}{% set ns.a = ns.a + 1 %}{% set ns.b = m.role "
        "%}{% endfor %}{{ ns.a }}{{ ns.b }}{% set ns.c = [ns] %}{{ ns.c|length }}",
        "{{ messages|selectattr('role', 'equalto', 'user')|map(attribute='content')|join('|') }}|{{ "
        "messages|rejectattr('role', 'in', ['system'])|list|length }}|{{ messages|join(',', "
        "attribute='role') "
        "}}",
        "{{ [{'a': [5, 6]}, {'a': [7, 8]}]|map(attribute='a.1')|list }}{{ [{'a': {'b': 2}}, {'a': {'b': "
        "1}}]|sort(attribute='a.b')|map(attribute='a.b')|join }}{{ [{'n': 1}, {'n': 2}]|sum(attribute='n') "
        "}}{{ [{'k': 'A'}, {'k': 'a'}]|unique(attribute='k')|list|length }}{{ [[1], "
        "[0]]|selectattr('0')|list "
        "}}",
        "{{ 'abc'|lower }}{{ 'ABC'|upper }}{{ 'aBc'|lower }}{{ 'aBc'|upper }}{{ 'a-b'|replace('x', 'y') }}{{ "
        "'a-b'|replace('-', '+', 0) }}{{ 'aaa'|replace('a', 'b', 2) }}{{ 'ab'|replace('', '-') }}{{ "
        "'\xc3\x89mile'|lower }}{{ '\xc3\xa0"
        "b'|upper }}{{ 'x'|string }}{{ 1|string }}{{ 12|replace('1', '3') "
        "}}",
        "{{ {'t': 'a\"b\\\\c\\nd\\te\x01\x1f \xc3\xa9\x7f/', 'u': ''}|tojson }}{{ messages|tojson }}",
        "{{ messages[-1].role }}{{ messages[-1:]|length }}{{ -1 }}{{ -0.0 }}{{ -2 ** 2 }}{{ --1 }}{{ "
        "-1.5|abs "
        "}}{{ [1, 2, 3][-1] }}{{ 'abc'[-2] }}{{ -true }}{{ 1 - -1 }}",
        "{{ -x }}",
        "{{ ['user', 'assistant'][1] }}{{ ('a', 'b')[-1] }}{{ ['a'][true] }}[{{ ['a', 'b'][5] }}]{{ ['a', "
        "'b'][-3] is defined }}[{{ ['a', 'b'][none] }}]{% for m in messages %}{{ ['u', 'a'][loop.index0 % 2] "
        "}}{% if m.role == ['system', 'user'][loop.index0] %}!{% endif %}{% endfor %}",
        "{{ 'a' ~ 1 ~ none ~ [1] ~ x ~ 2.5 ~ 'b' }}{% set s = messages[0].role ~ '|' ~ loop ~ "
        "messages|length "
        "%}{{ s }}{{ 1 ~ 2 ~ 3 ~ 4 ~ 5 ~ 6 ~ 7 ~ 8 ~ 9 ~ 10 }}{% for m in messages %}{{ m.role ~ ':' ~ "
        "m.content|trim ~ '\\n' }}{% endfor %}",
        "{{ 'a' ~ x.y }}",
        "{% set x = 'system' %}{% for m in messages if m.role != x %}{% set x = m.role %}{{ x }}{{ "
        "loop.index "
        "}}/{{ loop.length }}{% endfor %}{{ x }}{% for a, b in [[1, 2], [3, 4]] if a > 1 %}{{ a }}{{ b }}{% "
        "endfor %}",
        "{% for m in messages %}{{ (loop.index0 - (1 if messages[0].role == 'system' else 0)) % 2 }}{{ 'a' "
        "if "
        "m.role == 'user' else 'b' }}{{ 'c' if m.role == 1 else 'd' }}[{{ x if m.role != 'user' }}]{{ (m if "
        "loop.index0 < 1 else messages[0]).role }}{% endfor %}",
        "{% for m in messages %}{{ m is sameas messages[0] }}{{ loop.index is divisibleby 2 }}{{ m.role is "
        "equalto 'user' }}{{ m.role is not in ['user'] }}{{ (m is sameas m) is sameas true }}{{ m is sameas "
        "(messages|last) }}{% endfor %}",
        "{{ 3 is divisibleby 0 }}",
        "{% for m in messages %}{{ (m.role == 'user') != (loop.index0 is even) }}{{ (loop.index is odd) == "
        "(m.role is string) }}{{ (m.role == 'x') == (-3 is odd) }}{{ (m.role == 'x') != (-4 is not even) "
        "}}{{ "
        "(1 == 1) == (true is even) }}{{ (1 == 1) == (2.0 is even) }}{{ (m.role is undefined) != (m.nothing "
        "is defined) }}{% endfor %}",
        "{{ (1 == 1) != ('a' is even) }}",
        "{{ (1 == 1) != (x is odd) }}",
        "{{ messages|first|tojson }}{{ messages|last|tojson }}[{{ []|first }}]{{ 'abc'|last }}{{ "
        "messages|map(attribute='role')|list|last }}{{ (messages|last) is sameas messages[-1] }}",
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < templates.size(); ++i)
        entries.push_back({"in place #" + std::to_string(i) + ": " + templates[i], templates[i]});
    int equal = 0, failed_both = 0;
    expect_same(entries, jinja_renders(templates), equal, failed_both);
    // Fails if no pair rendered alike, which agreement in failing would otherwise hide.
    EXPECT_GT(equal, 0);
}

// An attribute a value lacks fails its render with Jinja's text once the value is used.
TEST(TemplateOracle, MissingAttributesFailWithJinjasText)
{
    // Each template uses the missing value, by adding to it or indexing it, because Jinja's
    // default undefined value prints as nothing and fails only when used like that. The lookups go
    // through a mapping, a text and a list, so that the message is checked for different kinds of
    // owner.
    std::vector<std::string> const templates = {
        "{{ messages[0].nope + 1 }}",
        "{{ messages[0].role.nope + 1 }}",
        "{{ messages.reasoning_content_of_the_message + 1 }}",
        "{% for m in messages %}{{ m.tool_calls[0] }}{% endfor %}",
    };
    auto oracle = jinja_renders(templates);
    // The oracle answers for all the cases although one is compared, so the size is still
    // templates times cases.
    ASSERT_EQ(oracle.size(), templates.size() * cases().size());
    for (std::size_t i = 0; i < templates.size(); ++i) {
        SCOPED_TRACE(templates[i]);
        // Picks the first case's answer for template i: with seven cases, template 2 is found at
        // 14. It has to go with cases()[0] in the render below.
        auto const& expected = oracle[i * cases().size()];
        // The texts can be compared only if both engines failed. Otherwise expected.text would be
        // a render, and ours.error() would be read although there is a value.
        ASSERT_FALSE(expected.ok);
        auto ours = gguf::render_template(templates[i], cases()[0].messages);
        ASSERT_FALSE(ours.has_value());
        // Here the wording counts, unlike in expect_same. Our message() comes without the
        // exception's name, so the prefix is added to match the oracle's text.
        EXPECT_EQ("UndefinedError: " + ours.error().message(), expected.text);
    }
}

TEST(TemplateOracle, KeptDifferencesStillDiffer)
{
    std::vector<std::string> sources;
    // Same order as KEPT_DIFFERENCES, because the loop below uses one index for both.
    for (auto const& k : KEPT_DIFFERENCES)
        sources.push_back(k.source);
    auto oracle = jinja_renders(sources);
    ASSERT_EQ(oracle.size(), sources.size() * cases().size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(KEPT_DIFFERENCES[i].reason);
        // The first case's answer, to match the messages given to render_template below.
        auto const& expected = oracle[i * cases().size()];
        auto ours = gguf::render_template(sources[i], cases()[0].messages);
        // Same means that both rendered equal bytes or that both failed. When ours fails, the
        // second branch is taken and *ours is not read. For '%s!' % 1 ours fails while expected.ok
        // is true, so same is false and the entry stays.
        bool same = ours ? expected.ok && *ours == expected.text : !expected.ok;
        // Fails when the engines agree, the reverse of the other tests. An improvement to our
        // engine can therefore break this test, and the entry is then to be removed from the list.
        EXPECT_FALSE(same) << sources[i] << " now renders as Jinja does: take it off the list";
    }
}

} // namespace
