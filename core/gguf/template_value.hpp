#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/result.hpp"

// The values a chat template computes with, modelled on the Python objects Jinja hands a template:
// mappings keep insertion order (so tojson writes {"role":…,"content":…} as given), lists and
// mappings are shared by reference (a template may append to a list it holds twice), and every
// value prints as Python's str() would print it.
namespace qlm::gguf::jinja {

struct Value;
struct ListObject;
struct DictObject;
struct Function;
struct LoopObject;
class Renderer;

// An undefined name or a missing member. It prints as nothing and is false; most other uses fail
// with `hint`.
struct Undefined {
    std::string hint;
};

struct None { };

using ListRef = std::shared_ptr<ListObject>;
using DictRef = std::shared_ptr<DictObject>;
using FunctionRef = std::shared_ptr<Function const>;
using LoopRef = std::shared_ptr<LoopObject>;

struct Value {
    std::variant<Undefined, None, bool, std::int64_t, double, std::string, ListRef, DictRef, FunctionRef,
        LoopRef>
        v;

    Value()
        : v(Undefined {})
    {
    }
    Value(Undefined u)
        : v(std::move(u))
    {
    }
    Value(None n)
        : v(n)
    {
    }
    Value(bool b)
        : v(b)
    {
    }
    Value(int i)
        : v(std::int64_t(i))
    {
    }
    Value(std::int64_t i)
        : v(i)
    {
    }
    Value(std::size_t i)
        : v(std::int64_t(i))
    {
    }
    Value(double d)
        : v(d)
    {
    }
    Value(std::string s)
        : v(std::move(s))
    {
    }
    Value(std::string_view s)
        : v(std::string(s))
    {
    }
    Value(char const* s)
        : v(std::string(s))
    {
    }
    Value(ListRef l)
        : v(std::move(l))
    {
    }
    Value(DictRef d)
        : v(std::move(d))
    {
    }
    Value(FunctionRef f)
        : v(std::move(f))
    {
    }
    Value(LoopRef l)
        : v(std::move(l))
    {
    }
    static Value undefined(std::string hint) { return Value(Undefined {std::move(hint)}); }

    bool is_undefined() const { return std::holds_alternative<Undefined>(v); }
    bool is_none() const { return std::holds_alternative<None>(v); }
    bool is_bool() const { return std::holds_alternative<bool>(v); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v); }
    bool is_float() const { return std::holds_alternative<double>(v); }
    bool is_number() const { return is_int() || is_float() || is_bool(); }
    bool is_string() const { return std::holds_alternative<std::string>(v); }
    bool is_list() const { return std::holds_alternative<ListRef>(v); }
    bool is_dict() const { return std::holds_alternative<DictRef>(v); }
    bool is_function() const { return std::holds_alternative<FunctionRef>(v); }
    bool is_loop() const { return std::holds_alternative<LoopRef>(v); }

    std::string const& str() const { return std::get<std::string>(v); }
    ListObject& list() const { return *std::get<ListRef>(v); }
    DictObject& dict() const { return *std::get<DictRef>(v); }
    std::int64_t integer() const
    {
        return is_bool() ? std::int64_t(std::get<bool>(v)) : std::get<std::int64_t>(v);
    }
    double number() const { return is_float() ? std::get<double>(v) : double(integer()); }
};

struct ListObject {
    std::vector<Value> items;
    bool tuple = false;
};

// A mapping in insertion order; a namespace() object is a mapping whose members are attributes.
struct DictObject {
    std::vector<std::pair<Value, Value>> items;
    bool is_namespace = false;

    Value const* find(Value const& key) const;
    void set(Value key, Value value);
};

struct Arguments {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> named;
};

// Anything a template can call: a global, a macro, a bound method such as "text".strip.
struct Function {
    std::string name;
    std::function<Result<Value>(Renderer&, Arguments&)> call;
};

struct Stmt;

struct LoopObject {
    ListRef items;
    std::size_t index0 = 0;
    std::size_t depth0 = 0;
    std::optional<Value> last_changed;
    Stmt const* recursive = nullptr; // the loop statement, when loop(...) may call it again
};

Value make_list(std::vector<Value> items, bool tuple = false);
Value make_dict();
Value make_function(std::string name, std::function<Result<Value>(Renderer&, Arguments&)> call);

// Python's truth, str() and repr().
bool truthy(Value const& value);
std::string to_text(Value const& value);
std::string repr(Value const& value);
std::string float_repr(double value);
std::string type_name(Value const& value);

// Python's ==, with True == 1 and 1 == 1.0; an undefined value equals only another undefined.
bool equals(Value const& a, Value const& b);

// Compact JSON of a value as json.dumps(value, ensure_ascii=False, separators=(",", ":"),
// allow_nan=False) writes it; none for a value JSON cannot hold (undefined, a function, NaN).
std::optional<std::string> to_json(Value const& value);

// UTF-8 helpers: Python indexes texts by character.
std::vector<std::string_view> characters(std::string_view text);
std::size_t character_count(std::string_view text);

} // namespace qlm::gguf::jinja
