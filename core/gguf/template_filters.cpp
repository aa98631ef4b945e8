// Jinja's default filters (jinja2/filters.py) with their Python results. Filters Jinja has that no chat
// template uses are known by name and fail when reached, so that a template parses here exactly when it
// parses in Jinja.
#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/gguf/template_engine.hpp"
#include "core/gguf/template_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

namespace qlm::gguf::jinja {

namespace {

// Goes through to_text whatever the type, so filters such as f_join, f_title and f_indent accept
// numbers and other values as well as texts.
std::string soft_str(Value const& v)
{
    return to_text(v);
}

// An argument the caller left out is an empty optional after bind, which is different from one
// passed as none: none counts as given here and is returned as it is.
Value first_or(std::optional<Value> const& v, Value fallback)
{
    return v ? *v : std::move(fallback);
}

// The keys of Jinja's attribute getter of filters ("a.b.0" walks members and items), read from
// the path once for all the items a filter walks: a path of one member is its own key.
std::vector<Value> path_keys(Value const& path)
{
    // A key that is not text, such as the integer f_dictsort passes, is used whole.
    if (!path.is_string())
        return {path};
    std::vector<Value> keys;
    std::string_view rest = path.str();
    while (true) {
        auto dot = rest.find('.');
        auto part = rest.substr(0, dot);
        std::int64_t index;
        // A part counts as an index only when all of it parses: "a.b.0" gives the keys "a", "b"
        // and the integer 0, while the last part of "a.1b" stops after the 1 and stays the text
        // "1b".
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
        if (ec == std::errc() && p == part.data() + part.size())
            keys.emplace_back(index);
        else if (dot == std::string_view::npos && keys.empty())
            keys.push_back(path);
        else
            keys.emplace_back(std::string(part));
        // The return comes after a key was added, so the result holds at least one key, even for
        // an empty path. get_path relies on that when it takes keys.front().
        if (dot == std::string_view::npos)
            return keys;
        rest.remove_prefix(dot + 1);
    }
}

// Looks up the first key on the object and each further key on the result before it; a failing
// lookup ends the walk with its error. `keys` must not be empty: callers without an attribute hold
// an empty vector and must skip this call.
Result<Value> get_path(Renderer& r, Value const& object, std::vector<Value> const& keys)
{
    Value current = QLM_TRY(r.item(object, keys.front()));
    for (std::size_t i = 1; i < keys.size(); ++i)
        current = QLM_TRY(r.item(current, keys[i]));
    return current;
}

Result<Value> f_default(Renderer&, Value const& v, Arguments& args)
{
    auto a = QLM_TRY(bind(args, {"default_value", "boolean"}, "do_default"));
    // Without `boolean` only an undefined value is replaced, so ''|default('x') stays empty. With
    // it every value that is not truthy is replaced, and ''|default('x', true) gives 'x'.
    bool boolean = a[1] && truthy(*a[1]);
    if (v.is_undefined() || (boolean && !truthy(v)))
        return first_or(a[0], Value(""));
    return v;
}

// Serves both `length` and `count`. Texts are measured in characters, not bytes, and an undefined
// value has length 0 instead of failing.
Result<Value> f_length(Renderer&, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "length"));
    if (v.is_undefined())
        return Value(0);
    if (v.is_string())
        return Value(character_count(v.str()));
    if (v.is_list())
        return Value(v.list().items.size());
    // A namespace is stored as a dict but must not act as a mapping here, so it falls through to
    // the type error below.
    if (v.is_dict() && !v.dict().is_namespace)
        return Value(v.dict().items.size());
    if (v.is_loop())
        return Value(v.get<LoopRef>()->items->items.size());
    return fail(type_error(fmt::format("object of type '{}' has no len()", type_name(v))));
}

// Whether a text is ASCII without a letter from `first` to `last`: its case mapping is itself.
bool ascii_without(std::string_view s, char first, char last)
{
    // A byte with the high bit set belongs to a multi-byte UTF-8 character, whose case cannot be
    // told from single bytes. The answer is then false and the caller takes the full mapping, even
    // if that turns out to change nothing.
    return std::none_of(s.begin(), s.end(),
        [&](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0 || (c >= first && c <= last); });
}

// A text the filter leaves as it is is given back itself, its bytes shared rather than copied.
Result<Value> f_lower(Renderer&, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "do_lower"));
    if (v.is_string() && ascii_without(v.str(), 'A', 'Z'))
        return v;
    return Value(text::to_lower(soft_str(v)));
}

Result<Value> f_upper(Renderer&, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "do_upper"));
    if (v.is_string() && ascii_without(v.str(), 'a', 'z'))
        return v;
    return Value(text::to_upper(soft_str(v)));
}

Result<Value> f_capitalize(Renderer&, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "do_capitalize"));
    return Value(py_capitalize(soft_str(v)));
}

// Jinja's title: words begin after "-", white space, "(", "{", "[" or "<".
Result<Value> f_title(Renderer&, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "do_title"));
    std::string s = soft_str(v);
    std::string out;
    // Starts true so that the first character of the text is raised too. The flag drops after any
    // character that is not a separator, digits included: "foo-bar 3d" becomes "Foo-Bar 3d",
    // because the 3 already used up the start of its word.
    bool word_start = true;
    for (auto it = text::scalars(s).begin(); it != text::scalars(s).end(); ++it) {
        char32_t c = *it;
        // Cut by offset and length of the scalar, so that a multi-byte character reaches the case
        // mapping in one piece.
        std::string one(s.substr(it.offset(), it.length()));
        bool separator = c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || py_space(c);
        if (separator) {
            out += one;
            word_start = true;
        } else {
            out += word_start ? text::to_upper(one) : text::to_lower(one);
            word_start = false;
        }
    }
    return Value(std::move(out));
}

Result<Value> f_trim(Renderer&, Value const& v, Arguments& args)
{
    // A plain trim needs no binding. When trimmed_piece gives nothing, the general path below
    // still produces the result.
    if (args.positional.empty() && args.named.empty())
        if (auto piece = trimmed_piece(v))
            return v.piece(*piece);
    std::optional<std::string> chars;
    if (!args.positional.empty() || !args.named.empty()) {
        auto a = QLM_TRY(bind(args, {"chars"}, "do_trim"));
        // Passing none leaves `chars` empty, the same as passing no argument.
        if (a[0] && !a[0]->is_none())
            chars = soft_str(*a[0]);
    }
    // A text trims to a piece of itself, sharing its bytes, wherever the bytes at the ends tell.
    if (v.is_string())
        if (auto span = py_strip_span(v.str(), chars, true, true, &v.text_bytes()))
            return v.piece(v.str().substr(span->first, span->second - span->first));
    // Reached by values that are not texts, and by texts for which py_strip_span gave no span.
    return Value(py_strip(soft_str(v), chars, true, true));
}

Result<Value> f_join(Renderer& r, Value const& v, Arguments& args)
{
    auto a = QLM_TRY(bind(args, {"d", "attribute"}, "do_join"));
    std::string sep = a[0] ? soft_str(*a[0]) : "";
    // Storage handed to items_of, which may place the items there when it cannot refer to those of
    // `v`. It has to be declared before `items` and live as long as they are used; the other
    // filters that call items_of follow the same order.
    std::vector<Value> copy;
    auto items = QLM_TRY(r.items_of(v, copy));
    bool const by_attribute = a[1] && !a[1]->is_none();
    auto const keys = by_attribute ? path_keys(*a[1]) : std::vector<Value>();
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        Value item = items[i];
        if (by_attribute)
            item = QLM_TRY(get_path(r, items[i], keys));
        std::string piece = soft_str(item);
        // The size is reported before the text grows, so a refusal by the renderer stops the join
        // early. The separator is counted from the second item on: joining a, b and c with ", "
        // reports 1, 3 and 3, the 7 bytes of "a, b, c".
        QLM_TRY(r.made((i ? sep.size() : 0) + piece.size()));
        if (i)
            out += sep;
        out += piece;
    }
    return Value(std::move(out));
}

Result<Value> f_replace(Renderer& r, Value const& v, Arguments& args)
{
    auto a = QLM_TRY(bind(args, {"old", "new", "count"}, "do_replace"));
    if (!a[0] || !a[1])
        return fail(type_error("do_replace() missing required positional arguments"));
    // -1 stands for no limit and also applies when `count` is passed as none.
    std::int64_t count = -1;
    if (a[2] && !a[2]->is_none()) {
        // A boolean is accepted because Python's bool is an integer: true replaces one occurrence
        // and false none.
        if (!a[2]->is_int() && !a[2]->is_bool())
            return fail(type_error("'count' must be an integer"));
        count = a[2]->integer();
    }
    if (v.is_string() && a[0]->is_string() && a[1]->is_string()) {
        std::string_view s = v.str(), old_text = a[0]->str(), new_text = a[1]->str();
        // With nothing to replace, the value itself is returned and no text is built. An empty
        // `old` must not take this exit on the search alone, since in Python it matches around
        // every character: replacing "" by "-" in "ab" gives "-a-b-".
        if (count == 0 || (!old_text.empty() && s.find(old_text) == std::string_view::npos))
            return v;
        // The size of the result is worked out first, so that the renderer can refuse it before
        // py_replace allocates it. A short text can grow a lot when `new` is long.
        QLM_TRY(r.made(replaced_size(s, old_text, new_text, count)));
        return Value(py_replace(s, old_text, new_text, count));
    }
    // At least one of the three is not a text here, so all are converted: 100|replace(0, 1) works
    // on "100" and gives "111".
    std::string s = soft_str(v), old_text = soft_str(*a[0]), new_text = soft_str(*a[1]);
    QLM_TRY(r.made(replaced_size(s, old_text, new_text, count)));
    return Value(py_replace(s, old_text, new_text, count));
}

Result<Value> f_items(Renderer&, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "do_items"));
    // An undefined value gives no pairs, so a template can loop over the items of a variable that
    // was not passed. Other values that are not mappings are an error.
    if (v.is_undefined())
        return make_list({});
    if (!v.is_dict() || v.dict().is_namespace)
        return fail(type_error("Can only get item pairs from a mapping."));
    std::vector<Value> out;
    for (auto const& [k, x] : v.dict().items)
        out.push_back(make_list({k, x}, true));
    return make_list(std::move(out));
}

Result<Value> f_string(Renderer&, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "soft_str"));
    if (v.is_string())
        return v;
    return Value(soft_str(v));
}

Result<Value> f_list(Renderer& r, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "do_list"));
    // iterate hands over a vector of its own, so the result is a new list even when `v` is already
    // one.
    return make_list(QLM_TRY(r.iterate(v)));
}

Result<Value> f_first(Renderer& r, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "do_first"));
    std::vector<Value> copy;
    auto items = QLM_TRY(r.items_of(v, copy));
    if (items.empty())
        return Value::undefined("No first item, sequence was empty.");
    return items.front();
}

Result<Value> f_last(Renderer& r, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "do_last"));
    if (v.is_dict())
        return fail(type_error("'dict' object is not reversible"));
    std::vector<Value> copy;
    auto items = QLM_TRY(r.items_of(v, copy));
    if (items.empty())
        return Value::undefined("No last item, sequence was empty.");
    return items.back();
}

Result<Value> f_reverse(Renderer& r, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "do_reverse"));
    // A text is reversed by characters, which keeps the bytes of a multi-byte character in order,
    // and stays a text. Anything else that can be iterated becomes a new list.
    if (v.is_string()) {
        auto chars = characters(v.str());
        std::string out;
        for (auto it = chars.rbegin(); it != chars.rend(); ++it)
            out += *it;
        return Value(std::move(out));
    }
    auto items = QLM_TRY(r.iterate(v));
    std::reverse(items.begin(), items.end());
    return make_list(std::move(items));
}

// The test's arguments are made once for all the items: tests only read them.
Result<bool> run_test(Renderer& r, std::optional<Value> const& name, Value const& item, Arguments& rest)
{
    // Without a test name the item's own truth decides, so a bare select keeps the truthy items
    // and a bare reject the others.
    if (!name)
        return truthy(item);
    if (!name->is_string())
        return fail(type_error("test name must be a text"));
    return r.apply_test(name->str(), item, rest);
}

// Shared body of select, reject, selectattr and rejectattr. `keep_when` is the test result that
// keeps an item, and `by_attribute` makes the first positional argument a path whose value is
// tested in place of the item.
Result<Value> select_like(Renderer& r, Value const& v, Arguments& args, bool keep_when, bool by_attribute)
{
    std::vector<Value> copy;
    auto items = QLM_TRY(r.items_of(v, copy));
    // `at` walks the positional arguments: the attribute if there is one, then the test name, and
    // what remains goes to the test. For selectattr("role", "equalto", "user") the path is "role",
    // the test "equalto" and `rest` holds "user".
    std::size_t at = 0;
    std::optional<Value> attribute;
    if (by_attribute) {
        if (args.positional.empty())
            return fail(type_error("Missing parameter for attribute name"));
        attribute = args.positional[at++];
    }
    std::optional<Value> test;
    if (at < args.positional.size())
        test = args.positional[at++];
    Arguments rest;
    rest.positional = std::vector<Value>(args.positional.begin() + std::ptrdiff_t(at), args.positional.end());
    auto const keys = attribute ? path_keys(*attribute) : std::vector<Value>();
    std::vector<Value> out;
    for (auto const& item : items) {
        // Reported for every item, so that the renderer can end a long selection with an error.
        QLM_TRY(r.step());
        Value subject = attribute ? QLM_TRY(get_path(r, item, keys)) : item;
        // The test sees `subject`, but the item itself is kept: selectattr on messages gives whole
        // messages, not their roles.
        if (QLM_TRY(run_test(r, test, subject, rest)) == keep_when)
            out.push_back(item);
    }
    return make_list(std::move(out));
}

Result<Value> f_select(Renderer& r, Value const& v, Arguments& args)
{
    return select_like(r, v, args, true, false);
}
Result<Value> f_reject(Renderer& r, Value const& v, Arguments& args)
{
    return select_like(r, v, args, false, false);
}
Result<Value> f_selectattr(Renderer& r, Value const& v, Arguments& args)
{
    return select_like(r, v, args, true, true);
}
Result<Value> f_rejectattr(Renderer& r, Value const& v, Arguments& args)
{
    return select_like(r, v, args, false, true);
}

// Has two forms. With `attribute` it collects the value at that path from each item; otherwise the
// first positional argument names a filter that is applied to each item with the remaining
// arguments. If both are given, `attribute` wins.
Result<Value> f_map(Renderer& r, Value const& v, Arguments& args)
{
    std::vector<Value> copy;
    auto items = QLM_TRY(r.items_of(v, copy));
    std::optional<Value> attribute, fallback;
    for (auto const& [k, x] : args.named) {
        if (k == "attribute")
            attribute = x;
        else if (k == "default")
            fallback = x;
    }
    std::vector<Value> out;
    if (attribute || args.positional.empty()) {
        if (!attribute)
            return fail(type_error("map requires a filter argument"));
        auto const keys = path_keys(*attribute);
        for (auto const& item : items) {
            auto x = QLM_TRY(get_path(r, item, keys));
            // The default replaces only undefined results; a member that exists and holds none is
            // kept as none.
            out.push_back(x.is_undefined() && fallback ? *fallback : x);
        }
        return make_list(std::move(out));
    }
    if (!args.positional[0].is_string())
        return fail(type_error("map requires a filter name"));
    std::string name(args.positional[0].str());
    for (auto const& item : items) {
        QLM_TRY(r.step());
        // Built anew for each item because filters receive their arguments by mutable reference:
        // nothing one call does to them can reach the next. The filter's name is left out of the
        // copy.
        Arguments a;
        a.positional.assign(args.positional.begin() + 1, args.positional.end());
        a.named = args.named;
        out.push_back(QLM_TRY(r.apply_filter(name, item, a)));
    }
    return make_list(std::move(out));
}

// Python's int() of a text: optional sign, digits with single underscores, white space around.
std::optional<std::int64_t> parse_int(std::string_view s, int base)
{
    std::string t = py_strip(s, std::nullopt, true, true);
    std::string digits;
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
        negative = t[i++] == '-';
    // from_chars knows no "0x" prefix, so it is skipped here: "0x1f" with base 16 is read as "1f"
    // and gives 31. At least one character must follow the 0 for the check to look at it.
    if (base == 16 && t.size() > i + 1 && t[i] == '0' && (t[i + 1] | 0x20) == 'x')
        i += 2;
    for (; i < t.size(); ++i) {
        // An underscore is dropped only between a digit and something other than an underscore. A
        // leading, doubled or trailing one stays in `digits`, where from_chars stops at it and the
        // text is rejected: "1_000" gives 1000, "1__0" gives nothing.
        if (t[i] == '_' && !digits.empty() && i + 1 < t.size() && t[i + 1] != '_')
            continue;
        digits += t[i];
    }
    if (digits.empty())
        return std::nullopt;
    std::int64_t value;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // Parsing must use up all the digits. This also turns away "3.7", which f_int then tries as a
    // float, and numbers that do not fit in 64 bits.
    if (ec != std::errc() || p != digits.data() + digits.size())
        return std::nullopt;
    return negative ? -value : value;
}

std::optional<double> parse_float(std::string_view s)
{
    std::string t = py_strip(s, std::nullopt, true, true);
    std::string lower = text::to_lower(t);
    std::string_view body = lower;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // The special names are compared in lower case and without their sign, so "-Infinity" gives
    // negative infinity.
    if (body == "inf" || body == "infinity")
        return negative ? -INFINITY : INFINITY;
    if (body == "nan")
        return NAN;
    std::string clean;
    for (char c : t)
        if (c != '_')
            clean += c;
    double value;
    // from_chars accepts a leading minus but not a plus, so a plus is stepped over.
    auto start = clean.data() + (clean.size() && clean[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(start, clean.data() + clean.size(), value);
    // Text left after the number, as in "3px", makes the whole text invalid.
    if (ec != std::errc() || p != clean.data() + clean.size() || clean.empty())
        return std::nullopt;
    return value;
}

// Does not fail on a value it cannot convert but gives the default, 0 unless one is passed.
Result<Value> f_int(Renderer&, Value const& v, Arguments& args)
{
    auto a = QLM_TRY(bind(args, {"default", "base"}, "do_int"));
    Value fallback = first_or(a[0], Value(0));
    int base = a[1] && a[1]->is_int() ? int(a[1]->integer()) : 10;
    if (v.is_string()) {
        if (auto i = parse_int(v.str(), base))
            return Value(*i);
        // Second try for texts that are no plain integer: "3.7" gives 3 and "1e3" gives 1000. The
        // bound lies just under 2^63, about 9.22e18, because converting a double outside the range
        // of int64 is undefined behaviour; infinities and NaN are kept out for the same reason.
        if (auto d = parse_float(v.str()); d && std::isfinite(*d) && std::fabs(*d) < 9.2e18)
            return Value(std::int64_t(std::trunc(*d)));
        return fallback;
    }
    if (v.is_int() || v.is_bool())
        return Value(v.integer());
    // Rounds toward zero, so -2.7 gives -2.
    if (v.is_float() && std::isfinite(v.number()) && std::fabs(v.number()) < 9.2e18)
        return Value(std::int64_t(std::trunc(v.number())));
    return fallback;
}

Result<Value> f_float(Renderer&, Value const& v, Arguments& args)
{
    auto a = QLM_TRY(bind(args, {"default"}, "do_float"));
    Value fallback = first_or(a[0], Value(0.0));
    if (v.is_number())
        return Value(v.number());
    if (v.is_string())
        if (auto d = parse_float(v.str()))
            return Value(*d);
    return fallback;
}

Result<Value> f_abs(Renderer&, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "abs"));
    if (v.is_float())
        return Value(std::fabs(v.number()));
    if (v.is_int() || v.is_bool()) {
        // The smallest 64-bit integer has no positive counterpart, and negating it would overflow.
        if (v.integer() == INT64_MIN)
            return fail(type_error("integer overflow"));
        return Value(v.integer() < 0 ? -v.integer() : v.integer());
    }
    return fail(type_error(fmt::format("bad operand type for abs(): '{}'", type_name(v))));
}

Result<Value> f_round(Renderer&, Value const& v, Arguments& args)
{
    auto a = QLM_TRY(bind(args, {"precision", "method"}, "do_round"));
    std::int64_t precision = a[0] && (a[0]->is_int() || a[0]->is_bool()) ? a[0]->integer() : 0;
    std::string method = a[1] ? soft_str(*a[1]) : "common";
    if (method != "common" && method != "ceil" && method != "floor")
        return fail(type_error("method must be 'common', 'ceil' or 'floor'"));
    if (!v.is_number())
        return fail(type_error(fmt::format("type {} doesn't define __round__ method", type_name(v))));
    if (method == "common" && !v.is_float())
        return Value(v.integer());
    // All three methods shift the digits to be kept in front of the point, round there and shift
    // back. With precision 2, ceil takes 2.341 to 234.1, then 235, then 2.35.
    double scale = std::pow(10.0, double(precision));
    double x = v.number();
    if (method == "ceil")
        return Value(std::ceil(x * scale) / scale);
    if (method == "floor")
        return Value(std::floor(x * scale) / scale);
    // Python rounds half to even.
    double scaled = x * scale;
    // nearbyint follows the current rounding mode, which is half to even unless the program
    // changes it: 2.5 gives 2 and 3.5 gives 4.
    double r = std::nearbyint(scaled);
    return Value(r / scale);
}

Result<Value> f_sum(Renderer& r, Value const& v, Arguments& args)
{
    auto a = QLM_TRY(bind(args, {"attribute", "start"}, "do_sum"));
    // The start value is also the result for an empty sequence. Terms are added to it from left to
    // right with the template's own + operator, so a term that does not fit ends the filter with
    // that operator's error.
    Value total = first_or(a[1], Value(0));
    bool const by_attribute = a[0] && !a[0]->is_none();
    auto const keys = by_attribute ? path_keys(*a[0]) : std::vector<Value>();
    for (auto const& item : QLM_TRY(r.iterate(v))) {
        Value term = item;
        if (by_attribute)
            term = QLM_TRY(get_path(r, item, keys));
        total = QLM_TRY(binary_op(Operator::Add, total, term));
    }
    return total;
}

// The key by which sorted and f_unique compare. Texts are folded to lower case unless case
// matters; other values compare as they are. It is used only for comparing, and the output keeps
// the original items.
Value sort_key(Value const& v, bool case_sensitive)
{
    if (!case_sensitive && v.is_string())
        return Value(text::to_lower(v.str()));
    return v;
}

// Stable sort behind sort, dictsort, min and max. Each key is worked out once, before sorting, so
// that the comparisons run no attribute lookups. Takes `items` by value and moves them into the
// result.
Result<std::vector<Value>> sorted(Renderer& r, std::vector<Value> items, bool case_sensitive,
    std::optional<Value> const& attribute, bool reverse)
{
    std::vector<std::pair<Value, Value>> keyed;
    bool const by_attribute = attribute && !attribute->is_none();
    auto const keys = by_attribute ? path_keys(*attribute) : std::vector<Value>();
    for (auto& item : items) {
        // `k` has to be a copy, since the item is moved into the pair on the next line.
        Value k = by_attribute ? QLM_TRY(get_path(r, item, keys)) : item;
        keyed.emplace_back(sort_key(k, case_sensitive), std::move(item));
    }
    // The comparison cannot return an error through stable_sort. The first one is kept here, later
    // comparisons answer false at once, and the half-sorted order is thrown away after the sort.
    std::optional<Error> problem;
    std::stable_sort(keyed.begin(), keyed.end(), [&](auto const& x, auto const& y) {
        if (problem)
            return false;
        // Reversing swaps the operands rather than negating the result. Equal items therefore keep
        // their original order in both directions, and the comparison stays a strict ordering, as
        // stable_sort requires.
        auto less
            = reverse ? compare(Operator::Lt, y.first, x.first) : compare(Operator::Lt, x.first, y.first);
        if (!less) {
            problem = less.error();
            return false;
        }
        return *less;
    });
    if (problem)
        return fail(*problem);
    // Two values per item are reported, its key and the item itself.
    QLM_TRY(r.made(keyed.size() * sizeof(Value) * 2));
    std::vector<Value> out;
    for (auto& [k, item] : keyed)
        out.push_back(std::move(item));
    return out;
}

Result<Value> f_sort(Renderer& r, Value const& v, Arguments& args)
{
    auto a = QLM_TRY(bind(args, {"reverse", "case_sensitive", "attribute"}, "do_sort"));
    auto items = QLM_TRY(r.iterate(v));
    // The order of the template's arguments (reverse, case_sensitive, attribute) differs from that
    // of sorted, so the indices are crossed on purpose.
    return make_list(
        QLM_TRY(sorted(r, std::move(items), a[1] && truthy(*a[1]), a[2], a[0] && truthy(*a[0]))));
}

// Keeps the first item of each group with equal keys, in input order: ['b', 'B', 'a'] gives ['b',
// 'a'] unless case_sensitive is set.
Result<Value> f_unique(Renderer& r, Value const& v, Arguments& args)
{
    auto a = QLM_TRY(bind(args, {"case_sensitive", "attribute"}, "do_unique"));
    bool case_sensitive = a[0] && truthy(*a[0]);
    std::vector<Value> seen, out;
    bool const by_attribute = a[1] && !a[1]->is_none();
    auto const keys = by_attribute ? path_keys(*a[1]) : std::vector<Value>();
    std::vector<Value> copy;
    for (auto const& item : QLM_TRY(r.items_of(v, copy))) {
        QLM_TRY(r.step());
        Value k = sort_key(by_attribute ? QLM_TRY(get_path(r, item, keys)) : item, case_sensitive);
        // A linear search with the template's equality, so keys need neither a hash nor an order.
        // The work grows with the square of the number of distinct keys, and the step above lets
        // the renderer stop it.
        if (std::none_of(seen.begin(), seen.end(), [&](Value const& s) { return equals(s, k); })) {
            seen.push_back(k);
            out.push_back(item);
        }
    }
    return make_list(std::move(out));
}

Result<Value> min_max(Renderer& r, Value const& v, Arguments& args, bool want_max)
{
    auto a = QLM_TRY(bind(args, {"case_sensitive", "attribute"}, want_max ? "do_max" : "do_min"));
    auto all = QLM_TRY(r.iterate(v));
    // The sequence is sorted in ascending order and the wanted end is taken. Items must therefore
    // be comparable with each other, or the error from sorted is passed on.
    auto items = QLM_TRY(sorted(r, std::move(all), a[0] && truthy(*a[0]), a[1], false));
    if (items.empty())
        return Value::undefined(fmt::format("No aggregated item, sequence was empty."));
    return want_max ? items.back() : items.front();
}

Result<Value> f_min(Renderer& r, Value const& v, Arguments& args)
{
    return min_max(r, v, args, false);
}
Result<Value> f_max(Renderer& r, Value const& v, Arguments& args)
{
    return min_max(r, v, args, true);
}

Result<Value> f_dictsort(Renderer& r, Value const& v, Arguments& args)
{
    auto a = QLM_TRY(bind(args, {"case_sensitive", "by", "reverse"}, "do_dictsort"));
    if (!v.is_dict() || v.dict().is_namespace)
        return fail(type_error("dictsort expects a mapping"));
    bool by_value = a[1] && soft_str(*a[1]) == "value";
    std::vector<Value> pairs;
    // Each entry becomes a pair of key and value, so sorted can pick its key with the integer path
    // 0 or 1. The result is a list of these pairs, and the mapping is left as it was.
    for (auto const& [k, x] : v.dict().items)
        pairs.push_back(make_list({k, x}, true));
    return make_list(QLM_TRY(
        sorted(r, std::move(pairs), a[0] && truthy(*a[0]), Value(by_value ? 1 : 0), a[2] && truthy(*a[2]))));
}

Result<Value> f_batch(Renderer& r, Value const& v, Arguments& args)
{
    auto a = QLM_TRY(bind(args, {"linecount", "fill_with"}, "do_batch"));
    // Must be at least 1: a row never reaches size 0, and a negative number would turn into a huge
    // size in the cast below.
    if (!a[0] || !a[0]->is_int() || a[0]->integer() <= 0)
        return fail(type_error("batch needs a positive line count"));
    auto n = std::size_t(a[0]->integer());
    auto items = QLM_TRY(r.iterate(v));
    std::vector<Value> out, row;
    for (auto& item : items) {
        row.push_back(std::move(item));
        if (row.size() == n) {
            out.push_back(make_list(std::move(row)));
            // Brings the moved-from vector back to a known empty state before it is filled again.
            row.clear();
        }
    }
    // Only the last row can be short. Five items in rows of 3 give [1, 2, 3] and [4, 5], or [4, 5,
    // x] when fill_with is x; without a remainder no row is added.
    if (!row.empty()) {
        if (a[1] && !a[1]->is_none())
            while (row.size() < n)
                row.push_back(*a[1]);
        out.push_back(make_list(std::move(row)));
    }
    return make_list(std::move(out));
}

Result<Value> f_indent(Renderer& r, Value const& v, Arguments& args)
{
    auto a = QLM_TRY(bind(args, {"width", "first", "blank"}, "do_indent"));
    std::string indention;
    // A text given as the width is the indentation itself, for example a tab or "> ".
    if (a[0] && a[0]->is_string())
        indention = a[0]->str();
    else {
        std::int64_t width = a[0] && (a[0]->is_int() || a[0]->is_bool()) ? a[0]->integer() : 4;
        // Refused before the spaces are allocated. A negative width counts as 0.
        if (width > 1024)
            return fail(MADE_TOO_MUCH, ErrorKind::InvalidInput);
        indention.assign(std::size_t(std::max<std::int64_t>(0, width)), ' ');
    }
    // The added newline keeps a final line break of the input: "a\n" becomes "a\n\n", splits into
    // "a" and an empty line, and joins back to "a\n". It also means that an empty text still has
    // one line.
    std::string s = soft_str(v) + "\n";
    auto lines = py_splitlines(s, false);
    // An upper bound for the result: the text plus a newline and an indentation for each line, and
    // one more for the first line when `first` is set.
    QLM_TRY(r.made(s.size() + (lines.size() + 1) * (indention.size() + 1)));
    std::string out;
    // With `blank` empty lines are indented too. For "a\n\nb" and width 2 the middle line becomes
    // two spaces; otherwise it stays empty and only b is moved in.
    if (a[2] && truthy(*a[2])) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            out += (i ? "\n" + indention : "") + lines[i];
    } else {
        out = lines.empty() ? "" : lines[0];
        for (std::size_t i = 1; i < lines.size(); ++i)
            out += "\n" + (lines[i].empty() ? "" : indention + lines[i]);
    }
    // Both branches leave the first line without indentation, so it is added here on request.
    if (a[1] && truthy(*a[1]))
        out = indention + out;
    return Value(std::move(out));
}

Result<Value> f_center(Renderer&, Value const& v, Arguments& args)
{
    auto a = QLM_TRY(bind(args, {"width"}, "do_center"));
    std::int64_t width = a[0] && a[0]->is_int() ? a[0]->integer() : 80;
    std::string s = soft_str(v);
    // Measured in characters, so that multi-byte text is padded to the visible count and not to
    // its bytes.
    auto n = std::int64_t(character_count(s));
    if (width > 1 << 20)
        return fail(MADE_TOO_MUCH, ErrorKind::InvalidInput);
    if (width <= n)
        return Value(s);
    std::int64_t pad = width - n;
    // Python's rule for odd padding: the extra space goes to the left only when the width is odd
    // as well. Two characters in width 5 get 2 left and 1 right; one character in width 4 gets 1
    // left and 2 right.
    std::int64_t left = pad / 2 + (pad & width & 1);
    return Value(std::string(std::size_t(left), ' ') + s + std::string(std::size_t(pad - left), ' '));
}

Result<Value> f_wordcount(Renderer&, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "do_wordcount"));
    std::int64_t count = 0;
    bool in_word = false;
    // Named, so that the text outlives the loop over its characters.
    std::string const s = soft_str(v);
    for (char32_t c : text::scalars(s)) {
        bool word = text::is_alphanumeric(c) || c == '_';
        // Counts the beginnings of runs of letters, digits and underscores. An apostrophe ends a
        // run, so "don't stop" counts 3.
        if (word && !in_word)
            ++count;
        in_word = word;
    }
    return Value(count);
}

Result<Value> f_escape(Renderer&, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "escape"));
    // Quotes are given their numeric forms explicitly, the ones Jinja's own escaping writes.
    return Value(encoding::escape_markup(soft_str(v), {{'"', "&#34;"}, {'\'', "&#39;"}}));
}

// Only converts to text; no mark is attached to the result, and f_escape looks for none.
Result<Value> f_safe(Renderer&, Value const& v, Arguments& args)
{
    QLM_TRY(no_arguments(args, "do_mark_safe"));
    return Value(soft_str(v));
}

Result<Value> f_attr(Renderer& r, Value const& v, Arguments& args)
{
    auto a = QLM_TRY(bind(args, {"name"}, "do_attr"));
    if (!a[0] || !a[0]->is_string())
        return fail(type_error("attr needs a name"));
    // The name is passed on whole. Unlike the attribute arguments of map or sort it is not split
    // at dots.
    return r.attribute(v, a[0]->str());
}

// FIXME: Jinja filters that no chat template calls; they are known by name so that parsing agrees.
Result<Value> f_unsupported(Renderer&, Value const&, Arguments&)
{
    // Fails only when the filter is applied, so a template that names one in a branch that is not
    // rendered still works.
    return fail("this filter is not supported in chat templates", ErrorKind::Unsupported);
}

// Maps every known filter name to its function, with aliases such as d and default sharing one.
// The keys are views of string literals, so they stay valid. `tojson` is unsupported in this
// table; env() registers its own filter under that name.
std::unordered_map<std::string_view, FilterFn> const& filter_table()
{
    // Built on the first call and never changed afterwards; C++ makes this initialisation happen
    // once even when several threads arrive together.
    static std::unordered_map<std::string_view, FilterFn> const TABLE = {
        {"abs", f_abs},
        {"attr", f_attr},
        {"batch", f_batch},
        {"capitalize", f_capitalize},
        {"center", f_center},
        {"count", f_length},
        {"d", f_default},
        {"default", f_default},
        {"dictsort", f_dictsort},
        {"e", f_escape},
        {"escape", f_escape},
        {"filesizeformat", f_unsupported},
        {"first", f_first},
        {"float", f_float},
        {"forceescape", f_escape},
        {"format", f_unsupported},
        {"groupby", f_unsupported},
        {"indent", f_indent},
        {"int", f_int},
        {"items", f_items},
        {"join", f_join},
        {"last", f_last},
        {"length", f_length},
        {"list", f_list},
        {"lower", f_lower},
        {"map", f_map},
        {"max", f_max},
        {"min", f_min},
        {"pprint", f_unsupported},
        {"random", f_unsupported},
        {"reject", f_reject},
        {"rejectattr", f_rejectattr},
        {"replace", f_replace},
        {"reverse", f_reverse},
        {"round", f_round},
        {"safe", f_safe},
        {"select", f_select},
        {"selectattr", f_selectattr},
        {"slice", f_unsupported},
        {"sort", f_sort},
        {"string", f_string},
        {"striptags", f_unsupported},
        {"sum", f_sum},
        {"title", f_title},
        {"tojson", f_unsupported},
        {"trim", f_trim},
        {"truncate", f_unsupported},
        {"unique", f_unique},
        {"upper", f_upper},
        {"urlencode", f_unsupported},
        {"urlize", f_unsupported},
        {"wordcount", f_wordcount},
        {"wordwrap", f_unsupported},
        {"xmlattr", f_unsupported},
    };
    return TABLE;
}

} // namespace

// The way into this table from outside the unnamed namespace. The table lives until the program
// ends, so a pointer to one of its entries can be kept.
FilterFn const* default_filter(std::string_view name)
{
    return table_entry(filter_table(), name);
}

} // namespace qlm::gguf::jinja
