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
struct Scope;
class Renderer;

// An undefined name or a missing member. It prints as nothing and is false; most other uses fail
// with `hint`.
struct Undefined {
    std::string hint;
};

struct None { };

// A text shared by every value that holds it, as Python shares its immutable str objects: copying
// a value, as every name, item and literal does, never copies the bytes. A piece of a text (what
// strip, split and slices give) shares the bytes of the text it was cut from.
struct Text {
    std::shared_ptr<std::string const> owner;
    std::string_view bytes; // inside *owner
};

using ListRef = std::shared_ptr<ListObject>;
using DictRef = std::shared_ptr<DictObject>;
using FunctionRef = std::shared_ptr<Function const>;
using LoopRef = std::shared_ptr<LoopObject>;
using ScopeRef = std::shared_ptr<Scope>;

struct Value {
    static Text text_of(std::shared_ptr<std::string const> owner)
    {
        std::string_view bytes(*owner);
        return Text {std::move(owner), bytes};
    }

    std::variant<Undefined, None, bool, std::int64_t, double, Text, ListRef, DictRef, FunctionRef, LoopRef> v;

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
        : v(text_of(std::make_shared<std::string const>(std::move(s))))
    {
    }
    Value(std::string_view s)
        : Value(std::string(s))
    {
    }
    Value(char const* s)
        : Value(std::string(s))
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
    // A piece of this value's text, sharing its bytes; `piece` lies inside str().
    Value piece(std::string_view part) const
    {
        Value out;
        out.v = Text {std::get<Text>(v).owner, part};
        return out;
    }

    bool is_undefined() const { return std::holds_alternative<Undefined>(v); }
    bool is_none() const { return std::holds_alternative<None>(v); }
    bool is_bool() const { return std::holds_alternative<bool>(v); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v); }
    bool is_float() const { return std::holds_alternative<double>(v); }
    bool is_number() const { return is_int() || is_float() || is_bool(); }
    bool is_string() const { return std::holds_alternative<Text>(v); }
    bool is_list() const { return std::holds_alternative<ListRef>(v); }
    bool is_dict() const { return std::holds_alternative<DictRef>(v); }
    bool is_function() const { return std::holds_alternative<FunctionRef>(v); }
    bool is_loop() const { return std::holds_alternative<LoopRef>(v); }

    std::string_view str() const { return std::get<Text>(v).bytes; }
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
    // The value under a text key, without making a value of the key.
    Value const* find(std::string_view key) const;
    void set(Value key, Value value);
};

struct Arguments {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> named;
};

// Anything a template can call: a global, a macro, a bound method such as "text".strip.
struct Function {
    using Call = std::function<Result<Value>(Renderer&, Function const& self, Arguments&)>;

    std::string name;
    Call call;
    // What the function keeps alive (a method's object, a macro's caller, a loop) and a macro's
    // scope, held here rather than inside `call` so that the end of a render sees every reference.
    std::vector<Value> bound;
    ScopeRef closure;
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
Value make_bound_function(std::string name, std::vector<Value> bound, ScopeRef closure, Function::Call call);

// What one render makes. While it lives, every list, mapping, function, loop and scope made on this
// thread is noted in it; when it ends, the objects that only keep each other alive (a macro held
// in the scope it closes over, a list appended to itself) are emptied, so that they are freed. What
// is still reachable from outside the render (the caller's own values) is left as it is.
class RenderObjects {
public:
    RenderObjects();
    ~RenderObjects();
    RenderObjects(RenderObjects const&) = delete;
    RenderObjects& operator=(RenderObjects const&) = delete;

    enum class Kind : std::uint8_t { List, Dict, Function, Loop, Scope };

    // Notes an object made on this thread; nothing when no render runs.
    static void note(Kind kind, std::weak_ptr<void> object);
    // Notes a value the caller made and everything it holds, without keeping it alive.
    void adopt(Value const& value);
    // Notes that an object made earlier now holds `value`, or another object it did not hold when
    // it was made: only then can objects hold each other, and only then is there a cycle to look for.
    static void may_hold(Value const& value);
    static void may_cycle();

private:
    void collect();
    void note_adopted();

    struct Entry {
        Kind kind;
        std::weak_ptr<void> object;
    };
    std::vector<Entry> m_entries;
    std::vector<Entry> m_adopted;
    std::size_t m_next_sweep = 1024;
    bool m_may_cycle = false;
    RenderObjects* m_previous;
};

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
