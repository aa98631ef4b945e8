// Assigning a value copies it as a fresh copy would, also when the value assigned lives inside the
// one assigned to (an item of its own list), so that freeing the old contents cannot take it along.
#include "core/gguf/template_value.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace qlm::gguf::jinja;

TEST(TemplateValue, AssignmentCopiesAsACopyDoes)
{
    struct Case {
        char const* name;
        std::function<Value()> target;
        std::function<Value(Value const&)> source; // given the target, as an item may come from it
        char const* text;
    };
    Case const cases[] = {
        {"text over text", [] { return Value("old"); }, [](Value const&) { return Value("new \xc3\xa9"); },
            "new \xc3\xa9"},
        {"empty text over text", [] { return Value("old"); }, [](Value const&) { return Value(""); }, ""},
        {"number over number", [] { return Value(1); }, [](Value const&) { return Value(2); }, "2"},
        {"text over number", [] { return Value(1); }, [](Value const&) { return Value("t"); }, "t"},
        {"list over its own list",
            [] {
                return make_list({make_list({Value("inner")}), Value("x")});
            },
            [](Value const& t) { return t.list().items[0]; }, "['inner']"},
        {"mapping over mapping",
            [] {
                Value d = make_dict();
                d.dict().set(Value("a"), Value(1));
                return d;
            },
            [](Value const&) {
                Value d = make_dict();
                d.dict().set(Value("b"), Value("two"));
                return d;
            },
            "{'b': 'two'}"},
        {"undefined over undefined", [] { return Value::undefined("old"); },
            [](Value const&) { return Value::undefined("new"); }, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Value target = c.target();
        Value source = c.source(target);
        // From inside the target's own list the item is kept by nothing but that list, so that
        // letting the old contents go frees it unless the assignment took it first.
        if (target.is_list())
            source = Value();
        Value const& from = target.is_list() ? target.list().items[0] : source;
        target = from;
        EXPECT_EQ(to_text(target), c.text);
        Value copy = target;
        EXPECT_TRUE(equals(copy, target));
    }
}

} // namespace
