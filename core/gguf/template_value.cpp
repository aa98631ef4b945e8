/*
 * Makes the lists, dicts and functions a render works with, and gives values Python's truth,
 * equality, repr and text, along with a JSON form. New lists and dicts are charged for their size,
 * and new functions too are noted with RenderObjects. Charges go to the budget that a Budget::Use
 * has made current on this thread; with none, spending does nothing. Comparison, repr and JSON
 * recurse through containers with a Walk, entered before a container's items and left after them.
 * A failed Walk tells its budget, if it has one, so functions that return a plain string or bool
 * can still report the fault.
 */
#include "core/gguf/template_value.hpp"

#include "core/base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace qlm::gguf::jinja {

namespace {

// One pointer per thread, so renders on different threads never charge each other's budget.
thread_local Budget* t_budget = nullptr;

} // namespace

Budget* Budget::current()
{
    return t_budget;
}

// Returns the identity of the budget that took the charge, which give_back_made needs later, or 0
// when nothing was charged.
std::uint64_t spend_made(std::size_t bytes)
{
    auto* budget = t_budget;
    if (!budget)
        return 0;
    // Comparing with the room left avoids the overflow that made + bytes could have, and the min()
    // keeps that room from wrapping if `made` is already past the limit. With a limit of 100 and
    // 90 spent, 10 bytes pass and 11 are refused without being added.
    if (bytes > budget->max_made - std::min(budget->made, budget->max_made)) [[unlikely]] {
        budget->exceed(MADE_TOO_MUCH);
        return 0;
    }
    budget->made += bytes;
    return budget->identity;
}

// An object may be freed when its budget is gone or another is current; comparing identities keeps
// it from lowering a count it never raised. The min() stops the count at zero.
void give_back_made(std::uint64_t charged, std::size_t bytes)
{
    if (auto* budget = t_budget; budget && budget->identity == charged)
        budget->made -= std::min(budget->made, bytes);
}

std::uint64_t Budget::next_identity()
{
    static std::atomic<std::uint64_t> last {0};
    // Counting starts at 1, which leaves 0 to mean "not charged". Numbers are used and not
    // addresses, because a new budget may lie where an old one did.
    return ++last;
}

// Remembers the budget that was current so that uses can nest. They must end in reverse order on
// the thread that began them, as scoped objects do.
Budget::Use::Use(Budget& budget)
    : m_previous(t_budget)
{
    t_budget = &budget;
}

Budget::Use::~Use()
{
    t_budget = m_previous;
}

// Returns false so that a check can fail and report in one statement. A null fault marks the walk
// as failed but leaves its reason as it was and does not touch the budget.
bool Walk::give_up(char const* fault)
{
    m_failed = true;
    if (fault) {
        m_why = fault;
        if (m_budget)
            m_budget->exceed(fault);
    }
    return false;
}

Error Walk::error() const
{
    return Error(m_why, ErrorKind::InvalidInput);
}

Value const* DictObject::find(Value const& key) const
{
    if (key.is_string())
        return find(key.str());
    // Other keys are found by equality and not by kind, so 1 finds an entry stored under 1.0.
    for (auto const& [k, v] : items)
        if (equals(k, key))
            return &v;
    return nullptr;
}

// An existing entry keeps its place and its first key and only takes the new value, as in a Python
// dict. The search is linear, so filling a dict of n keys takes about n * n / 2 comparisons.
void DictObject::set(Value key, Value value)
{
    // Both calls must come before the moves below, which would leave nothing to look at.
    RenderObjects::may_hold(key);
    RenderObjects::may_hold(value);
    for (auto& [k, v] : items)
        if (equals(k, key)) {
            v = std::move(value);
            return;
        }
    // Only a new entry is charged. sizeof does not evaluate its operand, so front() is not really
    // called on an empty vector.
    charge.add(sizeof(items.front()));
    items.emplace_back(std::move(key), std::move(value));
}

Value make_list(std::vector<Value> items, bool tuple)
{
    auto list = std::make_shared<ListObject>();
    // The size is read before `items` is moved away. The charge covers the list and its slots, not
    // what the items refer to.
    list->charge.add(sizeof(ListObject) + items.size() * sizeof(Value));
    list->items = std::move(items);
    list->tuple = tuple;
    // Noted while `list` still holds the object; the move in the return empties it.
    RenderObjects::note(RenderObjects::Kind::List, list);
    return Value(std::move(list));
}

Value make_dict()
{
    auto dict = std::make_shared<DictObject>();
    dict->charge.add(sizeof(DictObject));
    RenderObjects::note(RenderObjects::Kind::Dict, dict);
    return Value(std::move(dict));
}

Value make_function(std::string name, std::function<Result<Value>(Renderer&, Arguments&)> call)
{
    // Plain functions use the same form as bound ones: the wrapper drops the Function argument, as
    // there are no bound values or closure to read from it.
    return make_bound_function(std::move(name), {}, nullptr,
        [call = std::move(call)](Renderer& r, Function const&, Arguments& args) { return call(r, args); });
}

Value make_bound_function(std::string name, std::vector<Value> bound, ScopeRef closure, Function::Call call)
{
    // Made mutable so that the end of a render may empty it; handed out as const.
    auto function = std::make_shared<Function>(
        Function {std::move(name), std::move(call), std::move(bound), std::move(closure)});
    RenderObjects::note(RenderObjects::Kind::Function, function);
    return Value(FunctionRef(std::move(function)));
}

bool truthy(Value const& value)
{
    // A namespace is true even when empty, as a Python object without a length is. NaN is true as
    // well, because it differs from 0.0.
    return value.visit([](auto const& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Undefined> || std::is_same_v<T, None>)
            return false;
        else if constexpr (std::is_same_v<T, bool>)
            return v;
        else if constexpr (std::is_same_v<T, std::int64_t>)
            return v != 0;
        else if constexpr (std::is_same_v<T, double>)
            return v != 0.0;
        else if constexpr (std::is_same_v<T, Text>)
            return !v.bytes.empty();
        else if constexpr (std::is_same_v<T, ListRef>)
            return !v->items.empty();
        else if constexpr (std::is_same_v<T, DictRef>)
            return v->is_namespace || !v->items.empty();
        else
            return true;
    });
}

std::string float_repr(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char buffer[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same double, as
    // Python's repr does. Only the layout is then redone: 1234.5 arrives as "1.2345e+03", split
    // into the digits "12345" and the exponent 3.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, std::size_t(end - buffer));
    bool negative = sci.front() == '-';
    if (negative)
        sci.remove_prefix(1);
    auto e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.')
            digits += c;
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
    std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+'), sci.data() + sci.size(), exponent);
    std::string out = negative ? "-" : "";
    // Python's repr: positional from 1e-4 up to below 1e16, else the exponent form.
    if (exponent < -4 || exponent >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        // The exponent has a sign and at least two digits: 1e16 is written "1e+16".
        char exp[16];
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + exp;
    }
    // 0.00012 has the digits "12" and the exponent -4, so three zeros go between the point and the
    // digits.
    if (exponent < 0)
        return out + "0." + std::string(std::size_t(-exponent - 1), '0') + digits;
    // The number of digits before the point. 100.0 has the single digit "1" and needs 3, so two
    // zeros are added and then ".0", which marks it as a float.
    auto whole = std::size_t(exponent + 1);
    if (digits.size() <= whole)
        return out + digits + std::string(whole - digits.size(), '0') + ".0";
    return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

namespace {

std::string string_repr(std::string_view text)
{
    bool has_single = text.find('\'') != std::string_view::npos;
    bool has_double = text.find('"') != std::string_view::npos;
    // Python prefers single quotes and changes to double ones only if that saves escaping: it's is
    // written "it's", while a text with both kinds keeps single quotes and escapes them.
    char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (std::size_t i = 0; i < text.size();) {
        auto decoded = text::decode_at(text, i);
        char32_t c = decoded.scalar;
        if (c == U'\\')
            out += "\\\\";
        else if (c == char32_t(quote))
            out += std::string("\\") + quote;
        else if (c == U'\n')
            out += "\\n";
        else if (c == U'\r')
            out += "\\r";
        else if (c == U'\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", unsigned(c));
            out += hex;
        } else
            out.append(text.substr(i, decoded.length));
        i += decoded.length;
    }
    return out + quote;
}

void append_json_string(std::string& out, std::string_view text)
{
    out += '"';
    // Runs of bytes that need no escape, most of any text, are appended whole.
    auto const plain = [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c != '"' && c != '\\';
    };
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = at;
        while (end < text.size() && plain(text[end]))
            ++end;
        out.append(text.substr(at, end - at));
        if (end == text.size())
            break;
        auto c = static_cast<unsigned char>(text[end]);
        at = end + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\u%04x", unsigned(c));
                out += hex;
            }
        }
    }
    out += '"';
}

// Returns false at the first thing JSON cannot hold, leaving `out` half written and the walk not
// left, so the caller must drop both.
bool append_json(std::string& out, Value const& value, Walk& walk)
{
    if (value.is_none())
        out += "null";
    else if (value.is_bool())
        out += value.get<bool>() ? "true" : "false";
    else if (value.is_int())
        out += std::to_string(value.integer());
    else if (value.is_float()) {
        double d = value.get<double>();
        if (!std::isfinite(d))
            return false;
        out += float_repr(d);
    } else if (value.is_string())
        append_json_string(out, value.str());
    else if (value.is_list()) {
        // json.dumps refuses a value that holds itself: "Circular reference detected".
        if (walk.inside(&value.list()) || !walk.enter(&value.list()))
            return false;
        out += '[';
        bool first = true;
        for (auto const& item : value.list().items) {
            if (!first)
                out += ',';
            first = false;
            // The size is checked after every item, so a value that is shared many times is
            // stopped while the text grows and not once it is complete.
            if (!append_json(out, item, walk) || !walk.room(out.size()))
                return false;
        }
        out += ']';
        walk.leave();
    } else if (value.is_dict()) {
        if (value.dict().is_namespace)
            return false;
        if (walk.inside(&value.dict()) || !walk.enter(&value.dict()))
            return false;
        out += '{';
        bool first = true;
        for (auto const& [k, v] : value.dict().items) {
            if (!first)
                out += ',';
            first = false;
            // json.dumps turns the keys Python allows into texts; others fail.
            if (k.is_string())
                append_json_string(out, k.str());
            else if (k.is_bool() || k.is_int() || k.is_none() || k.is_float()) {
                // The key is written to a text of its own first and then quoted: 1 becomes "1",
                // true becomes "true" and None becomes "null".
                std::string key;
                if (!append_json(key, k, walk))
                    return false;
                append_json_string(out, key);
            } else
                return false;
            out += ':';
            if (!append_json(out, v, walk) || !walk.room(out.size()))
                return false;
        }
        out += '}';
        walk.leave();
    } else
        return false;
    return true;
}

// Writes repr(value) after `out`. A list or mapping met again inside itself is written as Python
// writes it, [...] or {...}; once the walk fails, what is written is cut short.
void append_repr(std::string& out, Value const& value, Walk& walk)
{
    if (value.is_string()) {
        out += string_repr(value.str());
        return;
    }
    if (value.is_list()) {
        auto const& list = value.list();
        // Asked before enter(), so a container that holds itself is written in short form and does
        // not fail the walk.
        if (walk.inside(&list)) {
            out += list.tuple ? "(...)" : "[...]";
            return;
        }
        if (!walk.enter(&list))
            return;
        out += list.tuple ? "(" : "[";
        for (std::size_t i = 0; i < list.items.size() && walk.room(out.size()); ++i) {
            if (i)
                out += ", ";
            append_repr(out, list.items[i], walk);
        }
        // A tuple of one item needs its comma, as in (1,), to differ from a value in parentheses.
        if (list.tuple && list.items.size() == 1)
            out += ",";
        out += list.tuple ? ")" : "]";
        walk.leave();
        return;
    }
    if (value.is_dict()) {
        auto const& dict = value.dict();
        if (walk.inside(&dict)) {
            out += dict.is_namespace ? "<Namespace {...}>" : "{...}";
            return;
        }
        if (!walk.enter(&dict))
            return;
        out += dict.is_namespace ? "<Namespace {" : "{";
        bool first = true;
        for (auto const& [k, v] : dict.items) {
            if (!walk.room(out.size()))
                break;
            if (!first)
                out += ", ";
            first = false;
            append_repr(out, k, walk);
            out += ": ";
            append_repr(out, v, walk);
        }
        out += dict.is_namespace ? "}>" : "}";
        walk.leave();
        return;
    }
    // Only the simple kinds get here. to_text hands lists and dicts back to repr, so letting one
    // through would start a new walk that knows nothing of this one.
    out += to_text(value);
}

} // namespace

std::string repr(Value const& value)
{
    if (value.is_string())
        return string_repr(value.str());
    if (!value.is_list() && !value.is_dict())
        return to_text(value);
    Walk walk;
    std::string out;
    append_repr(out, value, walk);
    // The last check takes in what was written after the final item, such as closing brackets. The
    // text is returned even if the walk failed, since the budget carries the fault.
    walk.room(out.size());
    walk.made(out.size());
    return out;
}

std::string to_text(Value const& value)
{
    // A string is given bare here but quoted by repr, so 'a' prints as a, and a list holding it
    // prints as ['a'].
    return value.visit([&](auto const& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Undefined>)
            return "";
        else if constexpr (std::is_same_v<T, None>)
            return "None";
        else if constexpr (std::is_same_v<T, bool>)
            return v ? "True" : "False";
        else if constexpr (std::is_same_v<T, std::int64_t>)
            return std::to_string(v);
        else if constexpr (std::is_same_v<T, double>)
            return float_repr(v);
        else if constexpr (std::is_same_v<T, Text>)
            return std::string(v.bytes);
        else if constexpr (std::is_same_v<T, FunctionRef>)
            return "<function " + v->name + ">";
        else if constexpr (std::is_same_v<T, LoopRef>)
            return "<LoopContext " + std::to_string(v->index0 + 1) + "/"
                + std::to_string(v->items->items.size()) + ">";
        else
            return repr(value);
    });
}

std::string type_name(Value const& value)
{
    // The numbers are the positions of the kinds within Value. A change to their order would give
    // wrong names without an error from the compiler.
    switch (value.index()) {
    case 0: return "Undefined";
    case 1: return "NoneType";
    case 2: return "bool";
    case 3: return "int";
    case 4: return "float";
    case 5: return "str";
    case 6: return value.list().tuple ? "tuple" : "list";
    case 7: return value.dict().is_namespace ? "Namespace" : "dict";
    case 8: return "function";
    default: return "LoopContext";
    }
}

namespace {

// Python's == of two values that are not both lists or both mappings.
bool plain_equals(Value const& a, Value const& b)
{
    // Numbers come before the check of kinds so that 1 equals 1.0. Two integers are compared as
    // integers, because as doubles 9007199254740993 and 9007199254740992 would be equal.
    if (a.is_number() && b.is_number()) {
        if (a.is_float() || b.is_float())
            return a.number() == b.number();
        return a.integer() == b.integer();
    }
    if (a.index() != b.index())
        return false;
    if (a.is_undefined() || a.is_none())
        return true;
    if (a.is_string())
        return a.str() == b.str();
    if (a.is_function())
        return a.get<FunctionRef>() == b.get<FunctionRef>();
    if (a.is_loop())
        return a.get<LoopRef>() == b.get<LoopRef>();
    return false;
}

} // namespace

bool equals(Value const& a, Value const& b)
{
    if ((a.is_list() && b.is_list()) || (a.is_dict() && b.is_dict())) {
        // A Walk is set up only for two lists or two dicts; other pairs need no recursion.
        Walk walk;
        return equals(a, b, walk);
    }
    return plain_equals(a, b);
}

bool equals(Value const& a, Value const& b, Walk& walk)
{
    if (a.is_list() && b.is_list()) {
        auto const& x = a.list();
        auto const& y = b.list();
        // One object equals itself without a look inside, so a list that holds itself can be
        // compared with itself, and a list holding NaN equals itself as in Python.
        if (&x == &y)
            return true;
        if (x.tuple != y.tuple || x.items.size() != y.items.size())
            return false;
        // Two different lists that each hold themselves would recurse without end; enter() is
        // where such a comparison is cut off.
        if (!walk.enter(&x))
            return false;
        bool same = true;
        for (std::size_t i = 0; i < x.items.size() && same; ++i)
            same = equals(x.items[i], y.items[i], walk);
        walk.leave();
        // A walk that failed gives false however far the items agreed, so "equal" is only said
        // after a full comparison.
        return same && !walk.failed();
    }
    if (a.is_dict() && b.is_dict()) {
        auto const& x = a.dict();
        auto const& y = b.dict();
        if (x.is_namespace || y.is_namespace || &x == &y)
            return &x == &y;
        if (x.items.size() != y.items.size())
            return false;
        if (!walk.enter(&x))
            return false;
        bool same = true;
        // The order of entries doesn't matter. The sizes are equal and keys are distinct, so
        // finding each of x's keys in y with an equal value is enough.
        for (auto const& [k, v] : x.items) {
            auto const* other = y.find(k);
            same = other && equals(v, *other, walk);
            if (!same)
                break;
        }
        walk.leave();
        return same && !walk.failed();
    }
    return plain_equals(a, b);
}

std::optional<std::string> to_json(Value const& value)
{
    // Too deep for JSON is one more value JSON cannot hold here; the render goes on.
    Walk walk(false);
    std::string out;
    // None stands for any value without a JSON form: NaN, an infinity, an undefined value, a
    // function, a namespace or a container inside itself. The half-written text is dropped, and
    // only a finished one is charged.
    if (!append_json(out, value, walk))
        return std::nullopt;
    walk.made(out.size());
    return out;
}

// The slices point into `text` and together cover all its bytes in order, so joining them gives
// the text back. They are valid only as long as it is.
std::vector<std::string_view> characters(std::string_view text)
{
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < text.size();) {
        auto length = text::decode_at(text, i).length;
        out.push_back(text.substr(i, length));
        i += length;
    }
    return out;
}

std::size_t character_count(std::string_view text)
{
    return text::char_count(text);
}

} // namespace qlm::gguf::jinja
