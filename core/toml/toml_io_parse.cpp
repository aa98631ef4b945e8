// The one place that calls toml++: it parses a document and hands back our own tree. Its
// exceptions end here.

#include "core/toml/toml.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <sstream>

namespace qlm::toml {

namespace {

Span span_of(::toml::source_region const& region)
{
    return Span {
        Position {region.begin.line, region.begin.column}, Position {region.end.line, region.end.column}};
}

bool before(::toml::source_position const& a, ::toml::source_position const& b)
{
    return a.line < b.line || (a.line == b.line && a.column < b.column);
}

template <typename Node>
std::string date_time_text(Node const& node)
{
    std::ostringstream text;
    text << node;
    return text.str();
}

Value convert(::toml::node const& node);

// Works together with convert, which calls back here for each nested table. Only pointers are
// sorted, so no key or node of toml++ is copied before its turn to be converted.
Value convert_table(::toml::table const& table)
{
    // toml++ keeps a table's keys sorted; readers want them in the order the file has them.
    std::vector<std::pair<::toml::key const*, ::toml::node const*>> ordered;
    ordered.reserve(table.size());
    for (auto const& [key, node] : table)
        ordered.emplace_back(&key, &node);
    // For `b = 1` above `a = 2`, toml++ yields a, b and the sort by key position gives b, a. Keys
    // at equal positions stay in the order toml++ gave them.
    std::stable_sort(ordered.begin(), ordered.end(), [](auto const& a, auto const& b) {
        return before(a.first->source().begin, b.first->source().begin);
    });

    Value out = Value::table();
    for (auto const& [key, node] : ordered)
        out.insert(std::string(key->str()), convert(*node), span_of(key->source()));
    return out;
}

Value convert(::toml::node const& node)
{
    Value out;
    switch (node.type()) {
    case ::toml::node_type::table: out = convert_table(*node.as_table()); break;
    case ::toml::node_type::array: {
        out = Value::array();
        for (auto const& element : *node.as_array())
            out.push(convert(element));
        break;
    }
    case ::toml::node_type::string: out = Value::string(std::string(node.as_string()->get())); break;
    case ::toml::node_type::integer: out = Value::integer(node.as_integer()->get()); break;
    case ::toml::node_type::floating_point: out = Value::floating(node.as_floating_point()->get()); break;
    case ::toml::node_type::boolean: out = Value::boolean(node.as_boolean()->get()); break;
    case ::toml::node_type::date: out = Value::date_time(date_time_text(*node.as_date())); break;
    case ::toml::node_type::time: out = Value::date_time(date_time_text(*node.as_time())); break;
    case ::toml::node_type::date_time: out = Value::date_time(date_time_text(*node.as_date_time())); break;
    // Leaves the default value, an empty table.
    case ::toml::node_type::none: break;
    }
    // Must follow the switch: each case assigns a whole new value, which would wipe a span set
    // earlier.
    out.set_span(span_of(node.source()));
    return out;
}

} // namespace

Result<Value> parse(std::string_view text)
{
    // The toml++ tree lives only inside this block; what is returned is a separate tree that owns
    // its texts. The parse_error handler has to come first, since that type derives from
    // std::exception and the general handler would otherwise take it and lose the position.
    try {
        auto table = ::toml::parse(text);
        Value root = convert_table(table);
        // The root has no place of its own: it is the whole file.
        root.set_span({});
        return root;
    } catch (::toml::parse_error const& error) {
        auto region = span_of(error.source());
        std::string message(error.description());
        if (!region.known())
            return fail(std::move(message), ErrorKind::Parse);
        // With no width given, render_at runs the carets from the column to the end of the line:
        // column 5 of a line of 7 characters gets 3.
        region.end = region.begin;
        return fail(render_at(text, region, message), ErrorKind::Parse);
    } catch (std::exception const& error) {
        return failf(ErrorKind::Parse, "reading TOML: {}", error.what());
    }
}

} // namespace qlm::toml
