#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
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
// with its hint, kept shared so that copying an undefined value copies no text.
struct Undefined {
    std::shared_ptr<std::string const> hint;
};

struct None { };

// A text shared by every value that holds it, as Python shares its immutable str objects: copying
// a value, as every name, item and literal does, never copies the bytes. A piece of a text (what
// strip, split and slices give) shares the bytes of the text it was cut from.
// Counts bytes of values made against the bound of the render running on this thread, if any:
// every text, list and mapping is made through here, and gives them back when it ends. Past the
// bound the render fails at its next step. Answers which render was charged, 0 for none.
std::uint64_t spend_made(std::size_t bytes);
// Gives bytes back to the render charged, while it runs on this thread.
void give_back_made(std::uint64_t charged, std::size_t bytes);

// Bytes of a value held against the render that made it, given back when the value ends.
class Charge {
public:
    Charge() = default;
    explicit Charge(std::size_t bytes)
        : m_render(spend_made(bytes))
        , m_bytes(m_render ? bytes : 0)
    {
    }
    Charge(Charge const&) = delete;
    Charge& operator=(Charge const&) = delete;
    ~Charge()
    {
        if (m_render)
            give_back_made(m_render, m_bytes);
    }
    // More bytes held by the same value.
    void add(std::size_t bytes)
    {
        auto const render = spend_made(bytes);
        if (render && (m_render == 0 || m_render == render)) {
            m_render = render;
            m_bytes += bytes;
        }
    }

private:
    std::uint64_t m_render = 0;
    std::size_t m_bytes = 0;
};

struct TextBytes {
    explicit TextBytes(std::string text)
        : bytes(std::move(text))
        , charge(sizeof(TextBytes) + bytes.size())
    {
    }
    std::string const bytes;
    // Whether `bytes` are well-formed UTF-8, found the first time a piece cut from them needs it
    // (-1 until then): a piece of well-formed text cut at character boundaries is well-formed too.
    mutable std::atomic<std::int8_t> well_formed {-1};
    Charge charge;
};

struct Text {
    std::shared_ptr<TextBytes const> owner;
    std::string_view bytes; // inside owner->bytes
};

using ListRef = std::shared_ptr<ListObject>;
using DictRef = std::shared_ptr<DictObject>;
using FunctionRef = std::shared_ptr<Function const>;
using LoopRef = std::shared_ptr<LoopObject>;
using ScopeRef = std::shared_ptr<Scope>;

// One of the kinds above, in a tagged union whose copies, moves and ends are inline switches: a
// render makes and drops values at every step, and these are most of what that costs.
// The kinds of value, in this order: Value::index() gives one of them.
using ValueKinds
    = std::tuple<Undefined, None, bool, std::int64_t, double, Text, ListRef, DictRef, FunctionRef, LoopRef>;

template <typename T, std::size_t I = 0>
constexpr std::uint8_t value_kind_index()
{
    static_assert(I < std::tuple_size_v<ValueKinds>, "not a kind of value");
    if constexpr (std::is_same_v<T, std::tuple_element_t<I, ValueKinds>>)
        return std::uint8_t(I);
    else
        return value_kind_index<T, I + 1>();
}

class Value {
public:
    template <typename T>
    static constexpr std::uint8_t index_of()
    {
        return value_kind_index<T>();
    }

    Value() noexcept
        : m_undefined()
        , m_index(index_of<Undefined>())
    {
    }
    Value(Undefined u) noexcept
        : m_undefined(std::move(u))
        , m_index(index_of<Undefined>())
    {
    }
    Value(None n) noexcept
        : m_raw {}
        , m_index(index_of<None>())
    {
        m_none = n;
    }
    Value(bool b) noexcept
        : m_raw {}
        , m_index(index_of<bool>())
    {
        m_bool = b;
    }
    Value(int i) noexcept
        : Value(std::int64_t(i))
    {
    }
    Value(std::int64_t i) noexcept
        : m_raw {}
        , m_index(index_of<std::int64_t>())
    {
        m_int = i;
    }
    Value(std::size_t i) noexcept
        : Value(std::int64_t(i))
    {
    }
    Value(double d) noexcept
        : m_raw {}
        , m_index(index_of<double>())
    {
        m_float = d;
    }
    Value(Text t) noexcept
        : m_text(std::move(t))
        , m_index(index_of<Text>())
    {
    }
    Value(std::string s)
        : Value(text_of(std::make_shared<TextBytes const>(std::move(s))))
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
    Value(ListRef l) noexcept
        : m_list(std::move(l))
        , m_index(index_of<ListRef>())
    {
    }
    Value(DictRef d) noexcept
        : m_dict(std::move(d))
        , m_index(index_of<DictRef>())
    {
    }
    Value(FunctionRef f) noexcept
        : m_function(std::move(f))
        , m_index(index_of<FunctionRef>())
    {
    }
    Value(LoopRef l) noexcept
        : m_loop(std::move(l))
        , m_index(index_of<LoopRef>())
    {
    }

    Value(Value const& other)
        : m_index(other.m_index)
    {
        switch (m_index) {
        case index_of<Undefined>(): new (&m_undefined) Undefined(other.m_undefined); break;
        case index_of<Text>(): new (&m_text) Text(other.m_text); break;
        case index_of<ListRef>(): new (&m_list) ListRef(other.m_list); break;
        case index_of<DictRef>(): new (&m_dict) DictRef(other.m_dict); break;
        case index_of<FunctionRef>(): new (&m_function) FunctionRef(other.m_function); break;
        case index_of<LoopRef>(): new (&m_loop) LoopRef(other.m_loop); break;
        default: m_raw = other.m_raw;
        }
    }
    [[gnu::always_inline]] Value(Value&& other) noexcept
        : m_index(other.m_index)
    {
        switch (m_index) {
        case index_of<Undefined>(): new (&m_undefined) Undefined(std::move(other.m_undefined)); break;
        case index_of<Text>(): new (&m_text) Text(std::move(other.m_text)); break;
        case index_of<ListRef>(): new (&m_list) ListRef(std::move(other.m_list)); break;
        case index_of<DictRef>(): new (&m_dict) DictRef(std::move(other.m_dict)); break;
        case index_of<FunctionRef>(): new (&m_function) FunctionRef(std::move(other.m_function)); break;
        case index_of<LoopRef>(): new (&m_loop) LoopRef(std::move(other.m_loop)); break;
        default: m_raw = other.m_raw;
        }
    }
    // Through a copy first: the value given may belong to this one (an item of its own list). A value
    // of the same kind (a loop's next item) is assigned member to member, whose shared pointers take
    // the new reference before they let the old one go.
    Value& operator=(Value const& other)
    {
        if (this == &other)
            return *this;
        if (m_index == other.m_index) {
            switch (m_index) {
            case index_of<Undefined>(): m_undefined = other.m_undefined; return *this;
            case index_of<Text>(): m_text = other.m_text; return *this;
            case index_of<ListRef>(): m_list = other.m_list; return *this;
            case index_of<DictRef>(): m_dict = other.m_dict; return *this;
            case index_of<FunctionRef>(): m_function = other.m_function; return *this;
            case index_of<LoopRef>(): m_loop = other.m_loop; return *this;
            default: m_raw = other.m_raw; return *this;
            }
        }
        Value copy(other);
        end();
        new (this) Value(std::move(copy));
        return *this;
    }
    Value& operator=(Value&& other) noexcept
    {
        if (this != &other) {
            Value moved(std::move(other));
            end();
            new (this) Value(std::move(moved));
        }
        return *this;
    }
    [[gnu::always_inline]] ~Value() { end(); }

    static Value undefined(std::string hint)
    {
        return Value(Undefined {std::make_shared<std::string const>(std::move(hint))});
    }
    static Text text_of(std::shared_ptr<TextBytes const> owner)
    {
        std::string_view bytes(owner->bytes);
        return Text {std::move(owner), bytes};
    }
    // A piece of this value's text, sharing its bytes; `part` lies inside str().
    Value piece(std::string_view part) const { return Value(Text {m_text.owner, part}); }

    std::size_t index() const { return m_index; }
    template <typename T>
    bool holds() const
    {
        return m_index == index_of<T>();
    }
    template <typename T>
    T const& get() const
    {
        return *slot<T>(const_cast<Value*>(this));
    }
    template <typename T>
    T& get()
    {
        return *slot<T>(this);
    }
    template <typename T>
    T const* get_if() const
    {
        return holds<T>() ? slot<T>(const_cast<Value*>(this)) : nullptr;
    }
    // Calls `fn` with the value of its kind.
    template <typename Fn>
    decltype(auto) visit(Fn&& fn) const
    {
        switch (m_index) {
        case index_of<Undefined>(): return fn(m_undefined);
        case index_of<None>(): return fn(m_none);
        case index_of<bool>(): return fn(m_bool);
        case index_of<std::int64_t>(): return fn(m_int);
        case index_of<double>(): return fn(m_float);
        case index_of<Text>(): return fn(m_text);
        case index_of<ListRef>(): return fn(m_list);
        case index_of<DictRef>(): return fn(m_dict);
        case index_of<FunctionRef>(): return fn(m_function);
        default: return fn(m_loop);
        }
    }

    bool is_undefined() const { return holds<Undefined>(); }
    bool is_none() const { return holds<None>(); }
    bool is_bool() const { return holds<bool>(); }
    bool is_int() const { return holds<std::int64_t>(); }
    bool is_float() const { return holds<double>(); }
    bool is_number() const { return is_int() || is_float() || is_bool(); }
    bool is_string() const { return holds<Text>(); }
    bool is_list() const { return holds<ListRef>(); }
    bool is_dict() const { return holds<DictRef>(); }
    bool is_function() const { return holds<FunctionRef>(); }
    bool is_loop() const { return holds<LoopRef>(); }

    std::string_view str() const { return m_text.bytes; }
    // The bytes this value's text was cut from (all of them, for a text not cut from another).
    TextBytes const& text_bytes() const { return *m_text.owner; }
    ListObject& list() const { return *m_list; }
    DictObject& dict() const { return *m_dict; }
    std::int64_t integer() const { return is_bool() ? std::int64_t(m_bool) : m_int; }
    double number() const { return is_float() ? m_float : double(integer()); }

private:
    template <typename T>
    static T* slot(Value* self)
    {
        if constexpr (std::is_same_v<T, Undefined>)
            return &self->m_undefined;
        else if constexpr (std::is_same_v<T, None>)
            return &self->m_none;
        else if constexpr (std::is_same_v<T, bool>)
            return &self->m_bool;
        else if constexpr (std::is_same_v<T, std::int64_t>)
            return &self->m_int;
        else if constexpr (std::is_same_v<T, double>)
            return &self->m_float;
        else if constexpr (std::is_same_v<T, Text>)
            return &self->m_text;
        else if constexpr (std::is_same_v<T, ListRef>)
            return &self->m_list;
        else if constexpr (std::is_same_v<T, DictRef>)
            return &self->m_dict;
        else if constexpr (std::is_same_v<T, FunctionRef>)
            return &self->m_function;
        else
            return &self->m_loop;
    }
    [[gnu::always_inline]] void end() noexcept
    {
        switch (m_index) {
        case index_of<Undefined>(): m_undefined.~Undefined(); break;
        case index_of<Text>(): m_text.~Text(); break;
        case index_of<ListRef>(): m_list.~ListRef(); break;
        case index_of<DictRef>(): m_dict.~DictRef(); break;
        case index_of<FunctionRef>(): m_function.~FunctionRef(); break;
        case index_of<LoopRef>(): m_loop.~LoopRef(); break;
        default: break;
        }
    }

    // The bytes of a plain kind (none, bool, int, float), copied as a whole.
    struct Raw {
        std::uint64_t words[4];
    };
    union {
        Raw m_raw;
        Undefined m_undefined;
        None m_none;
        bool m_bool;
        std::int64_t m_int;
        double m_float;
        Text m_text;
        ListRef m_list;
        DictRef m_dict;
        FunctionRef m_function;
        LoopRef m_loop;
    };
    std::uint8_t m_index;
};
static_assert(sizeof(Text) <= 4 * sizeof(std::uint64_t));

// The objects a template makes free what they hold one after another rather than inside each
// other, so that a list nested a million times is freed without a million nested destructors.
struct ListObject {
    std::vector<Value> items;
    bool tuple = false;
    Charge charge;

    ~ListObject();
};

// A mapping in insertion order; a namespace() object is a mapping whose members are attributes.
struct DictObject {
    std::vector<std::pair<Value, Value>> items;
    bool is_namespace = false;
    Charge charge;

    Value const* find(Value const& key) const;
    // The value under a text key, without making a value of the key.
    Value const* find(std::string_view key) const;
    void set(Value key, Value value);

    ~DictObject();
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

    ~Function();
};

struct Stmt;

struct LoopObject {
    ListRef items;
    std::size_t index0 = 0;
    std::size_t depth0 = 0;
    std::optional<Value> last_changed;
    Stmt const* recursive = nullptr; // the loop statement, when loop(...) may call it again

    ~LoopObject();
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
    // Notes a function made that holds a scope, which may come to hold the function in turn.
    static void closes_over_scope();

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
    bool m_scope_cycles = false;
    RenderObjects* m_previous;
};

// The bounds of the render running on this thread, which walks over its values (printing,
// comparing, searching, writing JSON) spend as well: each list or mapping a walk enters is a step,
// and what a print writes is data made. A walk that passes a bound leaves `fault` for the render,
// which fails at its next step.
struct Budget {
    std::size_t steps = 0;
    std::size_t max_steps = 0;
    std::size_t made = 0;
    std::size_t max_made = 0;
    char const* fault = nullptr;
    std::uint64_t identity = next_identity(); // which render values were charged to
    static std::uint64_t next_identity();

    void exceed(char const* message)
    {
        if (!fault)
            fault = message;
        steps = max_steps;
    }
    // The budget of the render on this thread, or null.
    static Budget* current();
    // Makes `budget` the current one while it lives.
    class Use {
    public:
        explicit Use(Budget& budget);
        ~Use();
        Use(Use const&) = delete;
        Use& operator=(Use const&) = delete;

    private:
        Budget* m_previous;
    };
};

inline constexpr char const* VALUES_TOO_DEEP = "template values nested too deeply";
inline constexpr char const* TOO_MANY_STEPS = "template rendering took too many steps";
inline constexpr char const* MADE_TOO_MUCH = "template rendering made too much data";

// One walk down a value's lists and mappings. It knows the ones it is inside, so that a value
// holding itself is seen as such rather than followed for ever, and it goes no deeper than
// MOST_DEEP, so that a value nested a million times does not run the stack out. Once it fails it
// enters nothing more, and every level it is in gives up.
class Walk {
public:
    static constexpr std::size_t MOST_DEEP = 100;

    // Going too deep fails the render unless `deep_fails` is false (the walk then only fails).
    explicit Walk(bool deep_fails = true)
        : m_budget(Budget::current())
        , m_deep_fails(deep_fails)
    {
    }
    Walk(Walk const&) = delete;
    Walk& operator=(Walk const&) = delete;

    bool enter(void const* object)
    {
        if (m_failed)
            return false;
        if (m_depth == MOST_DEEP)
            return give_up(m_deep_fails ? VALUES_TOO_DEEP : nullptr);
        if (m_budget && ++m_budget->steps > m_budget->max_steps)
            return give_up(TOO_MANY_STEPS);
        m_open[m_depth++] = object;
        return true;
    }
    void leave() { --m_depth; }
    // Whether the walk is inside `object` already: the value holds itself.
    bool inside(void const* object) const
    {
        for (std::size_t i = 0; i < m_depth; ++i)
            if (m_open[i] == object)
                return true;
        return false;
    }
    // Whether `bytes` more written text stay within what the render may make.
    bool room(std::size_t bytes)
    {
        if (m_failed)
            return false;
        if (m_budget && bytes > m_budget->max_made - std::min(m_budget->made, m_budget->max_made))
            return give_up(MADE_TOO_MUCH);
        return true;
    }
    // Counts text a walk made against the render's bound.
    void made(std::size_t bytes)
    {
        if (m_budget)
            m_budget->made += bytes;
    }
    bool failed() const { return m_failed; }
    // Why it failed: the bound it passed, or a value nested too deeply.
    Error error() const;

private:
    bool give_up(char const* fault);

    Budget* m_budget;
    bool m_deep_fails;
    bool m_failed = false;
    char const* m_why = VALUES_TOO_DEEP;
    std::size_t m_depth = 0;
    void const* m_open[MOST_DEEP];
};

// Python's truth, str() and repr().
bool truthy(Value const& value);
std::string to_text(Value const& value);
std::string repr(Value const& value);
std::string float_repr(double value);
std::string type_name(Value const& value);

// Whether two texts have the same bytes. Most that a render compares (names, keys, roles) are
// short, and a loop over them costs less than a call to memcmp.
inline bool same_text(std::string_view a, std::string_view b)
{
    std::size_t const n = a.size();
    if (n != b.size())
        return false;
    // Up to 16 bytes as two words that may overlap, up to 8 as two halves.
    auto same_at = [&](std::size_t at, auto word) {
        decltype(word) x, y;
        std::memcpy(&x, a.data() + at, sizeof x);
        std::memcpy(&y, b.data() + at, sizeof y);
        return x == y;
    };
    if (n >= 8 && n <= 16)
        return same_at(0, std::uint64_t()) && same_at(n - 8, std::uint64_t());
    if (n >= 4 && n < 8)
        return same_at(0, std::uint32_t()) && same_at(n - 4, std::uint32_t());
    if (n < 4) {
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i])
                return false;
        return true;
    }
    return a == b;
}

// Inline: every item and attribute a template reads from a mapping is found here.
inline Value const* DictObject::find(std::string_view key) const
{
    for (auto const& [k, v] : items)
        if (k.is_string() && same_text(k.str(), key))
            return &v;
    return nullptr;
}

// Python's ==, with True == 1 and 1 == 1.0; an undefined value equals only another undefined. A
// list or mapping equals itself without a look inside, as Python's comparison of items finds.
// Values nested too deeply to compare are unequal, and the render fails.
bool equals(Value const& a, Value const& b);
bool equals(Value const& a, Value const& b, Walk& walk);

// Compact JSON of a value as json.dumps(value, ensure_ascii=False, separators=(",", ":"),
// allow_nan=False) writes it; none for a value JSON cannot hold (undefined, a function, NaN, a value
// that holds itself or is nested too deeply).
std::optional<std::string> to_json(Value const& value);

// UTF-8 helpers: Python indexes texts by character.
std::vector<std::string_view> characters(std::string_view text);
std::size_t character_count(std::string_view text);

} // namespace qlm::gguf::jinja
