/*
 * Turns a tree of values into TOML text by walking it recursively and appending to one string. In
 * each table the plain key lines go out before any section, because a line that follows a header
 * belongs to that header's table. One list of keys, pushed and popped around each child, supplies
 * the header names. Headers, key lines and inline tables share the same quoting of keys, which
 * falls back to the quoting of strings.
 */
#include "core/toml/toml_io_writer.hpp"

#include "core/base/text.hpp"
#include "core/json/json_writer.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qlm::toml {

namespace {

constexpr std::string_view LIST_INDENT = "    ";

bool is_bare_key(std::string_view key)
{
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
            || c == '-';
    };
    // The test for empty is needed because all_of holds for an empty range, while TOML takes an
    // empty key only in quotes. A key such as `a.b` fails on the dot and is quoted; bare, it would
    // read as two keys.
    return !key.empty() && std::all_of(key.begin(), key.end(), allowed);
}

// Tables and non-empty arrays of tables become sections; everything else is a plain key line.
bool is_section(Value const& value)
{
    if (value.is_table())
        return true;
    // An empty array written as sections would yield no header at all and its key would be lost,
    // so it stays a plain `key = []`.
    if (!value.is_array() || value.elements().empty())
        return false;
    // One element that is not a table makes the whole array a plain value, with its tables written
    // inline.
    return std::all_of(value.elements().begin(), value.elements().end(),
        [](Value const& element) { return element.is_table(); });
}

void append_float(std::string& out, double number)
{
    // The infinities and NaN are written here by TOML's own words, since JSON numbers have no form
    // for them. The sign of a NaN is dropped.
    if (std::isnan(number))
        out += "nan";
    else if (std::isinf(number))
        out += number < 0 ? "-inf" : "inf";
    else
        json::append_f64(out, number);
}

class LayoutWriter {
public:
    std::string write(Value const& root)
    {
        std::vector<std::string> path;
        table(root, path, false);
        return std::move(m_out);
    }

private:
    void table(Value const& value, std::vector<std::string>& path, bool array_element)
    {
        auto const& entries = value.entries();
        bool has_plain = std::any_of(
            entries.begin(), entries.end(), [](Entry const& entry) { return !is_section(entry.value); });
        // An array element needs its header even when empty, since the header is what creates the
        // element. A plain table gets one only if it has key lines of its own or nothing at all: a
        // `server` holding just the table `tls` is implied by `[server.tls]`. The root has an
        // empty path and gets none.
        if (array_element)
            header(path, "[[", "]]");
        else if (!path.empty() && (has_plain || entries.empty()))
            header(path, "[", "]");

        for (auto const& entry : entries) {
            if (is_section(entry.value))
                continue;
            key(entry.key);
            m_out += " = ";
            plain(entry.value, 0);
            m_out += '\n';
        }
        for (auto const& entry : entries) {
            if (!is_section(entry.value))
                continue;
            path.push_back(entry.key);
            if (entry.value.is_table()) {
                table(entry.value, path, false);
            } else {
                // Every element repeats the same path. Sections within an element follow its
                // header directly, so TOML attaches them to that element, the latest one.
                for (auto const& element : entry.value.elements())
                    table(element, path, true);
            }
            path.pop_back();
        }
    }

    void header(std::vector<std::string> const& path, std::string_view open, std::string_view close)
    {
        // A blank line parts a header from what precedes it, but the text never starts with one.
        if (!m_out.empty())
            m_out += '\n';
        m_out += open;
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (i > 0)
                m_out += '.';
            // Parts are quoted one by one, so the dots between them stay separators: the keys a
            // and `b.c` give `[a."b.c"]`.
            key(path[i]);
        }
        m_out += close;
        m_out += '\n';
    }

    void key(std::string_view name) { append_key(m_out, name); }

    void plain(Value const& value, int depth)
    {
        switch (value.kind()) {
        case Kind::String: append_string(m_out, value.text()); return;
        case Kind::Integer: m_out += std::to_string(value.integer_value()); return;
        case Kind::Float: append_float(m_out, value.float_value()); return;
        case Kind::Boolean: m_out += value.boolean_value() ? "true" : "false"; return;
        // Goes out without quotes, which would turn it into a string when read again.
        case Kind::DateTime: m_out += value.text(); return;
        case Kind::Array: array(value, depth); return;
        case Kind::Table: inline_table(value, depth); return;
        }
    }

    void array(Value const& value, int depth)
    {
        auto const& elements = value.elements();
        // Nested lists stay on one line; only a key's own list of two or more spreads out.
        if (elements.size() < 2 || depth > 0) {
            m_out += '[';
            for (std::size_t i = 0; i < elements.size(); ++i) {
                if (i > 0)
                    m_out += ", ";
                plain(elements[i], depth + 1);
            }
            m_out += ']';
            return;
        }
        m_out += "[\n";
        for (auto const& element : elements) {
            m_out += LIST_INDENT;
            plain(element, depth + 1);
            // TOML allows the comma after the last element of an array, so all lines can be alike:
            // two strings give four lines, brackets included.
            m_out += ",\n";
        }
        m_out += ']';
    }

    // Only a table inside a list of mixed values gets here.
    void inline_table(Value const& value, int depth)
    {
        if (value.entries().empty()) {
            m_out += "{}";
            return;
        }
        m_out += "{ ";
        // Inline tables, unlike arrays, take no comma after the last entry in TOML 1.0, so commas
        // go before each entry but the first.
        bool first = true;
        for (auto const& entry : value.entries()) {
            if (!first)
                m_out += ", ";
            first = false;
            key(entry.key);
            m_out += " = ";
            // The greater depth keeps a list inside the table on one line.
            plain(entry.value, depth + 1);
        }
        m_out += " }";
    }

    std::string m_out;
};

} // namespace

// An empty root gives an empty text.
std::string write_document(Value const& root)
{
    return LayoutWriter().write(root);
}

void append_key(std::string& out, std::string_view key)
{
    if (is_bare_key(key))
        out += key;
    else
        append_string(out, key);
}

void append_string(std::string& out, std::string_view text)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    // Declared outside the block because `text` may be pointed at it and is read until the loop
    // ends.
    std::string mended;
    if (!text::is_valid_utf8(text)) {
        mended = text::to_valid_utf8(text);
        text = mended;
    }
    out += '"';
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters below; as unsigned they are copied unchanged.
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\f': out += "\\f"; continue;
        case '\r': out += "\\r"; continue;
        default: break;
        }
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\u00";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
}

} // namespace qlm::toml
