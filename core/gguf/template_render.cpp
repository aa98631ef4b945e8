#include "core/gguf/template_engine.hpp"
#include "core/gguf/template_text.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qlm::gguf::jinja {

void Scope::set(std::string_view name, Value value)
{
    if (vars.size() > INDEXED) {
        if (auto* v = find_indexed(name)) {
            *v = std::move(value);
            return;
        }
    } else
        for (auto& [k, v] : vars)
            if (same_text(k, name)) {
                v = std::move(value);
                return;
            }
    vars.emplace_back(std::string(name), std::move(value));
}

Value* Scope::find_indexed(std::string_view name)
{
    for (; m_indexed < vars.size(); ++m_indexed)
        m_index.try_emplace(vars[m_indexed].first, m_indexed);
    auto found = m_index.find(name);
    return found == m_index.end() ? nullptr : &vars[found->second].second;
}

void Scope::truncate(std::size_t size)
{
    if (size >= vars.size())
        return;
    vars.erase(vars.begin() + std::ptrdiff_t(size), vars.end());
    m_index.clear();
    m_indexed = 0;
}

void Scope::clear()
{
    truncate(0);
}

ScopeRef make_scope(ScopeRef parent)
{
    auto scope = std::make_shared<Scope>();
    scope->parent = std::move(parent);
    RenderObjects::note(RenderObjects::Kind::Scope, scope);
    return scope;
}

namespace {

std::uint64_t next_environment_identity()
{
    static std::atomic<std::uint64_t> last {0};
    return ++last;
}

} // namespace

Environment::Environment()
    : m_identity(next_environment_identity())
{
}

Environment::Environment(Environment const& other)
    : limits(other.limits)
    , m_identity(next_environment_identity())
    , m_filters(other.m_filters)
    , m_globals(other.m_globals)
{
}

Environment::Environment(Environment&& other) noexcept
    : limits(other.limits)
    , m_identity(next_environment_identity())
    , m_filters(std::move(other.m_filters))
    , m_globals(std::move(other.m_globals))
{
    other.m_identity = next_environment_identity();
}

Environment& Environment::operator=(Environment const& other)
{
    if (this != &other) {
        limits = other.limits;
        m_filters = other.m_filters;
        m_globals = other.m_globals;
        m_identity = next_environment_identity();
    }
    return *this;
}

Environment& Environment::operator=(Environment&& other) noexcept
{
    if (this != &other) {
        limits = other.limits;
        m_filters = std::move(other.m_filters);
        m_globals = std::move(other.m_globals);
        m_identity = next_environment_identity();
        other.m_identity = next_environment_identity();
    }
    return *this;
}

void Environment::add_filter(std::string name, FilterFn fn)
{
    m_filters.emplace_back(std::move(name), std::move(fn));
    m_identity = next_environment_identity();
}

void Environment::add_global(std::string name, Value value)
{
    m_globals.emplace_back(std::move(name), std::move(value));
}

FilterFn const* Environment::filter(std::string_view name) const
{
    for (auto const& [n, f] : m_filters)
        if (n == name)
            return &f;
    return default_filter(name);
}

TestFn const* Environment::test(std::string_view name) const
{
    return default_test(name);
}

Value const* Environment::global(std::string_view name) const
{
    for (auto const& [n, v] : m_globals)
        if (n == name)
            return &v;
    return default_global(name);
}

Result<std::string> Environment::render(
    std::string_view source, std::vector<std::pair<std::string, Value>> variables) const
{
    auto t = QLM_TRY(compile(source));
    return render(t, std::move(variables));
}

namespace {

// Whether a filter or test is given arguments: most of those of a chat template (trim, is string,
// is defined) are given none, and then none are evaluated.
bool given_arguments(Expr const& e)
{
    return e.args.size() > 1 || !e.named.empty() || e.star_args || e.star_named;
}

// Gives every filter and test expression of a template the function its name has in `env`.
struct Resolver {
    Environment const& env;

    void expr(Expr* e) const
    {
        if (!e)
            return;
        for (auto& a : e->args)
            expr(a.get());
        for (auto& [name, value] : e->named)
            expr(value.get());
        expr(e->star_args.get());
        expr(e->star_named.get());
        if (e->kind == ExprKind::Filter) {
            e->filter = env.filter(e->name);
            e->effect_free = only_reads(*e);
        }
        if (e->kind == ExprKind::Test) {
            e->test = env.test(e->name);
            if (e->test && e->test == default_test(e->name) && !given_arguments(*e))
                e->predicate = default_predicate(e->name);
        }
    }
    // Whether a filter expression is one of Jinja's filters that call nothing of the template's,
    // given no arguments and a value that changes nothing to evaluate.
    static bool only_reads(Expr const& e)
    {
        static constexpr std::string_view READERS[] = {"length", "lower", "string", "trim", "upper"};
        // A filter block's chain has an empty slot where its text goes.
        if (e.args.size() != 1 || !e.args[0] || !e.named.empty() || e.star_args || e.star_named
            || !(e.args[0]->pure || e.args[0]->effect_free))
            return false;
        for (auto name : READERS)
            if (e.name == name)
                return e.filter && e.filter == default_filter(name);
        return false;
    }
    void body(Body& b) const
    {
        for (auto& s : b)
            stmt(*s);
    }
    void stmt(Stmt& s) const
    {
        expr(s.target.get());
        expr(s.expr.get());
        expr(s.condition.get());
        for (auto& [test, branch] : s.branches) {
            expr(test.get());
            body(branch);
        }
        body(s.body);
        body(s.else_body);
        for (auto& p : s.params)
            expr(p.default_value.get());
        for (auto& [target, value] : s.assignments) {
            expr(target.get());
            expr(value.get());
        }
    }
};

} // namespace

Result<Template> Environment::compile(std::string_view source) const
{
    // The tree is held through every render of it: it counts against what a render may make.
    ParseLimits bounds;
    bounds.max_held = limits.max_made;
    auto t = QLM_TRY(parse(
        source, [this](std::string_view n) { return filter(n) != nullptr; },
        [this](std::string_view n) { return test(n) != nullptr; }, bounds));
    Resolver {*this}.body(t.body);
    t.compiled_by = m_identity;
    return t;
}

Result<std::string> Environment::render(
    Template const& t, std::vector<std::pair<std::string, Value>> variables) const
{
    // Declared before the renderer so that it ends after it, when nothing of the render runs.
    RenderObjects objects;
    auto root = make_scope(nullptr);
    for (auto const& [name, value] : variables)
        objects.adopt(value);
    root->vars = std::move(variables);
    // On the heap: its counters change at every step, and on the stack their addresses could share
    // the low twelve bits of values read right after each change, which held those reads back and
    // made whole renders up to twice as slow in some runs (the stack's place is chosen at random).
    auto renderer = std::make_unique<Renderer>(*this, std::move(root));
    return renderer->run(t);
}

namespace {

// A missing attribute is common (templates test `message.tool_calls is defined` on every message)
// and its text is needed only when the value is used: its hint keeps the type name's length as a
// control byte, the type name and the attribute's name, and the text is made from those on error.
Value missing_attribute(std::string_view type, std::string_view name)
{
    std::string hint;
    hint.reserve(1 + type.size() + name.size());
    hint += char(type.size());
    hint += type;
    hint += name;
    return Value::undefined(std::move(hint));
}

} // namespace

Error undefined_error(Value const& value)
{
    auto const& kept = value.get<Undefined>().hint;
    std::string_view hint = kept ? std::string_view(*kept) : std::string_view();
    if (hint.empty())
        return Error("value is undefined", ErrorKind::InvalidInput);
    if (auto n = std::size_t(static_cast<unsigned char>(hint[0])); n < 0x20 && n < hint.size())
        return Error(fmt::format("'{} object' has no attribute '{}'", hint.substr(1, n), hint.substr(1 + n)),
            ErrorKind::InvalidInput);
    return Error(std::string(hint), ErrorKind::InvalidInput);
}

Error type_error(std::string message)
{
    return Error(std::move(message), ErrorKind::InvalidInput);
}

Renderer::Renderer(Environment const& env, ScopeRef root)
    : m_env(env)
    , m_scope(std::move(root))
{
    m_budget.max_steps = env.limits.max_steps;
    m_budget.max_made = env.limits.max_made;
}

namespace {

// About the bytes of the texts a render is given, down to the items of their items (a
// conversation's messages), with room for the markup a chat template writes around each: about what
// it writes, so that an output reserved once is not copied each time it outgrows itself. A long list
// is judged by items spread over it, so that the guess costs the same for any conversation.
std::size_t given_text_size(Value const& v, int depth)
{
    constexpr std::size_t MARKUP = 64;
    constexpr std::size_t SAMPLES = 16;
    if (v.is_string())
        return v.str().size() + MARKUP;
    if (depth == 0)
        return 0;
    std::size_t n = 0;
    // Texts are counted here, and only lists and mappings in them are walked with a call.
    auto add = [&](Value const& item) {
        if (item.is_string())
            n += item.str().size() + MARKUP;
        else if (item.is_list() || item.is_dict())
            n += given_text_size(item, depth - 1);
    };
    if (v.is_list()) {
        auto const& items = v.list().items;
        if (items.size() <= SAMPLES) {
            for (auto const& item : items)
                add(item);
        } else {
            for (std::size_t k = 0; k < SAMPLES; ++k)
                add(items[k * items.size() / SAMPLES]);
            n = n / SAMPLES * items.size();
        }
    }
    if (v.is_dict())
        for (auto const& [key, item] : v.dict().items)
            add(item);
    return n;
}

} // namespace

Result<std::string> Renderer::run(Template const& t)
{
    m_compiled = t.compiled_by == m_env.identity();
    m_budget.made = t.held;
    std::string out;
    std::size_t given = 0;
    for (auto const& [name, value] : m_scope->vars)
        given += given_text_size(value, 2);
    out.reserve(std::min(given, m_env.limits.max_output));
    m_out = &out;
    Budget::Use walks_spend(m_budget);
    auto done = exec(t.body);
    // A walk over values that passed a bound stopped short; what it gave is not the render's.
    if (m_budget.fault)
        return fail(m_budget.fault, ErrorKind::InvalidInput);
    if (!done)
        return fail(std::move(done).error());
    return out;
}

Result<> Renderer::too_many_steps() const
{
    return fail(m_budget.fault ? m_budget.fault : TOO_MANY_STEPS, ErrorKind::InvalidInput);
}

Result<> Renderer::made_too_much() const
{
    return fail(MADE_TOO_MUCH, ErrorKind::InvalidInput);
}

Result<> Renderer::nested_too_deeply() const
{
    return fail("template rendering nested too deeply", ErrorKind::InvalidInput);
}

Result<> Renderer::wrote_too_much() const
{
    return fail("template output too large", ErrorKind::InvalidInput);
}

// Written at the end of the output being made and cut off from it: the output's room serves every
// macro call, where a buffer of each call's own would grow by steps for each.
Result<std::string> Renderer::capture(Body const& body, ScopeRef scope)
{
    std::size_t const mark = m_out->size();
    ScopeRef saved_scope = std::move(m_scope);
    m_scope = std::move(scope);
    auto result = exec(body);
    m_scope = std::move(saved_scope);
    std::string text;
    if (result)
        text.assign(*m_out, mark);
    m_out->resize(mark);
    if (!result)
        return fail(std::move(result).error());
    return text;
}

Result<> Renderer::exec(Body const& body)
{
    for (auto const& s : body)
        QLM_TRY(exec(*s));
    return {};
}

Result<> Renderer::assign(Expr const& target, Value value)
{
    if (target.kind == ExprKind::Name) {
        m_scope->set(target.name, std::move(value));
        return {};
    }
    if (target.kind == ExprKind::Attribute) {
        Value* ns = m_scope->find(target.args[0]->name);
        if (!ns) {
            if (auto const* g = m_env.global(target.args[0]->name))
                ns = const_cast<Value*>(g);
        }
        if (!ns || !ns->is_dict() || !ns->dict().is_namespace)
            return fail(type_error("cannot assign attribute on non-namespace object"));
        // ns.index = ns.index + 1 at every step of a loop: an existing member is set in place,
        // with no text made for its name.
        auto& members = ns->dict();
        if (auto* slot = const_cast<Value*>(members.find(std::string_view(target.name)))) {
            RenderObjects::may_hold(value);
            *slot = std::move(value);
        } else
            members.set(Value(target.name), std::move(value));
        return {};
    }
    // A tuple of names: unpack exactly.
    auto items = QLM_TRY(iterate(value));
    if (items.size() != target.args.size())
        return fail(type_error(items.size() > target.args.size()
                ? fmt::format("too many values to unpack (expected {})", target.args.size())
                : fmt::format(
                    "not enough values to unpack (expected {}, got {})", target.args.size(), items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        QLM_TRY(assign(*target.args[i], std::move(items[i])));
    return {};
}

// A macro as a callable value. The caller of a call block is a macro without parameters too.
Value Renderer::make_macro(Stmt const& s, ScopeRef closure, std::optional<Value> caller_body)
{
    Stmt const* stmt = &s;
    std::string name = s.kind == StmtKind::Macro ? s.text : "caller";
    // A macro is held by the scope it closes over.
    RenderObjects::closes_over_scope();
    std::vector<Value> held;
    if (caller_body)
        held.push_back(std::move(*caller_body));
    return make_bound_function(name, std::move(held), std::move(closure),
        [stmt, name](Renderer& r, Function const& self, Arguments& args) -> Result<Value> {
            if (r.m_calls >= r.m_env.limits.max_call_depth)
                return fail("template calls nested too deeply", ErrorKind::InvalidInput);
            auto scope = make_scope(self.closure);
            auto const& params = stmt->params;
            scope->vars.reserve(params.size() + 3);
            if (args.positional.size() > params.size() && !stmt->uses_varargs)
                return fail(type_error(
                    fmt::format("macro '{}' takes not more than {} argument(s)", name, params.size())));
            std::vector<Value> varargs;
            for (std::size_t i = 0; i < args.positional.size(); ++i) {
                if (i < params.size())
                    scope->set(params[i].name, args.positional[i]);
                else
                    varargs.push_back(args.positional[i]);
            }
            // A body that never names kwargs cannot be given any: no mapping is made for it.
            Value kwargs = stmt->uses_kwargs ? make_dict() : Value();
            Value caller = !stmt->uses_caller ? Value()
                : self.bound.empty()          ? Value::undefined("'caller' is undefined")
                                              : self.bound[0];
            for (auto& [key, value] : args.named) {
                bool is_param = false;
                for (std::size_t i = 0; i < params.size(); ++i)
                    if (params[i].name == key) {
                        if (i < args.positional.size())
                            return fail(type_error(
                                fmt::format("macro '{}' got multiple values for argument '{}'", name, key)));
                        scope->set(key, value);
                        is_param = true;
                    }
                if (is_param)
                    continue;
                if (key == "caller" && stmt->uses_caller) {
                    caller = value;
                    continue;
                }
                if (!stmt->uses_kwargs)
                    return fail(
                        type_error(fmt::format("macro '{}' takes no keyword argument '{}'", name, key)));
                kwargs.dict().set(Value(key), value);
            }
            ++r.m_calls;
            // Defaults are evaluated in the macro's own scope, so a default may name an earlier parameter.
            ScopeRef saved = std::move(r.m_scope);
            r.m_scope = scope;
            Result<> bound;
            for (std::size_t i = 0; i < params.size() && bound; ++i) {
                bool given = i < args.positional.size();
                for (auto const& [key, value] : args.named)
                    given = given || key == params[i].name;
                if (given)
                    continue;
                if (params[i].default_value) {
                    auto v = r.eval(*params[i].default_value);
                    if (!v)
                        bound = fail(std::move(v).error());
                    else
                        scope->set(params[i].name, std::move(*v));
                } else
                    scope->set(params[i].name,
                        Value::undefined(fmt::format("parameter '{}' was not provided", params[i].name)));
            }
            r.m_scope = std::move(saved);
            if (!bound) {
                --r.m_calls;
                return fail(std::move(bound).error());
            }
            // Names the body never reads are not set: a call makes no list, mapping or entry for them.
            if (stmt->kind == StmtKind::Macro) {
                if (stmt->uses_varargs)
                    scope->set("varargs", make_list(std::move(varargs), true));
                if (stmt->uses_kwargs)
                    scope->set("kwargs", kwargs);
                if (stmt->uses_caller)
                    scope->set("caller", caller);
            }
            auto text = r.capture(stmt->body, scope);
            --r.m_calls;
            if (!text)
                return fail(std::move(text).error());
            return Value(std::move(*text));
        });
}

// {{ a ~ b ~ c }}: each part read where it is kept and written as soon as it is read; a part that
// fails takes back what went before it, so that a failed line leaves no piece of itself.
Result<> Renderer::write_concat(Expr const& e)
{
    std::size_t const mark = m_out->size();
    std::size_t const written = m_written;
    auto const put = [&]() -> Result<> {
        Scratch room;
        for (auto const& arg : e.args) {
            auto const* v = QLM_TRY(operand(*arg, room, e.pure));
            QLM_TRY(v->is_string() ? write(v->str()) : write(to_text(*v)));
        }
        return {};
    };
    auto result = put();
    if (!result) [[unlikely]] {
        m_out->resize(mark);
        m_written = written;
    }
    return result;
}

// a ~ b ~ c as a value: each part read where it is kept, then written once into a text of the size
// they make together.
Result<Value> Renderer::eval_concat(Expr const& e)
{
    Scratch rooms[CONCAT_IN_PLACE];
    std::string texts[CONCAT_IN_PLACE];
    std::string_view parts[CONCAT_IN_PLACE];
    std::size_t total = 0;
    for (std::size_t i = 0; i < e.args.size(); ++i) {
        auto const* v = QLM_TRY(operand(*e.args[i], rooms[i], e.pure));
        if (v->is_string())
            parts[i] = v->str();
        else {
            texts[i] = to_text(*v);
            parts[i] = texts[i];
        }
        total += parts[i].size();
    }
    QLM_TRY(made(total));
    std::string out;
    out.reserve(total);
    for (std::size_t i = 0; i < e.args.size(); ++i)
        out.append(parts[i]);
    return Value(std::move(out));
}

Result<> Renderer::exec(Stmt const& s)
{
    Nested nested(*this);
    QLM_TRY(nested.check());
    QLM_TRY(step());
    switch (s.kind) {
    case StmtKind::Output: return write(s.text);
    case StmtKind::Print: {
        if (s.expr->kind == ExprKind::Binary && s.expr->op == Operator::Add) {
            QLM_TRY(step());
            Expr const* operands[SUM_IN_PLACE];
            std::size_t inner = 0;
            std::size_t const n = sum_operands(*s.expr, operands, inner);
            // Written with no value made where every piece is a text read in place.
            if (sum_at_once(operands, n, inner, nullptr))
                return {};
            QLM_TRY(sum_by_steps(operands, n, inner, true));
            return {};
        }
        if (s.expr->kind == ExprKind::Concat && s.expr->args.size() <= CONCAT_IN_PLACE) {
            QLM_TRY(step());
            return write_concat(*s.expr);
        }
        // {{ '<end_of_turn>\n' }}: a literal text, counted as ref counts it.
        if (s.expr->kind == ExprKind::Literal && s.expr->literal.is_string()) {
            QLM_TRY(step());
            return write(s.expr->literal.str());
        }
        Scratch scratch;
        auto const& v = *QLM_TRY(ref(*s.expr, scratch, true));
        return v.is_string() ? write(v.str()) : write(to_text(v));
    }
    case StmtKind::If:
        for (auto const& [test, body] : s.branches)
            if (QLM_TRY(condition(*test)))
                return exec(body);
        return exec(s.else_body);
    case StmtKind::For: {
        auto iterable = QLM_TRY(eval(*s.expr));
        auto items = QLM_TRY(iterate(iterable));
        // A list made for the loop alone (a range) goes before the loop holds its items.
        iterable = Value();
        return exec_for(s, std::move(items), 0);
    }
    case StmtKind::Set: return assign(*s.target, QLM_TRY(eval(*s.expr)));
    case StmtKind::SetBlock: {
        auto scope = make_scope(m_scope);
        Value text(QLM_TRY(capture(s.body, scope)));
        if (s.expr)
            text = QLM_TRY(apply_filter_chain(*s.expr, std::move(text)));
        return assign(*s.target, std::move(text));
    }
    case StmtKind::Macro: m_scope->set(s.text, make_macro(s, m_scope, std::nullopt)); return {};
    case StmtKind::CallBlock: {
        Value caller = make_macro(s, m_scope, std::nullopt);
        Expr const& call = *s.expr;
        auto callee = QLM_TRY(eval(*call.args[0]));
        auto args = QLM_TRY(eval_args(call, 1));
        args.named.emplace_back("caller", caller);
        auto v = QLM_TRY(this->call(callee, args));
        return v.is_string() ? write(v.str()) : write(to_text(v));
    }
    case StmtKind::FilterBlock: {
        auto scope = make_scope(m_scope);
        Value text(QLM_TRY(capture(s.body, scope)));
        text = QLM_TRY(apply_filter_chain(*s.expr, std::move(text)));
        return text.is_string() ? write(text.str()) : write(to_text(text));
    }
    case StmtKind::With: {
        auto scope = make_scope(m_scope);
        scope->vars.reserve(s.assignments.size());
        std::vector<Value> values;
        values.reserve(s.assignments.size());
        for (auto const& [target, value] : s.assignments)
            values.push_back(QLM_TRY(eval(*value)));
        ScopeRef saved = m_scope;
        m_scope = scope;
        Result<> result;
        for (std::size_t i = 0; i < values.size() && result; ++i)
            result = assign(*s.assignments[i].first, values[i]);
        if (result)
            result = exec(s.body);
        m_scope = std::move(saved);
        return result;
    }
    case StmtKind::Block: {
        auto scope = make_scope(m_scope);
        auto text = QLM_TRY(capture(s.body, scope));
        return write(text);
    }
    }
    return {};
}

Result<> Renderer::exec_for(Stmt const& s, std::vector<Value> items, std::size_t depth0)
{
    if (m_loops >= m_env.limits.max_loop_depth)
        return fail("template loops nested too deeply", ErrorKind::InvalidInput);
    ++m_loops;
    ScopeRef outer = m_scope;
    auto finish = [&](Result<> r) {
        --m_loops;
        m_scope = outer;
        return r;
    };
    if (s.condition) {
        std::vector<Value> kept;
        kept.reserve(items.size());
        for (auto& item : items) {
            auto r = step();
            if (!r)
                return finish(r);
            // The item's names go in a scope of their own, used again while nothing keeps it.
            if (m_scope != outer && m_scope.use_count() == 1 && m_scope->parent == outer)
                m_scope->truncate(0);
            else
                m_scope = make_scope(outer);
            r = assign(*s.target, item);
            if (!r)
                return finish(r);
            auto keep = condition(*s.condition);
            if (!keep)
                return finish(fail(std::move(keep).error()));
            if (*keep)
                kept.push_back(std::move(item));
        }
        items = std::move(kept);
    }
    auto loop = std::make_shared<LoopObject>();
    RenderObjects::note(RenderObjects::Kind::Loop, loop);
    loop->items = make_list(std::move(items)).get<ListRef>();
    loop->depth0 = depth0;
    loop->recursive = s.recursive ? &s : nullptr;
    if (loop->items->items.empty()) {
        m_scope = make_scope(outer);
        return finish(exec(s.else_body));
    }
    Value const loop_value(loop);
    std::size_t own = 0; // the entries of the item's names and of "loop", first in the scope
    for (std::size_t i = 0; i < loop->items->items.size(); ++i) {
        if (auto r = step(); !r)
            return finish(r);
        // One loop object moves along the items, as Jinja's LoopContext does.
        loop->index0 = i;
        // Each item gets a fresh scope. The last one is used again when nothing (a macro made in
        // it) kept it: what its body set is dropped, and the loop's own names are written over.
        bool const again = m_scope != outer && m_scope.use_count() == 1 && m_scope->parent == outer;
        if (again) {
            m_scope->truncate(own);
        } else
            m_scope = make_scope(outer);
        // A single name, in a scope used again, is the scope's first entry.
        Result<> r;
        if (again && own == 2 && s.target->kind == ExprKind::Name)
            m_scope->vars[0].second = loop->items->items[i];
        else
            r = assign(*s.target, loop->items->items[i]);
        if (r) {
            auto& vars = m_scope->vars;
            // "loop" comes last of the loop's own names; only the body may have set it to another value.
            if (!again || own == 0 || vars.size() < own || !vars[own - 1].second.is_loop()
                || vars[own - 1].second.get<LoopRef>() != loop)
                m_scope->set("loop", loop_value);
            own = vars.size();
            r = exec(s.body);
        }
        if (!r)
            return finish(r);
    }
    return finish({});
}

Result<Arguments> Renderer::eval_args(Expr const& e, std::size_t first)
{
    Arguments args;
    // Most filters and tests of a chat template (trim, is string, is defined) are given nothing.
    if (first >= e.args.size() && e.named.empty() && !e.star_args && !e.star_named)
        return args;
    for (std::size_t i = first; i < e.args.size(); ++i)
        args.positional.push_back(QLM_TRY(eval(*e.args[i])));
    for (auto const& [key, value] : e.named)
        args.named.emplace_back(key, QLM_TRY(eval(*value)));
    if (e.star_args) {
        auto star = QLM_TRY(eval(*e.star_args));
        auto extra = QLM_TRY(iterate(star));
        for (auto& v : extra)
            args.positional.push_back(std::move(v));
    }
    if (e.star_named) {
        auto map = QLM_TRY(eval(*e.star_named));
        if (!map.is_dict())
            return fail(type_error("argument after ** must be a mapping"));
        for (auto const& [k, v] : map.dict().items) {
            if (!k.is_string())
                return fail(type_error("keywords must be strings"));
            args.named.emplace_back(k.str(), v);
        }
    }
    return args;
}

Result<Value> Renderer::call(Value const& callee, Arguments& args)
{
    if (callee.is_function()) {
        auto const& f = *callee.get<FunctionRef>();
        return f.call(*this, f, args);
    }
    if (callee.is_loop()) {
        auto const& loop = *callee.get<LoopRef>();
        if (!loop.recursive)
            return fail(
                type_error("Tried to call non recursive loop.  Maybe you forgot the 'recursive' modifier."));
        if (args.positional.size() != 1 || !args.named.empty())
            return fail(type_error("loop() takes exactly one argument"));
        if (m_calls >= m_env.limits.max_call_depth)
            return fail("template calls nested too deeply", ErrorKind::InvalidInput);
        auto items = QLM_TRY(iterate(args.positional[0]));
        std::string buffer;
        std::string* saved_out = m_out;
        m_out = &buffer;
        ++m_calls;
        auto r = exec_for(*loop.recursive, std::move(items), loop.depth0 + 1);
        --m_calls;
        m_out = saved_out;
        if (!r)
            return fail(std::move(r).error());
        return Value(std::move(buffer));
    }
    if (callee.is_undefined())
        return fail(undefined_error(callee));
    return fail(type_error(fmt::format("'{}' object is not callable", type_name(callee))));
}

// A block's filter chain was parsed around an empty slot: the innermost filter comes first.
Result<Value> Renderer::apply_filter_chain(Expr const& head, Value text)
{
    std::vector<Expr const*> chain;
    for (Expr const* e = &head; e; e = e->args.empty() ? nullptr : e->args[0].get())
        chain.push_back(e);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        auto args = QLM_TRY(eval_args(**it, 1));
        text = QLM_TRY(apply_filter(**it, text, args));
    }
    return text;
}

Result<Value> Renderer::apply_filter(std::string_view name, Value const& value, Arguments& args)
{
    return call_filter(m_env.filter(name), name, value, args);
}

Result<Value> Renderer::apply_filter(Expr const& e, Value const& value, Arguments& args)
{
    return call_filter(m_compiled && e.filter ? e.filter : m_env.filter(e.name), e.name, value, args);
}

Result<Value> Renderer::call_filter(
    FilterFn const* f, std::string_view name, Value const& value, Arguments& args)
{
    if (!f)
        return fail(Error(fmt::format("No filter named '{}' found.", name), ErrorKind::InvalidInput));
    // map() applies a filter named in its arguments, which may be map() again.
    Nested nested(*this);
    QLM_TRY(nested.check());
    return (*f)(*this, value, args);
}

Result<bool> Renderer::apply_test(std::string_view name, Value const& value, Arguments& args)
{
    return call_test(m_env.test(name), name, value, args);
}

Result<bool> Renderer::apply_test(Expr const& e, Value const& value, Arguments& args)
{
    return call_test(m_compiled && e.test ? e.test : m_env.test(e.name), e.name, value, args);
}

Result<bool> Renderer::call_test(TestFn const* t, std::string_view name, Value const& value, Arguments& args)
{
    if (!t)
        return fail(Error(fmt::format("No test named '{}' found.", name), ErrorKind::InvalidInput));
    return (*t)(*this, value, args);
}

namespace {

std::string object_name(Value const& v)
{
    return "'" + type_name(v) + " object'";
}

} // namespace

LoopField loop_field_of(std::string_view name)
{
    static constexpr std::pair<std::string_view, LoopField> NAMES[] = {{"index", LoopField::Index},
        {"index0", LoopField::Index0}, {"revindex", LoopField::Revindex}, {"revindex0", LoopField::Revindex0},
        {"first", LoopField::First}, {"last", LoopField::Last}, {"length", LoopField::Length},
        {"depth", LoopField::Depth}, {"depth0", LoopField::Depth0}, {"previtem", LoopField::Previtem},
        {"nextitem", LoopField::Nextitem}, {"cycle", LoopField::Cycle}, {"changed", LoopField::Changed}};
    for (auto const& [n, field] : NAMES)
        if (n == name)
            return field;
    return LoopField::None;
}

namespace {

// A member of a loop object; `name` is the member's name, for a missing one.
Value loop_member(Value const& object, LoopField field, std::string_view name)
{
    auto const& loop = *object.get<LoopRef>();
    auto const& items = loop.items->items;
    std::size_t n = items.size();
    std::size_t i = loop.index0;
    switch (field) {
    case LoopField::Index: return Value(i + 1);
    case LoopField::Index0: return Value(i);
    case LoopField::Revindex: return Value(n - i);
    case LoopField::Revindex0: return Value(n - i - 1);
    case LoopField::First: return Value(i == 0);
    case LoopField::Last: return Value(i + 1 == n);
    case LoopField::Length: return Value(n);
    case LoopField::Depth: return Value(loop.depth0 + 1);
    case LoopField::Depth0: return Value(loop.depth0);
    case LoopField::Previtem: return i > 0 ? items[i - 1] : Value::undefined("there is no previous item");
    case LoopField::Nextitem: return i + 1 < n ? items[i + 1] : Value::undefined("there is no next item");
    case LoopField::Cycle: {
        std::size_t index = i;
        return make_function("cycle", [index](Renderer&, Arguments& args) -> Result<Value> {
            if (args.positional.empty())
                return fail(type_error("no items for cycling given"));
            return args.positional[index % args.positional.size()];
        });
    }
    case LoopField::Changed:
        // Holds its loop, which may end before the function is called.
        return make_bound_function("changed", {object}, nullptr,
            [](Renderer&, Function const& self, Arguments& args) -> Result<Value> {
                auto& held = *self.bound[0].get<LoopRef>();
                Value now = make_list(args.positional);
                if (!held.last_changed || !equals(*held.last_changed, now)) {
                    RenderObjects::may_hold(now);
                    held.last_changed = now;
                    return Value(true);
                }
                return Value(false);
            });
    case LoopField::None: break;
    }
    return missing_attribute("LoopContext", name);
}

} // namespace

Result<Value> Renderer::attribute(Value const& object, std::string_view name)
{
    if (object.is_undefined())
        return fail(undefined_error(object));
    if (object.is_loop())
        return loop_member(object, loop_field_of(name), name);
    if (object.is_dict() && object.dict().is_namespace) {
        if (auto const* v = object.dict().find(std::string_view(name)))
            return *v;
        return missing_attribute("Namespace", name);
    }
    if (auto m = method(object, name))
        return *m;
    if (object.is_dict())
        if (auto const* v = object.dict().find(std::string_view(name)))
            return *v;
    return missing_attribute(type_name(object), name);
}

Result<Value> Renderer::item(Value const& object, Value const& key)
{
    if (object.is_undefined())
        return fail(undefined_error(object));
    auto fallback = [&]() -> Result<Value> {
        if (key.is_string())
            return attribute(object, key.str());
        return Value::undefined(fmt::format("{} has no element {}", object_name(object), repr(key)));
    };
    if ((object.is_list() || object.is_string()) && (key.is_int() || key.is_bool())) {
        std::int64_t i = key.integer();
        if (object.is_list()) {
            auto const& items = object.list().items;
            auto n = std::int64_t(items.size());
            if (i < 0)
                i += n;
            if (i < 0 || i >= n)
                return Value::undefined(
                    fmt::format("{} has no element {}", object_name(object), key.integer()));
            return items[std::size_t(i)];
        }
        auto chars = characters(object.str());
        auto n = std::int64_t(chars.size());
        if (i < 0)
            i += n;
        if (i < 0 || i >= n)
            return Value::undefined(fmt::format("{} has no element {}", object_name(object), key.integer()));
        return Value(chars[std::size_t(i)]);
    }
    if (object.is_dict() && !object.dict().is_namespace) {
        if (auto const* v = object.dict().find(key))
            return *v;
    }
    return fallback();
}

// Copies the items to walk; the copy is not counted as made, it lives no longer than the walk.
Result<std::span<Value const>> Renderer::items_of(Value const& value, std::vector<Value>& copy)
{
    if (value.is_list())
        return std::span<Value const>(value.list().items);
    copy = QLM_TRY(iterate(value));
    return std::span<Value const>(copy);
}

Result<std::vector<Value>> Renderer::iterate(Value const& value)
{
    if (value.is_undefined())
        return std::vector<Value> {};
    // Every filter and loop takes its items from here: a copy of them must fit beside what the
    // render holds.
    if (value.is_list()) {
        QLM_TRY(room(value.list().items.size() * sizeof(Value)));
        return value.list().items;
    }
    if (value.is_dict()) {
        if (value.dict().is_namespace)
            return fail(type_error("'Namespace' object is not iterable"));
        QLM_TRY(room(value.dict().items.size() * sizeof(Value)));
        std::vector<Value> keys;
        for (auto const& [k, v] : value.dict().items)
            keys.push_back(k);
        return keys;
    }
    if (value.is_string()) {
        // Each character shares the text's bytes.
        auto const pieces = characters(value.str());
        QLM_TRY(room(pieces.size() * sizeof(Value)));
        std::vector<Value> out;
        out.reserve(pieces.size());
        for (auto c : pieces)
            out.push_back(value.piece(c));
        return out;
    }
    if (value.is_loop())
        return fail(type_error("'LoopContext' object is not iterable"));
    return fail(type_error(fmt::format("'{}' object is not iterable", type_name(value))));
}

Result<Value> Renderer::eval_slice(Expr const& e)
{
    auto object = QLM_TRY(eval(*e.args[0]));
    std::optional<std::int64_t> parts[3];
    for (int k = 0; k < 3; ++k) {
        if (!e.args[std::size_t(k) + 1])
            continue;
        auto v = QLM_TRY(eval(*e.args[std::size_t(k) + 1]));
        if (v.is_none())
            continue;
        if (!v.is_int() && !v.is_bool())
            return Value::undefined("slice indices must be integers or None");
        parts[k] = v.integer();
    }
    if (object.is_undefined())
        return fail(undefined_error(object));
    std::int64_t step = parts[2].value_or(1);
    if (step == 0)
        return fail(type_error("slice step cannot be zero"));
    std::vector<std::string_view> chars;
    std::int64_t n;
    if (object.is_list())
        n = std::int64_t(object.list().items.size());
    else if (object.is_string()) {
        chars = characters(object.str());
        n = std::int64_t(chars.size());
    } else
        return Value::undefined(fmt::format("{} is not subscriptable", object_name(object)));
    // Python's slice.indices.
    auto clamp = [&](std::optional<std::int64_t> v, std::int64_t if_none) {
        if (!v)
            return if_none;
        std::int64_t x = *v;
        if (x < 0) {
            x += n;
            if (x < 0)
                x = step < 0 ? -1 : 0;
        } else if (x >= n)
            x = step < 0 ? n - 1 : n;
        return x;
    };
    std::int64_t start = clamp(parts[0], step < 0 ? n - 1 : 0);
    std::int64_t stop = clamp(parts[1], step < 0 ? -1 : n);
    auto const count = count_steps(start, stop, step); // at most n
    QLM_TRY(room(count * sizeof(Value)));
    std::vector<std::size_t> picks;
    picks.reserve(count);
    for (std::uint64_t k = 0; k < count; ++k)
        picks.push_back(std::size_t(step_value(start, step, k)));
    if (object.is_list()) {
        std::vector<Value> out;
        out.reserve(picks.size());
        for (auto i : picks)
            out.push_back(object.list().items[i]);
        return make_list(std::move(out), object.list().tuple);
    }
    std::string out;
    for (auto i : picks)
        out += chars[i];
    return Value(std::move(out));
}

Result<Value> Renderer::eval_call(Expr const& e)
{
    Expr const& callee_expr = *e.args[0];
    if (callee_expr.kind == ExprKind::Attribute) {
        // A method called at once, as in text.strip(), needs no bound function.
        QLM_TRY(step());
        auto object = QLM_TRY(eval(*callee_expr.args[0]));
        if (auto impl = method_of(object, callee_expr.name)) {
            auto args = QLM_TRY(eval_args(e, 1));
            return impl(*this, callee_expr.name, object, args);
        }
        auto callee = QLM_TRY(attribute(object, callee_expr.name));
        auto args = QLM_TRY(eval_args(e, 1));
        return call(callee, args);
    }
    auto callee = QLM_TRY(eval(callee_expr));
    auto args = QLM_TRY(eval_args(e, 1));
    return call(callee, args);
}

namespace {

// The texts of a sum's pieces, `total` bytes in all, joined into one.
Value joined(Value const* const* pieces, std::size_t n, std::size_t total)
{
    std::string out;
    out.reserve(total);
    for (std::size_t k = 0; k < n; ++k)
        out += pieces[k]->str();
    return Value(std::move(out));
}

// Writes a piece where the output grows; one of 8 to 16 bytes, as most of a turn's markup is, as
// two words that may overlap rather than through a call.
char* put_piece(char* to, std::string_view piece)
{
    std::size_t const n = piece.size();
    if (n >= 8 && n <= 16) {
        std::uint64_t head, tail;
        std::memcpy(&head, piece.data(), 8);
        std::memcpy(&tail, piece.data() + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n)
        std::memcpy(to, piece.data(), n);
    return to + n;
}

} // namespace

// A sum of texts that peek reads, as most lines a template writes are: the pieces are written or
// joined at once (into `sum`), and their steps, the bytes the additions make and what is written
// are counted together. False where a piece is anything else, or where a bound would be passed:
// then the general way counts one by one and fails where it should. Rooms for as many pieces as
// the sum has, which are set up and ended at every line written.
template <std::size_t ROOMS>
bool Renderer::sum_in_place(Expr const* const* operands, std::size_t n, std::size_t steps, Value* sum)
{
    Scratch rooms[ROOMS];
    Value const* pieces[ROOMS];
    std::size_t total = 0, made = 0;
    for (std::size_t k = 0; k < n; ++k) {
        // Literals, the commonest pieces, are read here.
        Expr const& o = *operands[k];
        if (o.kind == ExprKind::Literal) {
            ++steps;
            pieces[k] = &o.literal;
        } else
            pieces[k] = peek(o, m_nesting, steps, rooms[k]);
        if (!pieces[k] || !pieces[k]->is_string())
            return false;
        total += pieces[k]->str().size();
        if (k)
            made += total;
    }
    auto room = [](std::size_t used, std::size_t most) { return most - std::min(used, most); };
    if (steps > room(m_budget.steps, m_budget.max_steps) || made > room(m_budget.made, m_budget.max_made)
        || (!sum && total > room(m_written, m_env.limits.max_output)))
        return false;
    m_budget.steps += steps;
    m_budget.made += made;
    if (sum) {
        *sum = joined(pieces, n, total);
        return true;
    }
    m_written += total;
    // One growth check for all the pieces; it grows as append would, never to just fit.
    std::size_t const at = m_out->size();
    if (at + total > m_out->capacity())
        m_out->reserve(std::max(at + total, 2 * m_out->capacity()));
    m_out->resize_and_overwrite(at + total, [&](char* bytes, std::size_t size) {
        char* to = bytes + at;
        for (std::size_t k = 0; k < n; ++k)
            to = put_piece(to, pieces[k]->str());
        return size;
    });
    return true;
}

// A chain of additions (a + b + c, the way templates build a line): while every operand is a text,
// the pieces are joined once, or written straight to the output, instead of making a new text at
// each "+". The steps and the bytes made are counted as the additions one by one count them, and
// from the first operand that is not a text on, they are done one by one.
std::size_t Renderer::sum_operands(Expr const& top, Expr const** operands, std::size_t& inner)
{
    std::size_t n = 0;
    Expr const* e = &top;
    while (n + 1 < SUM_IN_PLACE && e->kind == ExprKind::Binary && e->op == Operator::Add) {
        if (e != &top)
            ++inner;
        operands[n++] = e->args[1].get();
        e = e->args[0].get();
    }
    operands[n++] = e;
    std::reverse(operands, operands + n);
    return n;
}

Result<Value> Renderer::eval_sum(Expr const& top)
{
    Expr const* operands[SUM_IN_PLACE];
    std::size_t inner = 0;
    std::size_t const n = sum_operands(top, operands, inner);
    if (Value sum; sum_at_once(operands, n, inner, &sum))
        return sum;
    return sum_by_steps(operands, n, inner, false);
}

Result<Value> Renderer::sum_by_steps(
    Expr const* const* operands, std::size_t n, std::size_t inner, bool to_output)
{
    constexpr std::size_t MOST = SUM_IN_PLACE;
    for (std::size_t k = 0; k < inner; ++k)
        QLM_TRY(step());

    Scratch scratch[MOST];
    Value const* pieces[MOST];
    std::size_t total = 0;
    std::size_t i = 0;
    // Pieces are held while the later ones are evaluated: read in place only when nothing runs then.
    bool const in_place = std::all_of(
        operands, operands + n, [this](Expr const* o) { return o->pure || (m_compiled && o->effect_free); });
    for (; i < n; ++i) {
        pieces[i] = QLM_TRY(operand(*operands[i], scratch[i], in_place));
        if (!pieces[i]->is_string())
            break;
        total += pieces[i]->str().size();
        if (i)
            QLM_TRY(made(total));
    }
    if (i == n) {
        if (to_output) {
            for (std::size_t k = 0; k < n; ++k)
                QLM_TRY(write(pieces[k]->str()));
            return Value();
        }
        return joined(pieces, n, total);
    }
    Value sum;
    if (i == 0)
        sum = *pieces[0];
    else {
        std::string joined;
        joined.reserve(total);
        for (std::size_t k = 0; k < i; ++k)
            joined += pieces[k]->str();
        sum = Value(std::move(joined));
    }
    for (std::size_t k = i == 0 ? 1 : i; k < n; ++k) {
        Value const* b = k == i ? pieces[k] : QLM_TRY(ref(*operands[k], scratch[k]));
        auto v = QLM_TRY(binary_op(Operator::Add, sum, *b));
        if (v.is_string())
            QLM_TRY(made(v.str().size()));
        else if (v.is_list())
            QLM_TRY(made(v.list().items.size() * sizeof(Value)));
        sum = std::move(v);
    }
    if (to_output) {
        if (sum.is_string())
            QLM_TRY(write(sum.str()));
        else
            QLM_TRY(write(to_text(sum)));
        return Value();
    }
    return sum;
}

namespace {

// The value of a name no scope and no global has.
Value undefined_name(std::string_view name)
{
    return Value::undefined(fmt::format("'{}' is undefined", name));
}

// The item of a mapping or list where the container keeps it, or null where item() makes one.
// A list or tuple written as literals alone, as ['user', 'assistant'].
bool literal_sequence(Expr const& e)
{
    if (e.kind != ExprKind::List && e.kind != ExprKind::Tuple)
        return false;
    return std::all_of(
        e.args.begin(), e.args.end(), [](ExprPtr const& item) { return item->kind == ExprKind::Literal; });
}

Value const* item_in_place(Value const& object, Value const& key)
{
    if (object.is_dict() && !object.dict().is_namespace)
        return key.is_string() ? object.dict().find(key.str()) : object.dict().find(key);
    if (object.is_list() && (key.is_int() || key.is_bool())) {
        auto const& items = object.list().items;
        std::int64_t i = key.integer();
        auto n = std::int64_t(items.size());
        if (i < 0)
            i += n;
        return i >= 0 && i < n ? &items[std::size_t(i)] : nullptr;
    }
    return nullptr;
}

// Whether the arguments of a call, filter or test from `first` on are all pure.
bool arguments_pure(Expr const& e, std::size_t first)
{
    if (!given_arguments(e) && first == 1)
        return true;
    for (std::size_t i = first; i < e.args.size(); ++i)
        if (!e.args[i]->pure)
            return false;
    for (auto const& [name, value] : e.named)
        if (!value->pure)
            return false;
    return !e.star_args && !e.star_named;
}

} // namespace

// A name's or a literal's value where it is kept, without copying it; any other expression's value
// in `scratch`. What a name holds stays where it is while the rest of an expression is evaluated:
// only statements of its own scope add or bind names there.
// With `in_place`, a pure item or attribute of a value kept elsewhere is read where its mapping or
// list keeps it too: only for a value used before anything but pure expressions runs, since a
// method called in between (append, pop, update) could move or free what the pointer points at.
Result<Value const*> Renderer::ref(Expr const& e, Scratch& scratch, bool in_place)
{
    switch (e.kind) {
    case ExprKind::Literal: QLM_TRY(step()); return &e.literal;
    case ExprKind::Name:
        QLM_TRY(step());
        if (auto const* v = lookup(e.name))
            return v;
        return &scratch.emplace(undefined_name(e.name));
    case ExprKind::Item:
    case ExprKind::Attribute:
        if (in_place && e.pure) {
            if (auto const* v = peeked(e, scratch))
                return v;
            return ref_in_place(e, scratch);
        }
        break;
    case ExprKind::Filter:
        // trim of a text read in place, the commonest filter, without eval's and the filter's calls.
        if (auto const* v = peeked(e, scratch))
            return v;
        break;
    case ExprKind::Condition: {
        // The side chosen is read last, as ref reads it, so that a name or a literal is not copied.
        Nested nested(*this);
        QLM_TRY(nested.check());
        QLM_TRY(step());
        if (QLM_TRY(truth(*e.args[0])))
            return ref(*e.args[1], scratch, in_place);
        if (e.args[2])
            return ref(*e.args[2], scratch, in_place);
        return &scratch.emplace(
            Value::undefined("the inline if-expression evaluated to false and no else section was defined."));
    }
    default: break;
    }
    return &scratch.emplace(QLM_TRY(eval(e)));
}

Result<Value const*> Renderer::ref_in_place(Expr const& e, Scratch& scratch)
{
    Nested nested(*this);
    QLM_TRY(nested.check());
    QLM_TRY(step());
    Scratch held[2];
    // message['role'] and message.role are most of what chat templates read: a name's value and a
    // literal key are found here, as ref would find them, without a call each.
    Expr const& object_expr = *e.args[0];
    Value const* object;
    if (object_expr.kind == ExprKind::Name) {
        QLM_TRY(step());
        object = lookup(object_expr.name);
        if (!object)
            object = &held[0].emplace(undefined_name(object_expr.name));
    } else
        object = QLM_TRY(ref(object_expr, held[0], true));
    if (e.kind == ExprKind::Attribute) {
        // A mapping's methods come before its keys, as they do in attribute().
        if (!held[0] && object->is_dict()
            && (object->dict().is_namespace || !e.method_name || !method_of(*object, e.name)))
            if (auto const* v = object->dict().find(std::string_view(e.name)))
                return v;
        if (object->is_loop())
            return &scratch.emplace(loop_member(*object, e.loop_field, e.name));
        return &scratch.emplace(QLM_TRY(attribute(*object, e.name)));
    }
    Expr const& key_expr = *e.args[1];
    Value const* key;
    if (key_expr.kind == ExprKind::Literal) {
        QLM_TRY(step());
        key = &key_expr.literal;
    } else
        key = QLM_TRY(ref(key_expr, held[1], true));
    if (!held[0])
        if (auto const* v = item_in_place(*object, *key))
            return v;
    return &scratch.emplace(QLM_TRY(item(*object, *key)));
}

namespace {

// Two whole numbers compared as the general comparison would, without its dispatch on kinds.
bool compare_ints(Operator op, std::int64_t a, std::int64_t b)
{
    switch (op) {
    case Operator::Eq: return a == b;
    case Operator::Ne: return a != b;
    case Operator::Lt: return a < b;
    case Operator::Le: return a <= b;
    case Operator::Gt: return a > b;
    default: return a >= b;
    }
}

} // namespace

namespace {

// The attribute `e` names where `object` keeps it, or a loop's number made in `room`; null where
// attribute() would make the value.
Value const* attribute_in_place(Value const& object, Expr const& e, Scratch& room)
{
    if (object.is_dict() && (object.dict().is_namespace || !e.method_name || !method_of(object, e.name)))
        return object.dict().find(std::string_view(e.name));
    if (object.is_loop() && e.loop_field != LoopField::None && e.loop_field < LoopField::Previtem)
        return &room.emplace(loop_member(object, e.loop_field, e.name));
    return nullptr;
}

} // namespace

// A literal, a name, an item or attribute of a value read so, a loop's number, the difference or
// remainder of two whole numbers read so, a conditional or a trim of such values, as ref or eval
// would find it at nesting `depth`, with the steps they would count added to `steps`; what is made
// (a number, a piece of a text) is made in `room`. Null wherever ref would make any other value or
// call anything (an undefined name, a missing key, a method, a number that overflows), so that ref
// is asked instead.
Value const* Renderer::peek(Expr const& e, std::size_t depth, std::size_t& steps, Scratch& room) const
{
    switch (e.kind) {
    case ExprKind::Literal: steps += 1; return &e.literal;
    case ExprKind::Name: steps += 1; return lookup(e.name);
    case ExprKind::Item:
    case ExprKind::Attribute: {
        // message['role'] and message.role, most of what is read so, without a call for each part.
        Expr const& object_expr = *e.args[0];
        if (object_expr.kind != ExprKind::Name
            || (e.kind == ExprKind::Item && e.args[1]->kind != ExprKind::Literal))
            return peek_deep(e, depth, steps, room);
        if (depth >= m_env.limits.max_nesting)
            return nullptr;
        Value const* object = lookup(object_expr.name);
        if (!object)
            return nullptr;
        if (e.kind == ExprKind::Item) {
            steps += 3;
            return item_in_place(*object, e.args[1]->literal);
        }
        steps += 2;
        return attribute_in_place(*object, e, room);
    }
    case ExprKind::Binary:
    case ExprKind::Condition:
    case ExprKind::Filter: return peek_deep(e, depth, steps, room);
    default: return nullptr;
    }
}

Value const* Renderer::peek_deep(Expr const& e, std::size_t depth, std::size_t& steps, Scratch& room) const
{
    switch (e.kind) {
    case ExprKind::Item:
    case ExprKind::Attribute: {
        if (depth >= m_env.limits.max_nesting)
            return nullptr;
        // Names and literal keys, most of what is read so, are read here without a call each.
        Expr const& object_expr = *e.args[0];
        if (e.kind == ExprKind::Item && literal_sequence(object_expr)) {
            // ['user', 'assistant'][loop.index0 % 2]: the item is read where the list is written.
            Scratch held;
            std::size_t own = 1 + object_expr.args.size();
            Value const* key = peek_part(*e.args[1], depth + 1, own, held);
            if (!key || !(key->is_int() || key->is_bool()))
                return nullptr;
            auto const n = std::int64_t(object_expr.args.size());
            std::int64_t i = key->integer();
            if (i < 0)
                i += n;
            if (i < 0 || i >= n)
                return nullptr;
            steps += own;
            return &object_expr.args[std::size_t(i)]->literal;
        }
        std::size_t own = 2;
        Value const* object;
        if (object_expr.kind == ExprKind::Name)
            object = lookup(object_expr.name);
        else {
            // Only what a container keeps is read in place; a number made here has no items.
            Scratch held;
            own = 1;
            object = peek(object_expr, depth + 1, own, held);
            if (held)
                return nullptr;
        }
        if (!object)
            return nullptr;
        if (e.kind == ExprKind::Attribute) {
            steps += own;
            return attribute_in_place(*object, e, room);
        }
        Expr const& key_expr = *e.args[1];
        if (key_expr.kind == ExprKind::Literal) {
            steps += own + 1;
            return item_in_place(*object, key_expr.literal);
        }
        Scratch held;
        Value const* key = peek_part(key_expr, depth + 1, own, held);
        if (!key)
            return nullptr;
        steps += own;
        return item_in_place(*object, *key);
    }
    case ExprKind::Binary: {
        if ((e.op != Operator::Sub && e.op != Operator::Mod) || !e.args[1]->pure
            || depth >= m_env.limits.max_nesting)
            return nullptr;
        Scratch held[2];
        std::size_t own = 1;
        Value const* a = peek(*e.args[0], depth + 1, own, held[0]);
        Value const* b = a && a->is_int() ? peek_part(*e.args[1], depth + 1, own, held[1]) : nullptr;
        if (!b || !b->is_int())
            return nullptr;
        std::int64_t r;
        if (e.op == Operator::Sub) {
            if (__builtin_sub_overflow(a->integer(), b->integer(), &r))
                return nullptr;
        } else {
            if (b->integer() <= 0)
                return nullptr;
            r = a->integer() % b->integer();
            if (r < 0)
                r += b->integer();
        }
        steps += own;
        return &room.emplace(Value(r));
    }
    case ExprKind::Condition: {
        // ref counts the conditional's step, reads its test as truth reads a plain value or a
        // comparison (whose step peek_comparison counts as truth does; a test, not, and, or are left
        // to ref) and then the side chosen; an undefined result is left to ref.
        Expr const& test = *e.args[0];
        if (depth + 1 >= m_env.limits.max_nesting || test.kind == ExprKind::Test || test.kind == ExprKind::Not
            || test.kind == ExprKind::And || test.kind == ExprKind::Or)
            return nullptr;
        std::size_t own = 1;
        Value const* chosen;
        {
            Scratch held;
            Value const* t = test.kind == ExprKind::Compare ? peek_comparison(test, depth + 2, own, held)
                                                            : peek(test, depth + 2, own, held);
            if (!t)
                return nullptr;
            chosen = nullptr;
            Expr const* side = truthy(*t) ? e.args[1].get() : e.args[2].get();
            if (!side)
                return nullptr;
            chosen = peek_part(*side, depth + 1, own, room);
        }
        if (!chosen)
            return nullptr;
        steps += own;
        return chosen;
    }
    case ExprKind::Filter: {
        // Jinja's own trim of a text read so, as eval and the filter would give it; the piece is made
        // in `room`.
        static FilterFn const* const TRIM = default_filter("trim");
        if (!m_compiled || e.filter != TRIM || !e.args[0] || given_arguments(e)
            || depth + 1 >= m_env.limits.max_nesting)
            return nullptr;
        std::size_t own = 1;
        Scratch held;
        Value const* v = peek(*e.args[0], depth + 1, own, held);
        if (!v)
            return nullptr;
        auto piece = trimmed_piece(*v);
        if (!piece)
            return nullptr;
        steps += own;
        return &room.emplace(v->piece(*piece));
    }
    default: return nullptr;
    }
}

// A side of a comparison that is a comparison itself, as in (a == b) != (c == d), read as peek reads:
// compare_chain counts a step for it and reads its sides a level deeper. Only texts and whole
// numbers are compared here, which no comparison fails on; its truth is made in `room`.
Value const* Renderer::peek_comparison(
    Expr const& e, std::size_t depth, std::size_t& steps, Scratch& room) const
{
    if (e.ops.size() != 1 || depth >= m_env.limits.max_nesting)
        return nullptr;
    Operator const op = e.ops[0];
    std::size_t own = 1;
    Scratch held[2];
    Value const* a = peek(*e.args[0], depth + 1, own, held[0]);
    Value const* b = a ? peek_part(*e.args[1], depth + 1, own, held[1]) : nullptr;
    if (!b)
        return nullptr;
    bool result;
    if ((op == Operator::Eq || op == Operator::Ne) && a->is_string() && b->is_string())
        result = same_text(a->str(), b->str()) == (op == Operator::Eq);
    else if (a->is_int() && b->is_int() && op >= Operator::Eq && op <= Operator::Ge)
        result = compare_ints(op, a->integer(), b->integer());
    else
        return nullptr;
    steps += own;
    return &room.emplace(Value(result));
}

// A test of a value read as peek reads, as in loop.index0 is even: eval counts a step for it and
// test_of reads the value a level deeper. Only the tests that ask without arguments and cannot fail
// on what they are given are answered; the truth is made in `room`.
Value const* Renderer::peek_test(Expr const& e, std::size_t depth, std::size_t& steps, Scratch& room) const
{
    static TestFn const* const EVEN = default_test("even");
    static TestFn const* const ODD = default_test("odd");
    bool const answered
        = m_compiled && !given_arguments(e) && (e.predicate || e.test == EVEN || e.test == ODD);
    Scratch held;
    std::size_t own = 1;
    Value const* v
        = answered && depth < m_env.limits.max_nesting ? peek(*e.args[0], depth + 1, own, held) : nullptr;
    // even and odd of anything but a whole number are left to the test, which may fail on it.
    if (!v || !(e.predicate || v->is_int()))
        return nullptr;
    bool const result = e.predicate ? e.predicate(*v) : (v->integer() % 2 == 0) == (e.test == EVEN);
    steps += own;
    return &room.emplace(Value(result != e.negated));
}

// What peek finds, with its steps counted, where they stay within the bound; null otherwise.
Value const* Renderer::peeked(Expr const& e, Scratch& scratch)
{
    std::size_t steps = 0;
    Value const* v = peek(e, m_nesting, steps, scratch);
    if (!v || steps > m_budget.max_steps - std::min(m_budget.steps, m_budget.max_steps))
        return nullptr;
    m_budget.steps += steps;
    return v;
}

// What peek finds for an item or attribute that eval has counted one step for and entered already,
// with the rest of its steps counted; null where eval is to go on as it would.
Value const* Renderer::peek_value(Expr const& e)
{
    std::size_t steps = 0;
    Value const* v = peek(e, m_nesting - 1, steps, m_room);
    if (!v || steps - 1 > m_budget.max_steps - std::min(m_budget.steps, m_budget.max_steps))
        return nullptr;
    m_budget.steps += steps - 1;
    return v;
}

[[gnu::always_inline]] inline Result<bool> Renderer::compare_values(
    Operator op, Value const& left, Value const& right)
{
    if (op == Operator::In)
        return contains(right, left);
    if (op == Operator::NotIn)
        return !QLM_TRY(contains(right, left));
    if ((op == Operator::Eq || op == Operator::Ne) && left.is_string() && right.is_string())
        return same_text(left.str(), right.str()) == (op == Operator::Eq);
    if (left.is_int() && right.is_int())
        return compare_ints(op, left.integer(), right.integer());
    // The truths of two comparisons, as an alternation check compares them.
    if ((op == Operator::Eq || op == Operator::Ne) && left.is_bool() && right.is_bool())
        return (left.get<bool>() == right.get<bool>()) == (op == Operator::Eq);
    return compare(op, left, right);
}

// message['role'] == 'user', the commonest condition, with no call for each level truth and
// compare_chain would go through: both sides read in place, and the steps and the nesting those
// would count. Unknown wherever they must be asked (another shape, a bound that would be passed).
Renderer::Quick Renderer::quick_comparison(Expr const& e)
{
    Expr const& left_expr = *e.args[0];
    Expr const& right_expr = *e.args[1];
    if (left_expr.kind == ExprKind::Compare || right_expr.kind == ExprKind::Compare)
        return Quick::Unknown;
    // truth and compare_chain each nest once.
    std::size_t const depth = m_nesting + 2;
    if (depth > m_env.limits.max_nesting)
        return Quick::Unknown;
    std::size_t steps = 1; // truth's own
    Scratch room[2];
    Value const* left = peek_part(left_expr, depth, steps, room[0]);
    if (!left || !left->is_string())
        return Quick::Unknown;
    Value const* right = peek_part(right_expr, depth, steps, room[1]);
    if (!right || !right->is_string()
        || steps > m_budget.max_steps - std::min(m_budget.steps, m_budget.max_steps))
        return Quick::Unknown;
    m_budget.steps += steps;
    return same_text(left->str(), right->str()) == (e.ops[0] == Operator::Eq) ? Quick::True : Quick::False;
}

// A chain of comparisons, a < b < c, each side read once.
Result<bool> Renderer::compare_chain(Expr const& e)
{
    Nested nested(*this);
    QLM_TRY(nested.check());
    // message['role'] == 'user' and the like: both sides read where they are kept, with no scratch
    // room for either. The steps are counted together, unless they would pass the bound: then the
    // general path below counts them one by one and fails where it should.
    if (e.ops.size() == 1) {
        std::size_t steps = 0;
        Scratch room[2];
        auto side = [&](Expr const& part, Scratch& held) {
            if (part.kind == ExprKind::Compare)
                return peek_comparison(part, m_nesting, steps, held);
            if (part.kind == ExprKind::Test)
                return peek_test(part, m_nesting, steps, held);
            return peek_part(part, m_nesting, steps, held);
        };
        Value const* left = side(*e.args[0], room[0]);
        Value const* right = left ? side(*e.args[1], room[1]) : nullptr;
        if (right && steps <= m_budget.max_steps - std::min(m_budget.steps, m_budget.max_steps)) {
            m_budget.steps += steps;
            return compare_values(e.ops[0], *left, *right);
        }
    }
    // (a == b) != (c == d): two truths compared, with no value made of either.
    if (e.ops.size() == 1 && (e.ops[0] == Operator::Eq || e.ops[0] == Operator::Ne)
        && e.args[0]->kind == ExprKind::Compare && e.args[1]->kind == ExprKind::Compare) {
        QLM_TRY(step());
        bool const left = QLM_TRY(compare_chain(*e.args[0]));
        QLM_TRY(step());
        bool const right = QLM_TRY(compare_chain(*e.args[1]));
        return (left == right) == (e.ops[0] == Operator::Eq);
    }
    // role not in ['user', 'assistant']: the written list of literals is searched where it is,
    // with no list made at every step.
    if (e.ops.size() == 1 && (e.ops[0] == Operator::In || e.ops[0] == Operator::NotIn)
        && literal_sequence(*e.args[1])) {
        Scratch scratch;
        auto const* left = QLM_TRY(operand(*e.args[0], scratch, e.pure));
        QLM_TRY(step());
        Walk walk;
        bool found = false;
        for (auto const& item : e.args[1]->args) {
            found = equals(item->literal, *left, walk);
            if (walk.failed())
                return fail(walk.error());
            if (found)
                break;
        }
        return found == (e.ops[0] == Operator::In);
    }
    Scratch scratch[2];
    auto side = [&](std::size_t i) -> Result<Value const*> {
        Expr const& part = *e.args[i];
        // A comparison inside a comparison, as in (a == b) != (c == d), gives its truth directly.
        if (part.kind == ExprKind::Compare) {
            QLM_TRY(step());
            return &scratch[i % 2].emplace(Value(QLM_TRY(compare_chain(part))));
        }
        return operand(part, scratch[i % 2], e.pure);
    };
    auto const* left = QLM_TRY(side(0));
    for (std::size_t i = 0; i < e.ops.size(); ++i) {
        // The right side goes where the left side before it was kept, no longer needed.
        auto const* right = QLM_TRY(side(i + 1));
        bool const ok = QLM_TRY(compare_values(e.ops[i], *left, *right));
        if (!ok)
            return false;
        left = right;
    }
    return true;
}

Result<bool> Renderer::test_of(Expr const& e)
{
    Scratch scratch;
    auto const* value = QLM_TRY(ref(*e.args[0], scratch, arguments_pure(e, 1)));
    // is string, is defined and the like ask their question without a call through the table.
    if (m_compiled && e.predicate)
        return e.predicate(*value) != e.negated;
    // One argument, the commonest (equalto, sameas, divisibleby), is given in the arguments kept
    // for tests, which only read them: no list is made at every call. Taken out while in use.
    if (e.args.size() == 2 && e.named.empty() && !e.star_args && !e.star_named) {
        Value given = QLM_TRY(eval(*e.args[1]));
        Arguments args = std::move(m_test_arguments);
        args.positional.clear();
        args.positional.push_back(std::move(given));
        auto result = apply_test(e, *value, args);
        args.positional.clear();
        m_test_arguments = std::move(args);
        return QLM_TRY(std::move(result)) != e.negated;
    }
    Arguments args;
    if (given_arguments(e))
        args = QLM_TRY(eval_args(e, 1));
    bool result = QLM_TRY(apply_test(e, *value, args));
    return e.negated ? !result : result;
}

// Whether an expression's value is true, as a condition asks: comparisons, tests and not, and, or of
// them give their truth without making a value of it. Steps count as eval counts them.
Result<bool> Renderer::truth(Expr const& e)
{
    Nested nested(*this);
    QLM_TRY(nested.check());
    switch (e.kind) {
    case ExprKind::Compare: QLM_TRY(step()); return compare_chain(e);
    case ExprKind::Test: QLM_TRY(step()); return test_of(e);
    case ExprKind::Not: QLM_TRY(step()); return !QLM_TRY(truth(*e.args[0]));
    case ExprKind::And:
        QLM_TRY(step());
        if (!QLM_TRY(truth(*e.args[0])))
            return false;
        return truth(*e.args[1]);
    case ExprKind::Or:
        QLM_TRY(step());
        if (QLM_TRY(truth(*e.args[0])))
            return true;
        return truth(*e.args[1]);
    default: {
        Scratch scratch;
        return truthy(*QLM_TRY(ref(e, scratch, true)));
    }
    }
}

Result<Value> Renderer::eval(Expr const& e)
{
    Nested nested(*this);
    QLM_TRY(nested.check());
    QLM_TRY(step());
    switch (e.kind) {
    case ExprKind::Literal: return e.literal;
    case ExprKind::Name: {
        if (auto const* v = lookup(e.name))
            return *v;
        return undefined_name(e.name);
    }
    case ExprKind::List:
    case ExprKind::Tuple: {
        std::vector<Value> items;
        for (auto const& a : e.args)
            items.push_back(QLM_TRY(eval(*a)));
        return make_list(std::move(items), e.kind == ExprKind::Tuple);
    }
    case ExprKind::Dict: {
        Value d = make_dict();
        for (std::size_t i = 0; i + 1 < e.args.size(); i += 2) {
            auto k = QLM_TRY(eval(*e.args[i]));
            auto v = QLM_TRY(eval(*e.args[i + 1]));
            if (k.is_list() && !k.list().tuple)
                return fail(type_error("unhashable type: 'list'"));
            if (k.is_dict())
                return fail(type_error("unhashable type: 'dict'"));
            d.dict().set(std::move(k), std::move(v));
        }
        return d;
    }
    case ExprKind::Attribute: {
        if (auto const* v = peek_value(e))
            return *v;
        Scratch scratch;
        auto const& object = *QLM_TRY(ref(*e.args[0], scratch, true));
        if (object.is_loop())
            return loop_member(object, e.loop_field, e.name);
        // A mapping's key, where no method has the name.
        if (!e.method_name && object.is_dict())
            if (auto const* v = object.dict().find(std::string_view(e.name)))
                return *v;
        return attribute(object, e.name);
    }
    case ExprKind::Item: {
        if (auto const* v = peek_value(e))
            return *v;
        Scratch scratch[2];
        auto const* object = QLM_TRY(ref(*e.args[0], scratch[0], e.args[1]->pure));
        auto const* key = QLM_TRY(ref(*e.args[1], scratch[1], true));
        return item(*object, *key);
    }
    case ExprKind::Slice: return eval_slice(e);
    case ExprKind::Call: return eval_call(e);
    case ExprKind::Filter: {
        Scratch scratch;
        auto const* value = QLM_TRY(ref(*e.args[0], scratch, arguments_pure(e, 1)));
        Arguments args;
        if (given_arguments(e))
            args = QLM_TRY(eval_args(e, 1));
        return apply_filter(e, *value, args);
    }
    case ExprKind::Test: return Value(QLM_TRY(test_of(e)));
    case ExprKind::Negate:
    case ExprKind::Plus: {
        auto v = QLM_TRY(eval(*e.args[0]));
        if (v.is_undefined())
            return fail(undefined_error(v));
        if (!v.is_number())
            return fail(type_error(fmt::format("bad operand type for unary {}: '{}'",
                e.kind == ExprKind::Negate ? "-" : "+", type_name(v))));
        if (e.kind == ExprKind::Plus)
            return v.is_bool() ? Value(v.integer()) : v;
        if (v.is_float())
            return Value(-v.number());
        if (v.integer() == INT64_MIN)
            return fail(type_error("integer overflow"));
        return Value(-v.integer());
    }
    case ExprKind::Not: return Value(!QLM_TRY(truth(*e.args[0])));
    case ExprKind::And: {
        auto left = QLM_TRY(eval(*e.args[0]));
        if (!truthy(left))
            return left;
        return eval(*e.args[1]);
    }
    case ExprKind::Or: {
        auto left = QLM_TRY(eval(*e.args[0]));
        if (truthy(left))
            return left;
        return eval(*e.args[1]);
    }
    case ExprKind::Binary: {
        Operator const op = e.op;
        if (op == Operator::Add)
            return eval_sum(e);
        // The left side is read in place only when nothing but the pure right side runs before it is used.
        Scratch scratch[2];
        auto const& a = *QLM_TRY(ref(*e.args[0], scratch[0], e.args[1]->pure));
        auto const& b = *QLM_TRY(operand(*e.args[1], scratch[1], false));
        // loop.index0 % 2 and the like, without the general operator's dispatch.
        if (op == Operator::Mod && a.is_int() && b.is_int() && b.integer() > 0) {
            std::int64_t m = a.integer() % b.integer();
            return Value(m < 0 ? m + b.integer() : m);
        }
        if (op == Operator::Mul) {
            // Count a repetition before making it.
            auto size_of = [](Value const& x) {
                return x.is_string() ? x.str().size()
                    : x.is_list()    ? x.list().items.size() * sizeof(Value)
                                     : 0;
            };
            std::size_t unit = size_of(a) + size_of(b);
            Value const& times = size_of(a) ? b : a;
            if (unit && (times.is_int() || times.is_bool()) && times.integer() > 0) {
                auto n = std::uint64_t(times.integer());
                if (n > m_env.limits.max_made / unit)
                    return fail(MADE_TOO_MUCH, ErrorKind::InvalidInput);
                QLM_TRY(made(std::size_t(n) * unit));
            }
        }
        auto v = QLM_TRY(binary_op(op, a, b));
        if (op != Operator::Mul) {
            if (v.is_string())
                QLM_TRY(made(v.str().size()));
            else if (v.is_list())
                QLM_TRY(made(v.list().items.size() * sizeof(Value)));
        }
        return v;
    }
    case ExprKind::Compare: return Value(QLM_TRY(compare_chain(e)));
    case ExprKind::Concat: {
        if (e.args.size() <= CONCAT_IN_PLACE)
            return eval_concat(e);
        std::string out;
        for (auto const& a : e.args) {
            auto v = QLM_TRY(eval(*a));
            if (v.is_string())
                out += v.str();
            else
                out += to_text(v);
        }
        QLM_TRY(made(out.size()));
        return Value(std::move(out));
    }
    case ExprKind::Condition: {
        if (QLM_TRY(truth(*e.args[0])))
            return eval(*e.args[1]);
        if (e.args[2])
            return eval(*e.args[2]);
        return Value::undefined(
            "the inline if-expression evaluated to false and no else section was defined.");
    }
    }
    return Value();
}

} // namespace qlm::gguf::jinja
