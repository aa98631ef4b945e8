// The methods of Python's str, list and dict that templates call ("text".strip(), d.items(), ...),
// bound to their object when a template reads the attribute.
#include "core/base/text.hpp"
#include "core/gguf/template_engine.hpp"
#include "core/gguf/template_text.hpp"

#include <algorithm>
#include <map>

namespace qlm::gguf::jinja {

namespace {

using Method = Result<Value> (*)(Renderer&, Value const&, Arguments&);

// A missing argument and one of another type both fail here, so a caller gets a string or an
// error; `function` is used for the message alone.
Result<std::string> text_arg(std::optional<Value> const& v, std::string_view function)
{
    if (!v || !v->is_string())
        return fail(type_error(
            fmt::format("{}() argument must be str, not {}", function, v ? type_name(*v) : "nothing")));
    return v->str();
}

// None counts as not given, while an empty string comes back as a given one. str_split depends on
// the difference: no separator is fine, an empty one is an error.
Result<std::optional<std::string>> chars_arg(std::optional<Value> const& v, std::string_view function)
{
    if (!v || v->is_none())
        return std::optional<std::string>();
    QLM_TRY(text_arg(v, function));
    return std::optional<std::string>(v->str());
}

// None gives if_missing too, so a template can pass none for a bound it doesn't want. Bools pass
// as integers, as in Python; a float is refused, even 2.0.
Result<std::int64_t> int_arg(
    std::optional<Value> const& v, std::int64_t if_missing, std::string_view function)
{
    if (!v || v->is_none())
        return if_missing;
    if (!v->is_int() && !v->is_bool())
        return fail(type_error(
            fmt::format("'{}' object cannot be interpreted as an integer ({})", type_name(*v), function)));
    return v->integer();
}

Result<Value> str_strip(Value const& self, Arguments& args, std::string_view name, bool left, bool right)
{
    auto a = QLM_TRY(bind(args, {"chars"}, name));
    auto chars = QLM_TRY(chars_arg(a[0], name));
    // The span holds a begin and an end, not a length: 2 and 5 cut 3 bytes from offset 2. With a
    // span the result is a piece of self; without one, py_strip makes a separate string.
    if (auto span = py_strip_span(self.str(), chars, left, right, &self.text_bytes()))
        return self.piece(self.str().substr(span->first, span->second - span->first));
    return Value(py_strip(self.str(), chars, left, right));
}

Result<Value> str_split(Renderer& r, Value const& self, Arguments& args, bool from_right)
{
    auto a = QLM_TRY(bind(args, {"sep", "maxsplit"}, from_right ? "rsplit" : "split"));
    auto sep = QLM_TRY(chars_arg(a[0], "split"));
    auto maxsplit = QLM_TRY(int_arg(a[1], -1, "split"));
    // An empty separator would match at any position, so it is an error, as in Python.
    if (sep && sep->empty())
        return fail(type_error("empty separator"));
    std::vector<Value> out;
    if (sep) {
        // Cut at a separator, the parts are pieces of the text itself.
        auto parts = py_split_views(self.str(), *sep, maxsplit, from_right);
        // Asked before the values are made, so a refusal ends the call while there are just the
        // views.
        QLM_TRY(r.room(parts.size() * sizeof(Value)));
        out.reserve(parts.size());
        for (auto p : parts)
            out.push_back(self.piece(p));
        return make_list(std::move(out));
    }
    auto parts = py_split(self.str(), sep, maxsplit, from_right);
    // These parts are strings of their own rather than pieces of self, so the size of the text is
    // counted along with the values.
    QLM_TRY(r.room(self.str().size() + parts.size() * sizeof(Value)));
    out.reserve(parts.size());
    for (auto& p : parts)
        out.emplace_back(std::move(p));
    return make_list(std::move(out));
}

Result<Value> str_affix(Value const& self, Arguments& args, bool starts)
{
    auto a = QLM_TRY(bind(args, {"prefix", "start", "end"}, starts ? "startswith" : "endswith"));
    if (!a[0])
        return fail(type_error("startswith() takes at least 1 argument (0 given)"));
    // Without bounds the part is the whole text, which needs no cutting into characters: a
    // template asks this of every message's content.
    std::string part;
    // Views either the text of self or `part`, which is declared out here so that it outlives the
    // block that fills it.
    std::string_view whole = self.str();
    std::int64_t start = 0;
    std::int64_t end = 0;
    // Bounds count characters, not bytes, so the text has to be cut up before they can be applied.
    if ((a[1] && !a[1]->is_none()) || (a[2] && !a[2]->is_none())) {
        auto chars = characters(whole);
        auto n = std::int64_t(chars.size());
        // Negative positions count from the end, and results stay within 0 and n. With n = 5, -2
        // becomes 3, -9 becomes 0 and 9 becomes 5.
        auto clamp
            = [n](std::int64_t x) { return x < 0 ? std::max<std::int64_t>(0, x + n) : std::min(x, n); };
        start = clamp(QLM_TRY(int_arg(a[1], 0, "startswith")));
        end = clamp(QLM_TRY(int_arg(a[2], n, "startswith")));
        for (std::int64_t i = start; i < end; ++i)
            part += chars[std::size_t(i)];
        whole = part;
    }
    std::vector<Value> candidates;
    // Tuples and lists are both is_list(); the flag tells them apart, and a plain list is refused
    // as in Python.
    if (a[0]->is_list() && a[0]->list().tuple)
        candidates = a[0]->list().items;
    else if (a[0]->is_string())
        candidates.push_back(*a[0]);
    else
        return fail(type_error(fmt::format("{} first arg must be str or a tuple of str, not {}",
            starts ? "startswith" : "endswith", type_name(*a[0]))));
    // Bounds in reverse order match nothing. Without this test "abc".startswith("", 2, 1) would be
    // true, because the part is empty and so is the prefix. Without bounds both are 0 and the test
    // passes.
    if (start > end)
        return Value(false);
    for (auto const& c : candidates) {
        // Items are checked as they are reached, so a match returns before a wrong type further on
        // is noticed.
        if (!c.is_string())
            return fail(type_error("tuple for startswith must only contain str"));
        if (starts ? whole.starts_with(c.str()) : whole.ends_with(c.str()))
            return Value(true);
    }
    return Value(false);
}

// Serves find, rfind, index and rindex. Bounds and result count characters, so the text is
// compared character by character rather than with a byte search, whose offsets would differ after
// non-ASCII text.
Result<Value> str_find(Value const& self, Arguments& args, std::string_view name, bool from_right, bool raise)
{
    auto a = QLM_TRY(bind(args, {"sub", "start", "end"}, name));
    auto sub = QLM_TRY(text_arg(a[0], name));
    auto chars = characters(self.str());
    auto n = std::int64_t(chars.size());
    auto clamp = [n](std::int64_t x) { return x < 0 ? std::max<std::int64_t>(0, x + n) : std::min(x, n); };
    std::int64_t start = clamp(QLM_TRY(int_arg(a[1], 0, name)));
    std::int64_t end = clamp(QLM_TRY(int_arg(a[2], n, name)));
    std::int64_t found = -1;
    auto subchars = std::int64_t(characters(sub).size());
    // The match must end at or before `end`. An empty sub matches at start, unless start lies
    // beyond end.
    for (std::int64_t i = start; i + subchars <= end; ++i) {
        std::string piece;
        for (std::int64_t k = i; k < i + subchars; ++k)
            piece += chars[std::size_t(k)];
        if (piece == sub) {
            found = i;
            // The search from the right goes through the text and keeps the last match:
            // "abcabc".rfind("bc") meets 1, then 4, and returns 4.
            if (!from_right)
                break;
        }
    }
    // This is the difference between index and find: find returns the -1, index fails.
    if (found < 0 && raise)
        return fail(type_error("substring not found"));
    return Value(found);
}

// Picks the implementation by comparing names in turn. The names handled here must agree with
// is_str_method: one missing there is not reached through method_of, and one listed there without
// a branch here ends in the error at the bottom.
Result<Value> str_method(Renderer& r, std::string_view name, Value const& self, Arguments& args)
{
    std::string_view s = self.str();
    auto no_args = [&](std::string_view n) -> Result<> {
        QLM_TRY(no_arguments(args, n));
        return {};
    };
    if (name == "strip")
        return str_strip(self, args, name, true, true);
    if (name == "lstrip")
        return str_strip(self, args, name, true, false);
    if (name == "rstrip")
        return str_strip(self, args, name, false, true);
    if (name == "split")
        return str_split(r, self, args, false);
    if (name == "rsplit")
        return str_split(r, self, args, true);
    if (name == "startswith")
        return str_affix(self, args, true);
    if (name == "endswith")
        return str_affix(self, args, false);
    if (name == "find")
        return str_find(self, args, name, false, false);
    if (name == "rfind")
        return str_find(self, args, name, true, false);
    if (name == "index")
        return str_find(self, args, name, false, true);
    if (name == "rindex")
        return str_find(self, args, name, true, true);
    if (name == "upper") {
        QLM_TRY(no_args(name));
        return Value(text::to_upper(s));
    }
    if (name == "lower") {
        QLM_TRY(no_args(name));
        return Value(text::to_lower(s));
    }
    if (name == "title") {
        QLM_TRY(no_args(name));
        return Value(py_title(s));
    }
    if (name == "capitalize") {
        QLM_TRY(no_args(name));
        return Value(py_capitalize(s));
    }
    if (name == "replace") {
        auto a = QLM_TRY(bind(args, {"old", "new", "count"}, name));
        auto old_text = QLM_TRY(text_arg(a[0], name));
        auto new_text = QLM_TRY(text_arg(a[1], name));
        auto count = QLM_TRY(int_arg(a[2], -1, name));
        // The size of the result is worked out and reported before py_replace builds it, since a
        // short text can grow large when the new part is long.
        QLM_TRY(r.made(replaced_size(s, old_text, new_text, count)));
        return Value(py_replace(s, old_text, new_text, count));
    }
    if (name == "count") {
        auto a = QLM_TRY(bind(args, {"sub"}, name));
        auto sub = QLM_TRY(text_arg(a[0], name));
        // An empty sub fits before each character and at the end, so "abc" gives 4. It must not
        // reach the loop below, where a step of size 0 would find the same place forever.
        if (sub.empty())
            return Value(characters(s).size() + 1);
        std::int64_t n = 0;
        // The search goes on behind the match, so matches don't overlap: "aaaa".count("aa") is 2.
        for (auto at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size()))
            ++n;
        return Value(n);
    }
    if (name == "join") {
        auto a = QLM_TRY(bind(args, {"iterable"}, name));
        if (!a[0])
            return fail(type_error("join() takes exactly one argument (0 given)"));
        auto items = QLM_TRY(r.iterate(*a[0]));
        std::string out;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!items[i].is_string())
                return fail(type_error(fmt::format(
                    "sequence item {}: expected str instance, {} found", i, type_name(items[i]))));
            // Reported item by item before the text is appended. Joining "a" and "bb" with ","
            // reports 1 and then 1 + 2, in total the 4 bytes of "a,bb".
            QLM_TRY(r.made((i ? s.size() : 0) + items[i].str().size()));
            if (i)
                out += s;
            out += items[i].str();
        }
        return Value(std::move(out));
    }
    if (name == "splitlines") {
        auto a = QLM_TRY(bind(args, {"keepends"}, name));
        bool keep = a[0] && truthy(*a[0]);
        std::vector<Value> out;
        for (auto& line : py_splitlines(s, keep))
            out.emplace_back(std::move(line));
        return make_list(std::move(out));
    }
    if (name == "isdigit" || name == "isalpha" || name == "isalnum" || name == "isspace" || name == "islower"
        || name == "isupper" || name == "isnumeric" || name == "isdecimal") {
        QLM_TRY(no_args(name));
        return Value(py_is(name, s));
    }
    if (name == "removeprefix" || name == "removesuffix") {
        auto a = QLM_TRY(bind(args, {"affix"}, name));
        auto affix = QLM_TRY(text_arg(a[0], name));
        std::string_view v(s);
        // Takes the affix off once: "aab" without the prefix "a" is "ab".
        if (name == "removeprefix" && v.starts_with(affix))
            v.remove_prefix(affix.size());
        if (name == "removesuffix" && v.ends_with(affix) && !affix.empty())
            v.remove_suffix(affix.size());
        return Value(v);
    }
    if (name == "format")
        return py_format(r, s, args);
    return fail(type_error(fmt::format("'str' object has no attribute '{}'", name)));
}

// Serves lists and, for index and count, tuples. self is const, yet items is a reference into the
// list object behind it, so the changing methods work on the template's own list and return None
// or the popped item.
Result<Value> list_method(Renderer& r, std::string_view name, Value const& self, Arguments& args)
{
    auto& items = self.list().items;
    if (name == "append" || name == "extend" || name == "insert")
        for (auto const& v : args.positional)
            RenderObjects::may_hold(v);
    if (name == "append") {
        auto a = QLM_TRY(bind(args, {"object"}, name));
        if (!a[0])
            return fail(type_error("list.append() takes exactly one argument (0 given)"));
        // Comes before the push_back, so that a refusal leaves the list as it was.
        QLM_TRY(r.made(sizeof(Value)));
        items.push_back(*a[0]);
        return Value(None {});
    }
    if (name == "extend") {
        auto a = QLM_TRY(bind(args, {"iterable"}, name));
        if (!a[0])
            return fail(type_error("list.extend() takes exactly one argument (0 given)"));
        auto more = QLM_TRY(r.iterate(*a[0]));
        // The size is known once the iterable has been read, so the whole growth is reported
        // before the first item goes in.
        QLM_TRY(r.made(more.size() * sizeof(Value)));
        items.insert(items.end(), more.begin(), more.end());
        return Value(None {});
    }
    if (name == "pop") {
        auto a = QLM_TRY(bind(args, {"index"}, name));
        // Tested before the index is read, so an empty list gives this message whatever index was
        // passed.
        if (items.empty())
            return fail(type_error("pop from empty list"));
        auto i = QLM_TRY(int_arg(a[0], -1, name));
        auto n = std::int64_t(items.size());
        // The default -1 is the last item: with 3 items it becomes 2. An index of -4 becomes -1
        // and fails the test below.
        if (i < 0)
            i += n;
        if (i < 0 || i >= n)
            return fail(type_error("pop index out of range"));
        // The item is copied out first, because erase destroys it in the vector.
        Value v = items[std::size_t(i)];
        items.erase(items.begin() + i);
        return v;
    }
    if (name == "insert") {
        auto a = QLM_TRY(bind(args, {"index", "object"}, name));
        if (!a[1])
            return fail(type_error("insert expected 2 arguments"));
        auto i = QLM_TRY(int_arg(a[0], 0, name));
        auto n = std::int64_t(items.size());
        // insert has no range error; the position is moved to the nearest end. With 3 items, -5
        // becomes 0 and 9 becomes 3, which appends.
        i = i < 0 ? std::max<std::int64_t>(0, i + n) : std::min(i, n);
        items.insert(items.begin() + i, *a[1]);
        return Value(None {});
    }
    if (name == "index" || name == "count" || name == "remove") {
        auto a = QLM_TRY(bind(args, {"value"}, name));
        if (!a[0])
            return fail(type_error(fmt::format("{}() takes exactly one argument (0 given)", name)));
        std::int64_t count = 0;
        // One search for three methods: index and remove return at the first equal item, count
        // goes through the list. Returning right after the erase also means the loop doesn't go on
        // over shifted items.
        for (std::size_t i = 0; i < items.size(); ++i)
            if (equals(items[i], *a[0])) {
                if (name == "index")
                    return Value(i);
                if (name == "remove") {
                    items.erase(items.begin() + std::ptrdiff_t(i));
                    return Value(None {});
                }
                ++count;
            }
        if (name == "count")
            return Value(count);
        // Reached by index and remove when nothing was equal; count has returned by then, with 0
        // as a valid answer.
        return fail(type_error(fmt::format("{} is not in list", repr(*a[0]))));
    }
    if (name == "reverse") {
        QLM_TRY(no_arguments(args, name));
        std::reverse(items.begin(), items.end());
        return Value(None {});
    }
    if (name == "copy") {
        QLM_TRY(no_arguments(args, name));
        // Makes a new list with the same items, so appending to the copy leaves the original
        // alone.
        return make_list(items);
    }
    if (name == "clear") {
        QLM_TRY(no_arguments(args, name));
        items.clear();
        return Value(None {});
    }
    return fail(type_error(fmt::format("'list' object has no attribute '{}'", name)));
}

// d is the dict object behind the const self, so setdefault, pop, update and clear change the
// template's own dict.
Result<Value> dict_method(Renderer& r, std::string_view name, Value const& self, Arguments& args)
{
    auto& d = self.dict();
    if (name == "keys" || name == "values" || name == "items") {
        QLM_TRY(no_arguments(args, name));
        // The result is a list filled now, not a live view as in Python: later changes to the dict
        // don't show in it. The order is that of d.items.
        std::vector<Value> out;
        for (auto const& [k, v] : d.items) {
            if (name == "keys")
                out.push_back(k);
            else if (name == "values")
                out.push_back(v);
            else
                out.push_back(make_list({k, v}, true));
        }
        return make_list(std::move(out));
    }
    if (name == "get" || name == "setdefault") {
        auto a = QLM_TRY(bind(args, {"key", "default"}, name));
        if (!a[0])
            return fail(type_error(fmt::format("{} expected at least 1 argument, got 0", name)));
        // A key that is present wins even if its value is None; the default is for a missing key.
        if (auto const* v = d.find(*a[0]))
            return *v;
        Value fallback = a[1] ? *a[1] : Value(None {});
        // get and setdefault differ here alone: setdefault also stores the fallback, which is None
        // when no default was passed.
        if (name == "setdefault")
            d.set(*a[0], fallback);
        return fallback;
    }
    if (name == "pop") {
        auto a = QLM_TRY(bind(args, {"key", "default"}, name));
        if (!a[0])
            return fail(type_error("pop expected at least 1 argument, got 0"));
        // Walks the entries itself instead of calling find, because erase needs an iterator.
        for (auto it = d.items.begin(); it != d.items.end(); ++it)
            if (equals(it->first, *a[0])) {
                // Copied before the erase, which destroys the entry.
                Value v = it->second;
                d.items.erase(it);
                return v;
            }
        // Tests whether a default was passed, not its value, so pop("k", none) returns None for a
        // missing key instead of failing.
        if (a[1])
            return *a[1];
        return fail(type_error(repr(*a[0])));
    }
    if (name == "update") {
        if (args.positional.size() > 1)
            return fail(type_error("update expected at most 1 argument"));
        if (!args.positional.empty()) {
            auto const& other = args.positional[0];
            // A dict is merged entry by entry. Other values, a namespace among them, are iterated
            // and must yield pairs, as in update([("a", 1)]).
            if (other.is_dict() && !other.dict().is_namespace)
                for (auto const& [k, v] : other.dict().items)
                    d.set(k, v);
            else
                for (auto const& pair : QLM_TRY(r.iterate(other))) {
                    auto kv = QLM_TRY(r.iterate(pair));
                    // Pairs before the faulty one have been stored by now and stay in the dict.
                    if (kv.size() != 2)
                        return fail(type_error("dictionary update sequence element has wrong length"));
                    d.set(kv[0], kv[1]);
                }
        }
        // Named arguments come last, so they win over the same key in the positional one:
        // update({"a": 1}, a=2) leaves 2.
        for (auto const& [k, v] : args.named)
            d.set(Value(k), v);
        return Value(None {});
    }
    if (name == "copy") {
        QLM_TRY(no_arguments(args, name));
        // The copy is a dict object of its own that gets the entries, so setting a key in it
        // doesn't change the original.
        Value copy = make_dict();
        copy.dict().items = d.items;
        return copy;
    }
    if (name == "clear") {
        QLM_TRY(no_arguments(args, name));
        d.items.clear();
        return Value(None {});
    }
    return fail(type_error(fmt::format("'dict' object has no attribute '{}'", name)));
}

// Whether `n` is one of `names`, comparing the sizes and first bytes before the bytes.
template <std::size_t N>
bool is_one_of(std::string_view n, std::string_view const (&names)[N])
{
    if (n.empty())
        return false;
    for (auto const& name : names)
        if (name.size() == n.size() && name[0] == n[0] && name == n)
            return true;
    return false;
}

// The list must name the same methods as str_method handles, as method_of asks here before it
// hands that function out.
bool is_str_method(std::string_view n)
{
    static constexpr std::string_view NAMES[] = {"strip", "lstrip", "rstrip", "split", "rsplit", "splitlines",
        "startswith", "endswith", "find", "rfind", "index", "rindex", "upper", "lower", "title", "capitalize",
        "replace", "count", "join", "isdigit", "isalpha", "isalnum", "isspace", "islower", "isupper",
        "isnumeric", "isdecimal", "removeprefix", "removesuffix", "format"};
    return is_one_of(n, NAMES);
}

// Kept in step with the branches of list_method. For tuples this list is not asked; method_of
// tests their two names itself.
bool is_list_method(std::string_view n)
{
    static constexpr std::string_view NAMES[]
        = {"append", "extend", "pop", "insert", "index", "count", "remove", "reverse", "copy", "clear"};
    return is_one_of(n, NAMES);
}

// Kept in step with the branches of dict_method.
bool is_dict_method(std::string_view n)
{
    static constexpr std::string_view NAMES[]
        = {"keys", "values", "items", "get", "setdefault", "pop", "update", "copy", "clear"};
    return is_one_of(n, NAMES);
}

} // namespace

// Tells whether the name is a method of at least one of the three types, without an object. A true
// answer doesn't mean that a given value has it; method_of decides that.
bool is_method_name(std::string_view name)
{
    return is_str_method(name) || is_list_method(name) || is_dict_method(name);
}

// Checks the type first and then the name, so the returned function can rely on self.str(), list()
// or dict() fitting. nullptr means the object has no such method.
MethodFn method_of(Value const& object, std::string_view name)
{
    if (object.is_string() && is_str_method(name))
        return str_method;
    if (object.is_list() && !object.list().tuple && is_list_method(name))
        return list_method;
    // Tuples can't be changed, so of the list methods they get the two that just read.
    if (object.is_list() && object.list().tuple && (name == "index" || name == "count"))
        return list_method;
    // A namespace is a dict too but gets no methods, so a name like "items" on it is not taken for
    // one here.
    if (object.is_dict() && !object.dict().is_namespace && is_dict_method(name))
        return dict_method;
    return nullptr;
}

// Yields a callable value for an attribute such as d.items, or nullopt when there is no such
// method, so that the caller can look elsewhere.
std::optional<Value> method(Value const& object, std::string_view name)
{
    MethodFn impl = method_of(object, name);
    if (!impl)
        return std::nullopt;
    // The object is bound as the first entry of `bound`. The lambda keeps its own string of the
    // name, since the view passed in may be gone by the time the template makes the call.
    return make_bound_function(std::string(name), {object}, nullptr,
        [impl, name = std::string(name)](Renderer& r, Function const& self, Arguments& args) {
            // The name is passed along because one function serves the methods of a type and picks
            // by it.
            return impl(r, name, self.bound[0], args);
        });
}

} // namespace qlm::gguf::jinja
