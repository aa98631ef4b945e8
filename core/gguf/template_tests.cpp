// Jinja's default tests and globals (jinja2/tests.py, defaults.py) with their Python results.
#include "core/gguf/template_engine.hpp"
#include "core/gguf/template_text.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace qlm::gguf::jinja {

namespace {

// Binds the operand to the one slot "other", so it may come by position or by that name. An empty
// slot means the template gave none, and the error then uses Python's wording with the caller's
// `name`.
Result<Value> test_arg(Arguments& args, std::string_view name)
{
    auto a = QLM_TRY(bind(args, {"other"}, name));
    if (!a[0])
        return fail(type_error(fmt::format("{}() missing 1 required positional argument", name)));
    return *a[0];
}

// Turns a bare predicate into a TestFn. F is a template parameter, so each predicate gets a plain
// function of its own to put in the table, and stray arguments are refused before F runs.
template <bool (*F)(Value const&)>
Result<bool> simple_test(Renderer&, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "test"));
    return F(v);
}

bool t_defined(Value const& v)
{
    return !v.is_undefined();
}
bool t_undefined(Value const& v)
{
    return v.is_undefined();
}
bool t_none(Value const& v)
{
    return v.is_none();
}
bool t_boolean(Value const& v)
{
    return v.is_bool();
}
// The kind is checked first because get<bool>() may only be asked of a held bool. An integer 1 is
// therefore not "true" here.
bool t_true(Value const& v)
{
    return v.is_bool() && v.get<bool>();
}
bool t_false(Value const& v)
{
    return v.is_bool() && !v.get<bool>();
}
bool t_integer(Value const& v)
{
    return v.is_int();
}
bool t_float(Value const& v)
{
    return v.is_float();
}
bool t_number(Value const& v)
{
    return v.is_number();
}
bool t_string(Value const& v)
{
    return v.is_string();
}
// A namespace is stored as a DictObject with a flag set, so the flag has to be ruled out here.
// t_iterable and t_sequence rely on this check too.
bool t_mapping(Value const& v)
{
    return v.is_dict() && !v.dict().is_namespace;
}
// An undefined value passes, because Jinja's Undefined iterates as an empty sequence instead of
// failing.
bool t_iterable(Value const& v)
{
    return v.is_undefined() || v.is_string() || v.is_list() || t_mapping(v);
}
bool t_sequence(Value const& v)
{
    return v.is_undefined() || v.is_string() || v.is_list() || t_mapping(v);
}
// A loop object counts because Jinja lets a recursive loop be called from its own body.
bool t_callable(Value const& v)
{
    return v.is_function() || v.is_loop();
}
bool t_escaped(Value const&)
{
    return false;
}
// Values that are not strings are judged by their printed form: the boolean true becomes "True"
// and fails. A text without cased letters, such as "123", fails both this test and t_upper.
bool t_lower(Value const& v)
{
    return py_is("islower", to_text(v));
}
bool t_upper(Value const& v)
{
    return py_is("isupper", to_text(v));
}

// Comparing with 1 relies on binary_op giving the remainder the divisor's sign, as Python does: -3
// has to yield 1, not -1. equals matches integers with floats, so a remainder of 1.0 passes as
// well.
Result<bool> t_odd(Renderer&, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "test_odd"));
    auto m = QLM_TRY(binary_op(Operator::Mod, v, Value(2)));
    return equals(m, Value(1));
}

Result<bool> t_even(Renderer&, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "test_even"));
    auto m = QLM_TRY(binary_op(Operator::Mod, v, Value(2)));
    return equals(m, Value(0));
}

// Errors from the division itself, such as those for an unsuitable divisor, come from binary_op
// and are passed on unchanged.
Result<bool> t_divisibleby(Renderer&, Value const& v, Arguments& args)
{
    auto n = QLM_TRY(test_arg(args, "test_divisibleby"));
    auto m = QLM_TRY(binary_op(Operator::Mod, v, n));
    return equals(m, Value(0));
}

// Stands in for Python's `is`, which asks for the same object and not for an equal one. Values
// here carry no object identity except for the shared kinds, so each kind needs its own rule.
Result<bool> t_sameas(Renderer&, Value const& v, Arguments& args)
{
    auto other = QLM_TRY(test_arg(args, "test_sameas"));
    // Different kinds are never the same object, so true and 1 differ here although Python's ==
    // matches them.
    if (v.index() != other.index())
        return false;
    // Lists compare by the object they share: two separately built [1] differ, while two variables
    // holding one list match.
    if (v.is_list())
        return v.get<ListRef>() == other.get<ListRef>();
    if (v.is_dict())
        return v.get<DictRef>() == other.get<DictRef>();
    // CPython keeps one shared object for each integer from -5 to 256, and this range copies that.
    // So 256 is the same as 256, but 257 is not the same as 257.
    if (v.is_int())
        return v.integer() == other.integer() && v.integer() >= -5 && v.integer() <= 256;
    if (v.is_float())
        return false;
    return equals(v, other);
}

Result<bool> t_in(Renderer&, Value const& v, Arguments& args)
{
    // The tested value is the member and the argument is the container, so the two change places
    // in the call to contains.
    auto seq = QLM_TRY(test_arg(args, "test_in"));
    return contains(seq, v);
}

// Op serves twice: operator_of turns it into the operator, and test_arg puts it in the message
// about a missing operand. Aliases such as "eq" therefore report themselves as "==".
template <char const* Op>
Result<bool> compare_test(Renderer&, Value const& v, Arguments& args)
{
    auto other = QLM_TRY(test_arg(args, Op));
    return compare(operator_of(Op), v, other);
}

Result<bool> t_filter(Renderer& r, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "test_filter"));
    // A value that is not a string is simply no filter's name and gives false. The kind check must
    // stay first, since str() needs a string.
    return v.is_string() && r.env().filter(v.str()) != nullptr;
}

Result<bool> t_test(Renderer& r, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "test_test"));
    return v.is_string() && r.env().test(v.str()) != nullptr;
}

// These are named arrays because a string literal can't be a template argument; compare_test needs
// an object with static storage.
constexpr char EQ[] = "==";
constexpr char NE[] = "!=";
constexpr char LT[] = "<";
constexpr char LE[] = "<=";
constexpr char GT[] = ">";
constexpr char GE[] = ">=";

std::unordered_map<std::string_view, TestFn> const& test_table()
{
    // Built on the first call and never changed after, so pointers to its entries stay good. The
    // keys are views of string literals, which last as long as the program.
    static std::unordered_map<std::string_view, TestFn> const TABLE = {
        {"!=", compare_test<NE>},
        {"<", compare_test<LT>},
        {"<=", compare_test<LE>},
        {"==", compare_test<EQ>},
        {">", compare_test<GT>},
        {">=", compare_test<GE>},
        {"boolean", simple_test<t_boolean>},
        {"callable", simple_test<t_callable>},
        {"defined", simple_test<t_defined>},
        {"divisibleby", t_divisibleby},
        {"eq", compare_test<EQ>},
        {"equalto", compare_test<EQ>},
        {"escaped", simple_test<t_escaped>},
        {"even", t_even},
        {"false", simple_test<t_false>},
        {"filter", t_filter},
        {"float", simple_test<t_float>},
        {"ge", compare_test<GE>},
        {"greaterthan", compare_test<GT>},
        {"gt", compare_test<GT>},
        {"in", t_in},
        {"integer", simple_test<t_integer>},
        {"iterable", simple_test<t_iterable>},
        {"le", compare_test<LE>},
        {"lessthan", compare_test<LT>},
        {"lower", simple_test<t_lower>},
        {"lt", compare_test<LT>},
        {"mapping", simple_test<t_mapping>},
        {"ne", compare_test<NE>},
        {"none", simple_test<t_none>},
        {"number", simple_test<t_number>},
        {"odd", t_odd},
        {"sameas", t_sameas},
        {"sequence", simple_test<t_sequence>},
        {"string", simple_test<t_string>},
        {"test", t_test},
        {"true", simple_test<t_true>},
        {"undefined", simple_test<t_undefined>},
        {"upper", simple_test<t_upper>},
    };
    return TABLE;
}

} // namespace

// Offers the bare predicate for tests that need neither renderer nor arguments; names such as
// "odd" or "eq" give null and must go through default_test. Whoever calls a predicate directly
// skips simple_test's argument check, so that is only right when the template passed none. The
// names must stay in step with the simple_test entries of test_table.
Predicate default_predicate(std::string_view name)
{
    static constexpr std::pair<std::string_view, Predicate> PREDICATES[] = {{"boolean", t_boolean},
        {"callable", t_callable}, {"defined", t_defined}, {"escaped", t_escaped}, {"false", t_false},
        {"float", t_float}, {"integer", t_integer}, {"iterable", t_iterable}, {"lower", t_lower},
        {"mapping", t_mapping}, {"none", t_none}, {"number", t_number}, {"sequence", t_sequence},
        {"string", t_string}, {"true", t_true}, {"undefined", t_undefined}, {"upper", t_upper}};
    for (auto const& [n, predicate] : PREDICATES)
        if (n == name)
            return predicate;
    return nullptr;
}

namespace {

// Globals.

Result<Value> g_range(Renderer& r, Arguments& args)
{
    if (!args.named.empty())
        return fail(type_error("range() takes no keyword arguments"));
    std::int64_t start = 0, stop, step = 1;
    auto const& p = args.positional;
    // All arguments are checked before one is read, so integer() below only meets an int or a
    // bool.
    for (auto const& v : p)
        if (!v.is_int() && !v.is_bool())
            return fail(
                type_error(fmt::format("'{}' object cannot be interpreted as an integer", type_name(v))));
    if (p.size() == 1)
        stop = p[0].integer();
    else if (p.size() == 2 || p.size() == 3) {
        start = p[0].integer();
        stop = p[1].integer();
        if (p.size() == 3)
            step = p[2].integer();
    } else
        return fail(type_error(fmt::format("range expected at most 3 arguments, got {}", p.size())));
    // Refused before counting, since steps of zero would never reach the stop.
    if (step == 0)
        return fail(type_error("range() arg 3 must not be zero"));
    // The length is worked out before memory is taken, so a huge range is turned down by room()
    // and not by a failed allocation. range(0, 10, 3) counts 4 steps: 0, 3, 6, 9. Where count
    // times sizeof(Value) would overflow, the largest size is asked for instead.
    auto const count = count_steps(start, stop, step);
    // The list made is charged as it is made; here it is only seen to fit.
    QLM_TRY(r.room(count > std::numeric_limits<std::size_t>::max() / sizeof(Value)
            ? std::numeric_limits<std::size_t>::max()
            : std::size_t(count) * sizeof(Value)));
    std::vector<Value> out;
    out.reserve(count);
    // Each element is computed from its index and not by adding to the last one, so no value
    // beyond the final element is formed.
    for (std::uint64_t k = 0; k < count; ++k)
        out.emplace_back(step_value(start, step, k));
    return make_list(std::move(out));
}

// `out` is a copy of the Value but shares its DictObject, so writes land in the caller's object.
// The positional source goes in first and the named arguments after it, so dict({'a': 1}, a=2)
// ends with a = 2.
Result<Value> fill_dict(Renderer& r, Value out, Arguments& args, std::string_view name)
{
    if (args.positional.size() > 1)
        return fail(
            type_error(fmt::format("{} expected at most 1 argument, got {}", name, args.positional.size())));
    if (!args.positional.empty()) {
        auto const& from = args.positional[0];
        // A dict's keys are already distinct, so its entries are copied whole without set()'s
        // search for duplicates. The copy is shallow: nested lists and dicts stay shared with the
        // source.
        if (from.is_dict() && !from.dict().is_namespace)
            out.dict().items = from.dict().items;
        else
            for (auto const& pair : QLM_TRY(r.iterate(from))) {
                auto kv = QLM_TRY(r.iterate(pair));
                if (kv.size() != 2)
                    return fail(type_error("dictionary update sequence element has wrong length"));
                out.dict().set(kv[0], kv[1]);
            }
    }
    for (auto const& [k, v] : args.named)
        out.dict().set(Value(k), v);
    return out;
}

Result<Value> g_dict(Renderer& r, Arguments& args)
{
    return fill_dict(r, make_dict(), args, "dict");
}

Result<Value> g_namespace(Renderer& r, Arguments& args)
{
    Value ns = make_dict();
    // The flag changes how the object behaves elsewhere: it is truthy even when empty, equal only
    // to itself, refused by to_json and not a mapping to t_mapping.
    ns.dict().is_namespace = true;
    return fill_dict(r, ns, args, "Namespace");
}

Result<Value> g_joiner(Renderer&, Arguments& args)
{
    auto a = QLM_TRY(bind(args, {"sep"}, "joiner"));
    std::string sep = a[0] ? to_text(*a[0]) : ", ";
    // The flag lives behind a shared pointer so that every copy of the function object sees the
    // same state. Three calls of a default joiner give "", ", " and ", ".
    auto used = std::make_shared<bool>(false);
    return make_function("joiner", [sep, used](Renderer&, Arguments&) -> Result<Value> {
        if (!*used) {
            *used = true;
            return Value("");
        }
        return Value(sep);
    });
}

// Registered under real names, so a template that calls cycler or lipsum is told the function is
// unsupported instead of finding the name undefined.
Result<Value> g_unsupported(Renderer&, Arguments&)
{
    return fail("this function is not supported in chat templates", ErrorKind::Unsupported);
}

std::unordered_map<std::string_view, Value> const& global_table()
{
    static std::unordered_map<std::string_view, Value> const TABLE = {
        {"range", make_function("range", g_range)},
        {"dict", make_function("dict", g_dict)},
        {"namespace", make_function("namespace", g_namespace)},
        {"joiner", make_function("joiner", g_joiner)},
        {"cycler", make_function("cycler", g_unsupported)},
        {"lipsum", make_function("lipsum", g_unsupported)},
    };
    return TABLE;
}

} // namespace

TestFn const* default_test(std::string_view name)
{
    return table_entry(test_table(), name);
}

Value const* default_global(std::string_view name)
{
    return table_entry(global_table(), name);
}

} // namespace qlm::gguf::jinja
