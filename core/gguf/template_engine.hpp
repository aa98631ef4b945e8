#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/gguf/template_syntax.hpp"
#include "core/gguf/template_value.hpp"

// The template engine: Jinja's semantics as far as chat templates use them, bounded so that no
// template can hang a request thread or exhaust memory. Passing a bound fails the render.
namespace qlm::gguf::jinja {

struct Limits {
    std::size_t max_steps = 2'000'000; // statements run and expressions evaluated
    std::size_t max_output = 4u << 20; // bytes written, macro and block output included
    std::size_t max_made = 128u << 20; // bytes of texts and lists made while rendering, in all
    std::size_t max_call_depth = 64; // macros, caller() and recursive loops inside each other
    std::size_t max_loop_depth = 32; // for loops inside each other
    // Statements and expressions being run inside each other, across calls: what the stack holds.
    std::size_t max_nesting = 256;
};

// Jinja's default filters, tests and globals, to which a caller adds its own names.
class Environment {
public:
    Environment();
    // A copy has filters of its own, held elsewhere: it is another environment to a template.
    Environment(Environment const& other);
    Environment(Environment&& other) noexcept;
    Environment& operator=(Environment const& other);
    Environment& operator=(Environment&& other) noexcept;

    void add_filter(std::string name, FilterFn fn);
    void add_global(std::string name, Value value);

    // Renders `source` with the given variables.
    Result<std::string> render(
        std::string_view source, std::vector<std::pair<std::string, Value>> variables) const;
    // Parses `source` once, knowing this environment's filters and tests, for any number of renders.
    Result<Template> compile(std::string_view source) const;
    Result<std::string> render(Template const& t, std::vector<std::pair<std::string, Value>> variables) const;

    FilterFn const* filter(std::string_view name) const;
    TestFn const* test(std::string_view name) const;
    Value const* global(std::string_view name) const;
    // Which environment this is, with which filters where: no two environments, nor one before and
    // after a filter was added, share it, so that a template compiled elsewhere finds them by name.
    std::uint64_t identity() const { return m_identity; }

    Limits limits;

private:
    std::uint64_t m_identity;
    std::vector<std::pair<std::string, FilterFn>> m_filters;
    std::vector<std::pair<std::string, Value>> m_globals;
};

struct Scope {
    std::vector<std::pair<std::string, Value>> vars;
    std::shared_ptr<Scope> parent;

    // Past this many names a scope finds them through an index, so that a template setting
    // thousands of names costs each one step rather than a search through all the others.
    static constexpr std::size_t INDEXED = 32;

    // Inline: every name a template reads is looked for here, from the innermost scope out.
    Value* find(std::string_view name)
    {
        for (Scope* s = this; s; s = s->parent.get()) {
            if (s->vars.size() > INDEXED) [[unlikely]] {
                if (auto* v = s->find_indexed(name))
                    return v;
                continue;
            }
            for (auto& [k, v] : s->vars)
                if (same_text(k, name))
                    return &v;
        }
        return nullptr;
    }
    void set(std::string_view name, Value value);
    // Drops the names past the first `size`, and all of them.
    void truncate(std::size_t size);
    void clear();

    ~Scope();

private:
    Value* find_indexed(std::string_view name);

    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view> {}(name); }
    };
    // The place in `vars` of each of its first m_indexed names; names are only added after those.
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> m_index;
    std::size_t m_indexed = 0;
};

// A new scope inside `parent`, noted as made by the render that runs.
ScopeRef make_scope(ScopeRef parent);

// Room for a value an expression made, kept while a pointer to it is used. Unlike std::optional,
// whose empty state GCC makes by clearing every byte, it writes one flag until it is filled: a
// render sets up several of these at every step.
class Scratch {
public:
    Scratch() noexcept { }
    Scratch(Scratch const&) = delete;
    Scratch& operator=(Scratch const&) = delete;
    [[gnu::always_inline]] ~Scratch() { reset(); }

    [[gnu::always_inline]] Value& emplace(Value value)
    {
        reset();
        new (m_bytes) Value(std::move(value));
        m_full = true;
        return get();
    }
    explicit operator bool() const { return m_full; }

private:
    Value& get() { return *std::launder(reinterpret_cast<Value*>(m_bytes)); }
    [[gnu::always_inline]] void reset()
    {
        if (m_full)
            get().~Value();
        m_full = false;
    }

    alignas(Value) unsigned char m_bytes[sizeof(Value)];
    bool m_full = false;
};

// One render: the running counters, the output and the scopes.
class Renderer {
public:
    Renderer(Environment const& env, ScopeRef root);

    Result<std::string> run(Template const& t);

    // Counts work against the bounds; inline, as every statement and expression counts one.
    [[gnu::always_inline]] Result<> step()
    {
        if (++m_budget.steps > m_budget.max_steps) [[unlikely]]
            return too_many_steps();
        return {};
    }
    [[gnu::always_inline]] Result<> made(std::size_t bytes)
    {
        if (bytes > m_budget.max_made - std::min(m_budget.made, m_budget.max_made)) [[unlikely]]
            return made_too_much();
        m_budget.made += bytes;
        return {};
    }

    // Whether `bytes` more fit beside what the render holds, without counting them.
    Result<> room(std::size_t bytes) const
    {
        if (bytes > m_budget.max_made - std::min(m_budget.made, m_budget.max_made)) [[unlikely]]
            return made_too_much();
        return {};
    }

    Result<Value> call(Value const& callee, Arguments& args);
    Result<Value> attribute(Value const& object, std::string_view name);
    Result<Value> item(Value const& object, Value const& key);
    Result<std::vector<Value>> iterate(Value const& value);
    // The items of a list where the list keeps them, or those of any other iterable copied into
    // `copy`: a filter that only reads them copies no conversation. No template code runs while
    // the filter reads them, so nothing changes the list meanwhile.
    Result<std::span<Value const>> items_of(Value const& value, std::vector<Value>& copy);
    Result<Value> apply_filter(std::string_view name, Value const& value, Arguments& args);

    Result<Value> apply_filter_chain(Expr const& head, Value text);
    Result<bool> apply_test(std::string_view name, Value const& value, Arguments& args);
    Environment const& env() const { return m_env; }

private:
    friend struct MacroCall;
    // One more statement or expression run inside the ones running, for as long as it lives.
    class Nested {
    public:
        [[gnu::always_inline]] explicit Nested(Renderer& r)
            : m_r(r)
        {
            ++m_r.m_nesting;
        }
        [[gnu::always_inline]] ~Nested() { --m_r.m_nesting; }
        Nested(Nested const&) = delete;
        Nested& operator=(Nested const&) = delete;
        [[gnu::always_inline]] Result<> check() const
        {
            if (m_r.m_nesting > m_r.m_env.limits.max_nesting) [[unlikely]]
                return m_r.nested_too_deeply();
            return {};
        }

    private:
        Renderer& m_r;
    };
    Result<> nested_too_deeply() const;
    // The filter or test of an expression: the one found at compile time while it still holds.
    Result<Value> apply_filter(Expr const& e, Value const& value, Arguments& args);
    Result<bool> apply_test(Expr const& e, Value const& value, Arguments& args);
    Result<Value> call_filter(FilterFn const* f, std::string_view name, Value const& value, Arguments& args);
    Result<bool> call_test(TestFn const* t, std::string_view name, Value const& value, Arguments& args);
    Result<> too_many_steps() const;
    Result<> made_too_much() const;
    Result<> wrote_too_much() const;
    Result<> exec(Body const& body);
    Result<> exec(Stmt const& s);
    Result<> exec_for(Stmt const& s, std::vector<Value> items, std::size_t depth0);
    Result<Value> eval(Expr const& e);
    Result<bool> truth(Expr const& e);
    enum class Quick : std::uint8_t { False, True, Unknown };
    Quick quick_comparison(Expr const& e);
    // truth, with a comparison of two texts read in place answered without a call for each level.
    [[gnu::always_inline]] Result<bool> condition(Expr const& e)
    {
        if (e.kind == ExprKind::Compare && e.ops.size() == 1
            && (e.ops[0] == Operator::Eq || e.ops[0] == Operator::Ne)) {
            if (auto q = quick_comparison(e); q != Quick::Unknown)
                return q == Quick::True;
        }
        return truth(e);
    }
    Result<bool> compare_chain(Expr const& e);
    Result<bool> test_of(Expr const& e);
    Result<Value const*> ref(Expr const& e, Scratch& scratch, bool in_place = false);
    Result<Value const*> ref_in_place(Expr const& e, Scratch& scratch);
    Value const* peek(Expr const& e, std::size_t depth, std::size_t& steps, Scratch& room) const;
    // peek, with a literal, the commonest right side and key, read without a call.
    [[gnu::always_inline]] Value const* peek_part(
        Expr const& e, std::size_t depth, std::size_t& steps, Scratch& room) const
    {
        if (e.kind == ExprKind::Literal) {
            ++steps;
            return &e.literal;
        }
        return peek(e, depth, steps, room);
    }
    [[gnu::noinline]] Value const* peek_deep(
        Expr const& e, std::size_t depth, std::size_t& steps, Scratch& room) const;
    Value const* peek_comparison(Expr const& e, std::size_t depth, std::size_t& steps, Scratch& room) const;
    Value const* peek_test(Expr const& e, std::size_t depth, std::size_t& steps, Scratch& room) const;
    Value const* peeked(Expr const& e, Scratch& scratch);
    Value const* peek_value(Expr const& e);
    Result<bool> compare_values(Operator op, Value const& left, Value const& right);
    // ref, with a literal, the commonest operand of sums and comparisons, read without a call.
    [[gnu::always_inline]] Result<Value const*> operand(Expr const& e, Scratch& scratch, bool in_place)
    {
        if (e.kind == ExprKind::Literal) {
            QLM_TRY(step());
            return &e.literal;
        }
        return ref(e, scratch, in_place);
    }
    Value const* lookup(std::string_view name) const
    {
        if (auto const* v = m_scope->find(name))
            return v;
        return m_env.global(name);
    }
    Result<Value> eval_call(Expr const& e);
    Result<Value> eval_slice(Expr const& e);
    static constexpr std::size_t SUM_IN_PLACE = 8; // operands of a + b + ... read in place
    // The operands of a chain of additions, in order, and how many additions lie inside the top one.
    static std::size_t sum_operands(Expr const& top, Expr const** operands, std::size_t& inner);
    Result<Value> eval_sum(Expr const& top);
    // The additions one by one, where sum_at_once declined.
    Result<Value> sum_by_steps(Expr const* const* operands, std::size_t n, std::size_t inner, bool to_output);
    static constexpr std::size_t CONCAT_IN_PLACE = 8; // parts of a ~ b ~ ... read in place
    Result<Value> eval_concat(Expr const& e);
    Result<> write_concat(Expr const& e);
    template <std::size_t ROOMS>
    bool sum_in_place(Expr const* const* operands, std::size_t n, std::size_t steps, Value* sum);
    // sum_in_place with rooms for as many pieces as the sum has: most lines have at most four.
    [[gnu::always_inline]] bool sum_at_once(
        Expr const* const* operands, std::size_t n, std::size_t steps, Value* sum)
    {
        return n <= 4 ? sum_in_place<4>(operands, n, steps, sum)
                      : sum_in_place<SUM_IN_PLACE>(operands, n, steps, sum);
    }
    Result<Arguments> eval_args(Expr const& e, std::size_t first);
    Result<> assign(Expr const& target, Value value);
    [[gnu::always_inline]] Result<> write(std::string_view text)
    {
        m_written += text.size();
        if (m_written > m_env.limits.max_output) [[unlikely]]
            return wrote_too_much();
        m_out->append(text);
        return {};
    }
    Result<std::string> capture(Body const& body, ScopeRef scope);
    Value make_macro(Stmt const& s, ScopeRef closure, std::optional<Value> caller_body);

    Environment const& m_env;
    ScopeRef m_scope;
    std::string* m_out = nullptr;
    Budget m_budget; // steps and bytes made, spent by walks over values too
    std::size_t m_written = 0;
    std::size_t m_nesting = 0;
    std::size_t m_calls = 0;
    std::size_t m_loops = 0;
    Scratch m_room; // where peek_value makes a loop's number, copied out at once
    Arguments m_test_arguments; // the room of a test's one argument, used again by every call
    bool m_compiled = false; // the template's filters and tests were found by this environment
};

// Call arguments bound to parameter names, kept in place: filters, tests and methods bind theirs
// on every call.
class Bound {
public:
    static constexpr std::size_t MOST = 4;

    explicit Bound(std::size_t size)
        : m_size(size)
    {
    }
    std::optional<Value>& operator[](std::size_t i) { return m_values[i]; }
    std::optional<Value> const& operator[](std::size_t i) const { return m_values[i]; }
    std::size_t size() const { return m_size; }

private:
    std::array<std::optional<Value>, MOST> m_values;
    std::size_t m_size;
};

// How many values start, start + step, ... lie before stop, as Python's range counts them; in
// unsigned numbers, which wrap where signed ones would overflow, so that it is exact at any ends.
inline std::uint64_t count_steps(std::int64_t start, std::int64_t stop, std::int64_t step)
{
    auto const span = step > 0 ? (stop > start ? std::uint64_t(stop) - std::uint64_t(start) : 0)
                               : (start > stop ? std::uint64_t(start) - std::uint64_t(stop) : 0);
    auto const stride = step > 0 ? std::uint64_t(step) : std::uint64_t(-(step + 1)) + 1;
    return span == 0 ? 0 : (span - 1) / stride + 1;
}
// The k-th of them, for k below count_steps: it lies between start and stop.
inline std::int64_t step_value(std::int64_t start, std::int64_t step, std::uint64_t k)
{
    return std::int64_t(std::uint64_t(start) + k * std::uint64_t(step));
}

// Binds call arguments to parameter names as Python does; a missing one stays empty.
Result<Bound> bind(
    Arguments const& args, std::initializer_list<char const*> names, std::string_view function);
// Refuses any argument to a function that takes none, as bind(args, {}, function) does, without
// binding: tests and filters without parameters are called at every step of a loop.
Result<> no_arguments(Arguments const& args, std::string_view function);

// The entry of a name in one of the built-in tables, or null.
template <typename Table>
auto const* table_entry(Table const& table, std::string_view name)
{
    auto it = table.find(name);
    return it == table.end() ? nullptr : &it->second;
}

// Jinja's own filters, tests and globals, and the methods of texts, lists and mappings.
FilterFn const* default_filter(std::string_view name);
TestFn const* default_test(std::string_view name);
// What Jinja's test of that name asks of a value when it is given no arguments, where that is a
// plain question of its kind or its text (string, defined, none...); null for any other test.
Predicate default_predicate(std::string_view name);
Value const* default_global(std::string_view name);
std::optional<Value> method(Value const& object, std::string_view name);
// The method of that name of a text, list or mapping, called without making a bound function.
using MethodFn = Result<Value> (*)(Renderer&, std::string_view name, Value const& self, Arguments&);
MethodFn method_of(Value const& object, std::string_view name);

// Python's operators.
Result<Value> binary_op(Operator op, Value const& a, Value const& b);
Result<bool> compare(Operator op, Value const& a, Value const& b);
Result<bool> contains(Value const& container, Value const& item);
Error undefined_error(Value const& value);
Error type_error(std::string message);

} // namespace qlm::gguf::jinja
