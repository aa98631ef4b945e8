/*
 * Appends JSON text to a caller's string: escaped strings, numbers, and whole value trees in
 * compact or pretty form. Strings are scanned for the next byte that needs an escape, and the run
 * before it is copied in one piece. Whole trees are first measured so the buffer can be reserved
 * once, then walked with an explicit stack that drives either writer through the same calls.
 * Commas, line breaks and indents follow from m_first, one flag per open container, so begin and
 * end calls must pair up.
 */
#include "core/json/json_writer.hpp"

#include "core/json/json_number.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qlm::json {

namespace {

// The escape of each byte below 0x20, '"' and '\'; 0 for a byte written as it is.
struct EscapeTable {
    char kind[256] {};
    constexpr EscapeTable()
    {
        for (int c = 0; c < 0x20; ++c)
            kind[c] = 'u';
        kind['\b'] = 'b';
        kind['\t'] = 't';
        kind['\n'] = 'n';
        kind['\f'] = 'f';
        kind['\r'] = 'r';
        kind['"'] = '"';
        kind['\\'] = '\\';
    }
};
constexpr EscapeTable ESCAPES;

// The first byte at or after `at` that needs an escape, or end.
char const* find_escape(char const* at, char const* end)
{
#if defined(__SSE2__)
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    __m128i const control = _mm_set1_epi8(0x1F);
    while (end - at >= 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(at));
        // The unsigned maximum of a byte and 0x1F equals 0x1F just for bytes 0x00 to 0x1F. A
        // signed comparison would also stop at bytes from 0x80 up, inside UTF-8 text.
        __m128i stops
            = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                _mm_cmpeq_epi8(_mm_max_epu8(bytes, control), control));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
        // Bit n stands for byte n, so the lowest set bit is the first stop: mask 0x0090 gives at +
        // 4. Zero is tested first because __builtin_ctz is undefined for it.
        if (mask)
            return at + __builtin_ctz(mask);
        at += 16;
    }
#endif
    for (; at < end; ++at)
        if (ESCAPES.kind[static_cast<unsigned char>(*at)])
            return at;
    return end;
}

// The text as a JSON string; inside a string, as that string's text would be written again within
// another, every backslash and quote of it escaped once more.
template <bool IN_STRING>
void append_quoted(std::string& out, std::string_view text)
{
    constexpr std::string_view QUOTE = IN_STRING ? "\\\"" : "\"";
    constexpr std::string_view BACKSLASH = IN_STRING ? "\\\\" : "\\";
    out += QUOTE;
    char const* at = text.data();
    char const* end = at + text.size();
    for (;;) {
        char const* stop = find_escape(at, end);
        out.append(at, static_cast<std::size_t>(stop - at));
        if (stop == end)
            break;
        auto byte = static_cast<unsigned char>(*stop);
        char kind = ESCAPES.kind[byte];
        out += BACKSLASH;
        if (kind == 'u') {
            static constexpr char HEX[] = "0123456789abcdef";
            char escape[5] = {'u', '0', '0', HEX[byte >> 4], HEX[byte & 15]};
            out.append(escape, 5);
        } else if (IN_STRING && (kind == '"' || kind == '\\')) {
            // BACKSLASH has already put out two backslashes here; a quote or backslash needs a
            // third before itself. A quote becomes \\\" which the outer string reads as \" and the
            // inner one as a quote. A newline takes the last branch and becomes \\n instead.
            out += '\\';
            out += kind;
        } else {
            out += kind;
        }
        at = stop + 1;
    }
    out += QUOTE;
}

} // namespace

void append_string(std::string& out, std::string_view text)
{
    append_quoted<false>(out, text);
}

void append_string_in_string(std::string& out, std::string_view text)
{
    append_quoted<true>(out, text);
}

void append_f64(std::string& out, double value)
{
    if (!std::isfinite(value)) {
        out.append("null", 4);
        return;
    }
    char text[FLOAT_TEXT_CAPACITY];
    out.append(text, write_f64(text, value));
}

void append_f32(std::string& out, float value)
{
    if (!std::isfinite(value)) {
        out.append("null", 4);
        return;
    }
    char text[FLOAT_TEXT_CAPACITY];
    out.append(text, write_f32(text, value));
}

void append_u64(std::string& out, std::uint64_t value)
{
    // The longest values, such as 18446744073709551615, take 20 characters, so to_chars cannot run
    // out of room and its error code is not checked.
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void append_i64(std::string& out, std::int64_t value)
{
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void PrettyWriter::close(char bracket)
{
    // Read before the pop discards it: a flag still set means nothing was written inside, so the
    // brackets stay together. After the pop, m_first.size() is the parent's depth, which is the
    // indent the closing bracket needs. A container must be open, as back() on an empty string is
    // undefined.
    bool empty = m_first.back() != 0;
    m_first.pop_back();
    if (!empty) {
        line_break();
        m_out.append(2 * m_first.size(), ' ');
    }
    m_out += bracket;
}

void PrettyWriter::separate()
{
    if (m_first.empty())
        return;
    if (m_first.back())
        m_first.back() = 0;
    else
        m_out += ',';
    line_break();
    m_out.append(2 * m_first.size(), ' ');
}

namespace {

// Writes a value tree with a stack of open containers in place of recursion.
template <typename Writer>
void write_tree(Writer& writer, Value const& root)
{
    struct Open {
        Value const* container;
        std::size_t next;
    };
    // Holds pointers into the tree, which must therefore stay unchanged until the walk ends.
    std::vector<Open> open;
    Value const* value = &root;
    for (;;) {
        switch (value->kind()) {
        case Kind::Null: writer.null(); break;
        case Kind::Bool: writer.boolean(value->bool_value()); break;
        case Kind::U64: writer.u64(value->u64()); break;
        case Kind::I64: writer.i64(value->i64()); break;
        case Kind::F64: writer.f64(value->f64()); break;
        case Kind::String: writer.string(value->string()); break;
        case Kind::Array:
            writer.begin_array();
            open.push_back({value, 0});
            break;
        case Kind::Object:
            writer.begin_object();
            open.push_back({value, 0});
            break;
        }
        // The next value to write, closing the containers that are done.
        value = nullptr;
        // Each pass either takes the next item of the innermost container or closes that container
        // and goes on with its parent. The index moves on before the descent, so a parent resumes
        // after its child. For [[],1] the inner array is closed and the outer one yields 1 in one
        // run of this loop.
        while (!open.empty() && !value) {
            Open& top = open.back();
            if (top.container->is_array()) {
                Array const& array = top.container->array();
                if (top.next < array.size()) {
                    writer.element();
                    value = &array[top.next++];
                } else {
                    writer.end_array();
                    open.pop_back();
                }
            } else {
                Object const& object = top.container->object();
                if (top.next < object.size()) {
                    Member const& member = object.begin()[top.next++];
                    writer.key(member.key.view());
                    value = &member.value;
                } else {
                    writer.end_object();
                    open.pop_back();
                }
            }
        }
        if (!value)
            return;
    }
}

// The length of a text once written with its quotes and escapes.
std::size_t escaped_size(std::string_view text)
{
    std::size_t size = text.size() + 2;
    char const* at = text.data();
    char const* end = at + text.size();
    for (;;) {
        at = find_escape(at, end);
        if (at == end)
            return size;
        size += ESCAPES.kind[static_cast<unsigned char>(*at)] == 'u' ? 5 : 1;
        ++at;
    }
}

// How long the text of a value will be, numbers counted at their longest, so that the output can
// be sized once: growing a large buffer step by step costs more than writing it.
std::size_t estimated_size(Value const& root, bool pretty)
{
    struct Open {
        Value const* container;
        std::size_t depth;
    };
    std::vector<Open> open;
    std::size_t size = 0;
    auto add = [&](Value const& value, std::size_t depth) {
        switch (value.kind()) {
        case Kind::Null: size += 4; break;
        case Kind::Bool: size += 5; break;
        case Kind::U64:
        case Kind::I64: size += 20; break;
        case Kind::F64: size += FLOAT_TEXT_CAPACITY; break;
        case Kind::String: size += escaped_size(value.string()); break;
        case Kind::Array:
        case Kind::Object:
            // Two brackets and, in pretty text, the line break and indent before the closing one.
            // An empty container is counted a little too high.
            size += pretty ? 3 + 2 * depth : 2;
            open.push_back({&value, depth + 1});
            break;
        }
    };
    add(root, 0);
    while (!open.empty()) {
        // Copied out before the pop, since add may push and move the vector's storage. The order
        // of visits does not matter to a sum.
        Open next = open.back();
        open.pop_back();
        // A comma, plus the line break and indent in pretty text; the first item's missing comma
        // is counted too.
        std::size_t per_item = pretty ? 2 + 2 * next.depth : 1;
        if (next.container->is_array()) {
            for (auto const& element : next.container->array()) {
                size += per_item;
                add(element, next.depth);
            }
        } else {
            for (auto const& member : next.container->object()) {
                size += per_item + escaped_size(member.key.view()) + (pretty ? 2 : 1);
                add(member.value, next.depth);
            }
        }
    }
    return size;
}

} // namespace

void CompactWriter::value(Value const& value)
{
    write_tree(*this, value);
}
void PrettyWriter::value(Value const& value)
{
    write_tree(*this, value);
}

void write_compact(std::string& out, Value const& value)
{
    out.reserve(out.size() + estimated_size(value, false));
    CompactWriter writer(out);
    writer.value(value);
}

void write_pretty(std::string& out, Value const& value)
{
    out.reserve(out.size() + estimated_size(value, true));
    PrettyWriter writer(out);
    writer.value(value);
}

} // namespace qlm::json
