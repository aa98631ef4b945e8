#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json_value.hpp"

// The JSON writers, appending to a caller's buffer. Compact text has no space or line break
// anywhere; pretty text puts each member and element on a line of its own, indented by two spaces
// per level, with ": " after a key, "{}" and "[]" for empty containers and no line break after the
// last closing bracket. Both writers have the same operations so that record writers can take
// either.
namespace qlm::json {

// Appends text as a JSON string: quotes around it, a backslash before '"' and '\', \b \t \n \f \r
// for those controls and \u00xx for the other bytes below 0x20; everything else as it is.
void append_string(std::string& out, std::string_view text);
// Appends what append_string writes for text as it stands inside another JSON string, without its
// outer quotes: the same bytes as escaping that written text again, in one pass.
void append_string_in_string(std::string& out, std::string_view text);

// Appends a float as the writers do: null when it is not finite.
void append_f64(std::string& out, double value);
void append_f32(std::string& out, float value);
void append_u64(std::string& out, std::uint64_t value);
void append_i64(std::string& out, std::int64_t value);

class CompactWriter {
public:
    explicit CompactWriter(std::string& out) noexcept
        : m_out(out)
    {
    }

    void begin_object() { open('{'); }
    void key(std::string_view name)
    {
        separate();
        append_string(m_out, name);
        m_out += ':';
    }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    // Before each element of an array.
    void element() { separate(); }
    void end_array() { close(']'); }

    void null() { m_out.append("null", 4); }
    void boolean(bool value) { value ? m_out.append("true", 4) : m_out.append("false", 5); }
    void u64(std::uint64_t value) { append_u64(m_out, value); }
    void i64(std::int64_t value) { append_i64(m_out, value); }
    void f64(double value) { append_f64(m_out, value); }
    void f32(float value) { append_f32(m_out, value); }
    void string(std::string_view text) { append_string(m_out, text); }
    void value(Value const& value);

    std::string& out() noexcept { return m_out; }

    // A value that cannot be written ends the write; the first failure is kept.
    void fail(std::string message)
    {
        if (m_failure.empty())
            m_failure = std::move(message);
    }
    std::string const& failure() const noexcept { return m_failure; }

private:
    void open(char bracket)
    {
        m_out += bracket;
        m_first.push_back(1);
    }
    void close(char bracket)
    {
        m_first.pop_back();
        m_out += bracket;
    }
    void separate()
    {
        if (!m_first.empty()) {
            if (m_first.back())
                m_first.back() = 0;
            else
                m_out += ',';
        }
    }

    std::string& m_out;
    std::basic_string<std::uint8_t> m_first; // per open container: no member written yet
    std::string m_failure;
};

class PrettyWriter {
public:
    // Where the text goes: as it is, or as the inside of a JSON string the caller opens and closes
    // (a JSON text handed on as one string value, written without a text of its own in between).
    enum class Place : std::uint8_t { Plain, InString };

    explicit PrettyWriter(std::string& out, Place place = Place::Plain) noexcept
        : m_out(out)
        , m_in_string(place == Place::InString)
    {
    }

    void begin_object() { open('{'); }
    void key(std::string_view name)
    {
        separate();
        string(name);
        m_out.append(": ", 2);
    }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void element() { separate(); }
    void end_array() { close(']'); }

    void null() { m_out.append("null", 4); }
    void boolean(bool value) { value ? m_out.append("true", 4) : m_out.append("false", 5); }
    void u64(std::uint64_t value) { append_u64(m_out, value); }
    void i64(std::int64_t value) { append_i64(m_out, value); }
    void f64(double value) { append_f64(m_out, value); }
    void f32(float value) { append_f32(m_out, value); }
    void string(std::string_view text)
    {
        m_in_string ? append_string_in_string(m_out, text) : append_string(m_out, text);
    }
    void value(Value const& value);

    std::string& out() noexcept { return m_out; }

    void fail(std::string message)
    {
        if (m_failure.empty())
            m_failure = std::move(message);
    }
    std::string const& failure() const noexcept { return m_failure; }

private:
    void open(char bracket)
    {
        m_out += bracket;
        m_first.push_back(1);
    }
    void close(char bracket);
    void separate();
    void line_break() { m_in_string ? m_out.append("\\n", 2) : m_out.append(1, '\n'); }

    std::string& m_out;
    bool m_in_string;
    std::basic_string<std::uint8_t> m_first;
    std::string m_failure;
};

// A whole value as compact or pretty text, appended to out.
void write_compact(std::string& out, Value const& value);
void write_pretty(std::string& out, Value const& value);

} // namespace qlm::json
