// Python's operators on template values, with Python's results and refusals.
#include "core/gguf/template_engine.hpp"

#include <cmath>

namespace qlm::gguf::jinja {

namespace {

Error unsupported(std::string_view op, Value const& a, Value const& b)
{
    return type_error(
        fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op, type_name(a), type_name(b)));
}

// Expects a string or a list; binary_op checks that before calling. A list keeps its tuple flag,
// so a repeated tuple stays a tuple.
Result<Value> repeat(Value const& seq, std::int64_t times)
{
    // Python takes a negative count as zero, so "ab" * -2 gives an empty string; the unsigned
    // casts below also rely on this.
    if (times < 0)
        times = 0;
    // The renderer counts a repetition before asking for it; this guard is for every other caller.
    std::size_t size = seq.is_string() ? seq.str().size() : seq.list().items.size() * sizeof(Value);
    // The limit is divided by the size rather than the size multiplied by the count, as that
    // product could wrap around and pass. A string of 3 bytes may be repeated up to 2^30 / 3 =
    // 357913941 times. For a list, only the Value slots count, not what the items hold.
    if (size && std::uint64_t(times) > (std::uint64_t(1) << 30) / size)
        return fail(MADE_TOO_MUCH, ErrorKind::InvalidInput);
    if (seq.is_string()) {
        std::string out;
        out.reserve(size * std::size_t(times));
        for (std::int64_t i = 0; i < times; ++i)
            out += seq.str();
        return Value(std::move(out));
    }
    std::vector<Value> out;
    for (std::int64_t i = 0; i < times; ++i)
        out.insert(out.end(), seq.list().items.begin(), seq.list().items.end());
    return make_list(std::move(out), seq.list().tuple);
}

// std::fmod gives the sign of the dividend, Python the sign of the divisor. For -7.0 and 3.0, fmod
// gives -1.0 and adding 3.0 makes it 2.0. The caller has already refused a zero divisor.
double python_mod(double a, double b)
{
    double m = std::fmod(a, b);
    // A zero remainder must stay as it is: 6.0 % -3.0 would otherwise become -3.0.
    if (m != 0 && ((m < 0) != (b < 0)))
        m += b;
    return m;
}

} // namespace

// Matches the whole text. The membership test is spelled "notin" here but "not in" by
// operator_text, so the two functions are not exact inverses. Unknown text gives Operator::None,
// which binary_op and compare answer with an error.
Operator operator_of(std::string_view text)
{
    static constexpr std::pair<std::string_view, Operator> TEXTS[]
        = {{"+", Operator::Add}, {"-", Operator::Sub}, {"*", Operator::Mul}, {"/", Operator::Div},
            {"//", Operator::FloorDiv}, {"%", Operator::Mod}, {"**", Operator::Pow}, {"==", Operator::Eq},
            {"!=", Operator::Ne}, {"<", Operator::Lt}, {"<=", Operator::Le}, {">", Operator::Gt},
            {">=", Operator::Ge}, {"in", Operator::In}, {"notin", Operator::NotIn}};
    for (auto const& [t, op] : TEXTS)
        if (t == text)
            return op;
    return Operator::None;
}

std::string_view operator_text(Operator op)
{
    switch (op) {
    case Operator::None: break;
    case Operator::Add: return "+";
    case Operator::Sub: return "-";
    case Operator::Mul: return "*";
    case Operator::Div: return "/";
    case Operator::FloorDiv: return "//";
    case Operator::Mod: return "%";
    case Operator::Pow: return "**";
    case Operator::Eq: return "==";
    case Operator::Ne: return "!=";
    case Operator::Lt: return "<";
    case Operator::Le: return "<=";
    case Operator::Gt: return ">";
    case Operator::Ge: return ">=";
    case Operator::In: return "in";
    case Operator::NotIn: return "not in";
    }
    return "?";
}

// Handles arithmetic only: comparison and membership operators end in the "unknown operator" error
// at the bottom. An undefined operand is refused before any type is looked at, the left one first,
// so its own error wins over a type mismatch.
Result<Value> binary_op(Operator op, Value const& a, Value const& b)
{
    if (a.is_undefined())
        return fail(undefined_error(a));
    if (b.is_undefined())
        return fail(undefined_error(b));
    bool numbers = a.is_number() && b.is_number();
    // Decides between exact 64-bit arithmetic and double arithmetic; a single float operand moves
    // the whole operation to doubles.
    bool ints = numbers && !a.is_float() && !b.is_float();
    switch (op) {
    case Operator::Add:
        if (ints) {
            std::int64_t r;
            // Python's integers grow without limit, these have 64 bits, so a result that does not
            // fit is an error rather than a wrapped number.
            if (__builtin_add_overflow(a.integer(), b.integer(), &r))
                return fail(type_error("integer overflow"));
            return Value(r);
        }
        if (numbers)
            return Value(a.number() + b.number());
        if (a.is_string() && b.is_string())
            return Value(std::string(a.str()) += b.str());
        // A list and a tuple do not join, as in Python. List plus tuple falls through to the "can
        // only concatenate list" message, tuple plus list to the general one.
        if (a.is_list() && b.is_list() && a.list().tuple == b.list().tuple) {
            auto items = a.list().items;
            items.insert(items.end(), b.list().items.begin(), b.list().items.end());
            return make_list(std::move(items), a.list().tuple);
        }
        if (a.is_string())
            return fail(
                type_error(fmt::format("can only concatenate str (not \"{}\") to str", type_name(b))));
        if (a.is_list() && !a.list().tuple)
            return fail(
                type_error(fmt::format("can only concatenate list (not \"{}\") to list", type_name(b))));
        return fail(unsupported("+", a, b));
    case Operator::Sub:
        if (ints) {
            std::int64_t r;
            if (__builtin_sub_overflow(a.integer(), b.integer(), &r))
                return fail(type_error("integer overflow"));
            return Value(r);
        }
        if (numbers)
            return Value(a.number() - b.number());
        return fail(unsupported("-", a, b));
    case Operator::Mul:
        if (ints) {
            std::int64_t r;
            if (__builtin_mul_overflow(a.integer(), b.integer(), &r))
                return fail(type_error("integer overflow"));
            return Value(r);
        }
        if (numbers)
            return Value(a.number() * b.number());
        // The sequence may stand on either side: "ab" * 3 and 3 * "ab" both reach repeat with the
        // string first. A float count matches neither test and is refused.
        if ((a.is_string() || a.is_list()) && (b.is_int() || b.is_bool()))
            return repeat(a, b.integer());
        if ((b.is_string() || b.is_list()) && (a.is_int() || a.is_bool()))
            return repeat(b, a.integer());
        return fail(unsupported("*", a, b));
    case Operator::Div:
        if (!numbers)
            return fail(unsupported("/", a, b));
        if (b.number() == 0)
            return fail(type_error("division by zero"));
        // True division gives a float even for two integers: 7 / 2 is 3.5 and 6 / 2 is 3.0.
        return Value(a.number() / b.number());
    case Operator::FloorDiv:
        if (!numbers)
            return fail(unsupported("//", a, b));
        if (b.number() == 0)
            return fail(
                type_error(ints ? "integer division or modulo by zero" : "float floor division by zero"));
        if (ints) {
            std::int64_t x = a.integer(), y = b.integer();
            // This quotient would be 2^63, one more than the type can hold, and the C++ division
            // itself would be undefined behaviour.
            if (x == INT64_MIN && y == -1)
                return fail(type_error("integer overflow"));
            std::int64_t q = x / y;
            // C++ rounds towards zero, Python downwards. For -7 // 2, q starts as -3 with
            // remainder -1, and the differing signs make it -4. An exact quotient such as 6 // -3
            // = -2 needs no step down.
            if ((x % y != 0) && ((x < 0) != (y < 0)))
                --q;
            return Value(q);
        }
        return Value(std::floor(a.number() / b.number()));
    case Operator::Mod:
        // Tested before the number check so that a string on the left gets this message instead of
        // the one for unsupported operands.
        if (a.is_string())
            return fail(type_error("text formatting with % is not supported"));
        if (!numbers)
            return fail(unsupported("%", a, b));
        if (b.number() == 0)
            return fail(type_error(ints ? "integer division or modulo by zero" : "float modulo"));
        if (ints) {
            std::int64_t x = a.integer(), y = b.integer();
            // The remainder by -1 is zero for every integer, but computing INT64_MIN % -1 is
            // undefined behaviour in C++, so the answer is given without dividing.
            if (y == -1)
                return Value(std::int64_t(0));
            std::int64_t m = x % y;
            // Keeps the result in step with the floor division above: -7 % 3 goes from -1 to 2,
            // and -7 // 3 is -3, so -3 * 3 + 2 gives -7 again.
            if (m != 0 && ((m < 0) != (y < 0)))
                m += y;
            return Value(m);
        }
        return Value(python_mod(a.number(), b.number()));
    case Operator::Pow:
        if (!numbers)
            return fail(unsupported("** or pow()", a, b));
        // A negative exponent leaves the integers and goes to std::pow below, so 2 ** -1 is 0.5.
        if (ints && b.integer() >= 0) {
            std::int64_t base = a.integer(), result = 1;
            for (std::int64_t e = b.integer(); e > 0; --e) {
                if (__builtin_mul_overflow(result, base, &result))
                    return fail(type_error("integer overflow"));
                // Bases 0, 1 and -1 never overflow and would loop for the full exponent, so they
                // stop here. Any other base overflows within 64 multiplications, which keeps the
                // loop short.
                if (result == 0 || result == 1)
                    break;
            }
            // For base -1 the loop stops at the second step with 1 whatever the exponent, so
            // parity decides the sign: (-1) ** 5 leaves the loop with 1 and becomes -1.
            if (result == 1 && base == -1)
                result = b.integer() % 2 ? -1 : 1;
            return Value(result);
        }
        // Integers arrive here too, as in 0 ** -1; std::pow would return infinity where Python
        // raises an error.
        if (a.number() == 0 && b.number() < 0)
            return fail(type_error("0.0 cannot be raised to a negative power"));
        return Value(std::pow(a.number(), b.number()));
    default: break;
    }
    return fail(type_error(fmt::format("unknown operator {}", operator_text(op))));
}

namespace {

// Python's ordering of two values, lists item by item; `walk` goes down lists inside lists.
Result<bool> compare(Operator op, Value const& a, Value const& b, Walk& walk)
{
    // Equality is settled first because it is defined for operands of different types, which the
    // ordering below refuses.
    if (op == Operator::Eq || op == Operator::Ne) {
        bool const same = equals(a, b, walk);
        // equals returns a plain bool and reports trouble through the walk, so its answer means
        // nothing until this has been checked.
        if (walk.failed())
            return fail(walk.error());
        return same == (op == Operator::Eq);
    }
    int order = 0;
    if (a.is_number() && b.is_number()) {
        // Two integers are compared as integers, since large neighbours such as 2^53 and 2^53 + 1
        // become the same double.
        if (a.is_float() || b.is_float())
            order = a.number() < b.number() ? -1 : a.number() > b.number() ? 1 : 0;
        else
            order = a.integer() < b.integer() ? -1 : a.integer() > b.integer() ? 1 : 0;
        if (a.is_float() || b.is_float()) {
            // With a NaN both tests above fail and order stays 0, which would make <= and >= true;
            // all four orderings must be false.
            if (std::isnan(a.number()) || std::isnan(b.number()))
                return false;
        }
    } else if (a.is_string() && b.is_string())
        order = a.str() < b.str() ? -1 : a.str() > b.str() ? 1 : 0;
    else if (a.is_list() && b.is_list() && a.list().tuple == b.list().tuple) {
        auto const& x = a.list().items;
        auto const& y = b.list().items;
        if (!walk.enter(&x))
            return fail(walk.error());
        std::size_t i = 0;
        // Skips the common start; the first unequal pair alone decides. [1, 2, 9] < [1, 3] stops
        // at index 1 and asks 2 < 3. Later items are not compared, so mismatched types there do no
        // harm.
        while (i < x.size() && i < y.size() && equals(x[i], y[i], walk))
            ++i;
        if (walk.failed())
            return fail(walk.error());
        if (i < x.size() && i < y.size()) {
            auto const r = compare(op, x[i], y[i], walk);
            walk.leave();
            return r;
        }
        walk.leave();
        // One list is the start of the other, so the shorter one is smaller: [1, 2] < [1, 2, 0].
        order = x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    } else {
        if (a.is_undefined())
            return fail(undefined_error(a));
        if (b.is_undefined())
            return fail(undefined_error(b));
        return fail(type_error(fmt::format("'{}' not supported between instances of '{}' and '{}'",
            operator_text(op), type_name(a), type_name(b))));
    }
    switch (op) {
    case Operator::Lt: return order < 0;
    case Operator::Le: return order <= 0;
    case Operator::Gt: return order > 0;
    case Operator::Ge: return order >= 0;
    // Reached when the operands can be ordered but the operator is not an ordering, such as
    // Operator::Add.
    default: return fail(type_error(fmt::format("unknown operator {}", operator_text(op))));
    }
}

} // namespace

// Starts a fresh Walk for each comparison; the inner overload passes that one on to lists inside
// lists.
Result<bool> compare(Operator op, Value const& a, Value const& b)
{
    Walk walk;
    return compare(op, a, b, walk);
}

// Takes the container first, the reverse of the order in "item in container". Strings are searched
// for a substring, lists for an equal item, dicts for a key.
Result<bool> contains(Value const& container, Value const& item)
{
    if (container.is_string()) {
        if (!item.is_string())
            return fail(type_error(
                fmt::format("'in <string>' requires string as left operand, not {}", type_name(item))));
        return container.str().find(item.str()) != std::string::npos;
    }
    if (container.is_list()) {
        Walk walk;
        for (auto const& v : container.list().items) {
            bool const found = equals(v, item, walk);
            if (walk.failed())
                return fail(walk.error());
            if (found)
                return true;
        }
        return false;
    }
    if (container.is_dict() && !container.dict().is_namespace)
        return container.dict().find(item) != nullptr;
    // Unlike binary_op, an undefined container is no error: it simply contains nothing. A
    // namespace does not get this far without an error, as it falls to the refusal below.
    if (container.is_undefined())
        return false;
    return fail(type_error(fmt::format("argument of type '{}' is not iterable", type_name(container))));
}

Result<> no_arguments(Arguments const& args, std::string_view function)
{
    if (args.positional.empty() && args.named.empty())
        return {};
    // With no names to bind to, any argument makes bind fail, so this call serves to produce the
    // error message for the function.
    QLM_TRY(bind(args, {}, function));
    return {};
}

// Fills one slot per name, in the order of `names`. A parameter the call leaves out is no error
// here: its slot stays unset, and the caller has to deal with that.
Result<Bound> bind(Arguments const& args, std::initializer_list<char const*> names, std::string_view function)
{
    if (names.size() > Bound::MOST)
        return fail(type_error(fmt::format("{}() has more parameters than can be bound", function)));
    Bound out(names.size());
    if (args.positional.size() > names.size())
        return fail(type_error(fmt::format(
            "{}() takes at most {} argument(s) ({} given)", function, names.size(), args.positional.size())));
    // Positional arguments go in before the named ones, so the named pass can see which slots are
    // taken.
    for (std::size_t i = 0; i < args.positional.size(); ++i)
        out[i] = args.positional[i];
    for (auto const& [key, value] : args.named) {
        std::size_t i = 0;
        for (char const* n : names) {
            if (key == n)
                break;
            ++i;
        }
        if (i == names.size())
            return fail(
                type_error(fmt::format("{}() got an unexpected keyword argument '{}'", function, key)));
        // With names a and b, a call f(1, a=2) has filled slot 0 by position already, and is
        // refused here as in Python.
        if (out[i])
            return fail(type_error(fmt::format("{}() got multiple values for argument '{}'", function, key)));
        out[i] = value;
    }
    return out;
}

} // namespace qlm::gguf::jinja
