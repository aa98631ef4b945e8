#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// The JSON value: null, true/false, numbers kept as unsigned 64-bit, signed 64-bit or 64-bit float,
// texts, arrays and objects. An object keeps each key once, its members in ascending byte order of
// the keys. Values are 16 bytes; short texts and keys live inline, everything else in one block
// each. Destroying, copying, comparing and writing never recurse, so any depth is safe.
namespace qlm::json {

class Value;
class Array;
class Object;
struct Member;

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

namespace detail {

struct Tree;

// A text too long to sit inline: its size, then its bytes.
struct HeapText {
    std::size_t size;
    char* data() { return reinterpret_cast<char*>(this + 1); }
    char const* data() const { return reinterpret_cast<char const*>(this + 1); }
    static HeapText* make(std::string_view text);
    static void release(HeapText* text) noexcept;
};

// Values and keys are built as two 64-bit words stored at once, so that the 16-byte copy of a move
// soon after reads what was just stored whole. The tag bytes sit at the end of the second word.
static_assert(std::endian::native == std::endian::little);

inline std::uint64_t load_word(char const* at) noexcept
{
    std::uint64_t word;
    __builtin_memcpy(&word, at, 8);
    return word;
}

// One 16-byte store: a 16-byte copy that reads it soon after is then served from the store.
inline void store_words(char* at, std::uint64_t low, std::uint64_t high) noexcept
{
    using Pair [[gnu::vector_size(16)]] = std::uint64_t;
    Pair pair = {low, high};
    __builtin_memcpy(at, &pair, 16);
}

// Up to 15 bytes as two words, zero after the text, without reading a byte outside it.
inline void short_text_words(char const* text, std::size_t size, std::uint64_t& low, std::uint64_t& high) noexcept
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(text[i])); };
    high = 0;
    if (size >= 8) {
        low = load_word(text);
        if (size > 8)
            high = load_word(text + size - 8) >> ((16 - size) * 8);
    } else if (size >= 4) {
        std::uint32_t first, last;
        __builtin_memcpy(&first, text, 4);
        __builtin_memcpy(&last, text + size - 4, 4);
        low = first | (static_cast<std::uint64_t>(last) << ((size - 4) * 8));
    } else if (size > 0) {
        low = byte(0) | (byte(size / 2) << (size / 2 * 8)) | (byte(size - 1) << ((size - 1) * 8));
    } else {
        low = 0;
    }
}

template <typename Item>
struct Block {
    std::size_t size;
    std::size_t capacity;
    Item* items() { return reinterpret_cast<Item*>(this + 1); }
    Item const* items() const { return reinterpret_cast<Item const*>(this + 1); }
};

} // namespace detail

// An object key: up to 15 bytes inline, longer keys in a heap block.
class Key {
public:
    Key() noexcept { clear_inline(); }
    Key(std::string_view text)
    {
        if (text.size() > INLINE_CAPACITY) {
            make_heap(text);
            return;
        }
        std::uint64_t low, high;
        detail::short_text_words(text.data(), text.size(), low, high);
        detail::store_words(m_bytes, low, high | (static_cast<std::uint64_t>(INLINE_CAPACITY - text.size()) << 56));
    }
    Key(char const* text)
        : Key(std::string_view(text))
    {
    }
    Key(std::string const& text)
        : Key(std::string_view(text))
    {
    }
    Key(Key const& other)
        : Key(other.view())
    {
    }
    Key(Key&& other) noexcept
    {
        copy_bytes(other);
        other.clear_inline();
    }
    Key& operator=(Key const& other);
    Key& operator=(Key&& other) noexcept
    {
        if (this != &other) {
            release();
            copy_bytes(other);
            other.clear_inline();
        }
        return *this;
    }
    ~Key() { release(); }

    std::string_view view() const noexcept
    {
        if (m_tag == HEAP_TAG) {
            auto* heap = heap_text();
            return {heap->data(), heap->size};
        }
        return {m_bytes, INLINE_CAPACITY - m_tag};
    }
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }
    std::size_t size() const noexcept { return view().size(); }

    friend bool operator==(Key const& a, Key const& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(Key const& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(Key const& a, char const* b) noexcept { return a.view() == std::string_view(b); }
    friend bool operator==(Key const& a, std::string const& b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(Key const& a, Key const& b) noexcept
    {
        return a.view().compare(b.view()) <=> 0;
    }

private:
    friend class Object;
    static constexpr std::size_t INLINE_CAPACITY = 15;
    static constexpr std::uint8_t HEAP_TAG = 0xFF;

    void clear_inline() noexcept
    {
        detail::store_words(m_bytes, 0, static_cast<std::uint64_t>(INLINE_CAPACITY) << 56);
    }
    void copy_bytes(Key const& other) noexcept { __builtin_memcpy(m_bytes, other.m_bytes, 16); }
    void make_heap(std::string_view text);
    detail::HeapText* heap_text() const noexcept;
    void release() noexcept
    {
        if (m_tag == HEAP_TAG)
            release_heap();
    }
    void release_heap() noexcept;
    // Whether this key sorts before the other, as operator<=> orders them.
    static bool before(Key const& a, Key const& b) noexcept
    {
        if (a.m_tag == HEAP_TAG || b.m_tag == HEAP_TAG)
            return a.view() < b.view();
        // Inline keys are zero after their bytes: read as big-endian numbers with the size as the
        // last byte, they order as their texts do (a text before any longer one it begins).
        std::uint64_t a_low = __builtin_bswap64(detail::load_word(a.m_bytes));
        std::uint64_t b_low = __builtin_bswap64(detail::load_word(b.m_bytes));
        if (a_low != b_low)
            return a_low < b_low;
        return a.sized_high() < b.sized_high();
    }
    // Whether an inline key holds the same text as this one: inline keys are zero after their
    // bytes, and a heap key, being longer, differs in its tag.
    bool same_as_inline(Key const& inline_key) const noexcept
    {
        return __builtin_memcmp(m_bytes, inline_key.m_bytes, 16) == 0;
    }
    std::uint64_t sized_high() const noexcept
    {
        std::uint64_t word = detail::load_word(m_bytes + 8) & 0x00FF'FFFF'FFFF'FFFFULL;
        return __builtin_bswap64(word | (static_cast<std::uint64_t>(INLINE_CAPACITY - m_tag) << 56));
    }

    // Inline: the bytes, zero after them, then 15 minus the size. Heap: the block's address, zero
    // bytes, then HEAP_TAG.
    alignas(8) char m_bytes[INLINE_CAPACITY];
    std::uint8_t m_tag;
};

// A JSON array: a vector of values in one heap block (none while empty).
class Array {
public:
    using iterator = Value*;
    using const_iterator = Value const*;

    Array() noexcept = default;
    Array(std::initializer_list<Value> values);
    Array(Array const& other);
    Array(Array&& other) noexcept
        : m_block(std::exchange(other.m_block, nullptr))
    {
    }
    Array& operator=(Array const& other);
    Array& operator=(Array&& other) noexcept;
    ~Array();

    std::size_t size() const noexcept { return m_block ? m_block->size : 0; }
    bool empty() const noexcept { return size() == 0; }
    std::size_t capacity() const noexcept { return m_block ? m_block->capacity : 0; }
    Value* begin() noexcept;
    Value* end() noexcept;
    Value const* begin() const noexcept;
    Value const* end() const noexcept;
    Value& operator[](std::size_t index) noexcept;
    Value const& operator[](std::size_t index) const noexcept;
    Value& back() noexcept;

    void reserve(std::size_t capacity);
    Value& push_back(Value value);
    void pop_back() noexcept;
    void clear() noexcept;

    // Takes the values in [first, last) by moving them, into a block of exactly that size.
    static Array adopt(Value* first, Value* last);

private:
    friend class Value;
    friend struct detail::Tree;
    using BlockType = detail::Block<Value>;
    BlockType* m_block = nullptr;
};

// A JSON object: members sorted by key, each key once, in one heap block (none while empty).
class Object {
public:
    using iterator = Member*;
    using const_iterator = Member const*;

    Object() noexcept = default;
    Object(std::initializer_list<Member> members);
    Object(Object const& other);
    Object(Object&& other) noexcept
        : m_block(std::exchange(other.m_block, nullptr))
    {
    }
    Object& operator=(Object const& other);
    Object& operator=(Object&& other) noexcept;
    ~Object();

    std::size_t size() const noexcept { return m_block ? m_block->size : 0; }
    bool empty() const noexcept { return size() == 0; }
    Member* begin() noexcept;
    Member* end() noexcept;
    Member const* begin() const noexcept;
    Member const* end() const noexcept;

    Value* find(std::string_view key) noexcept;
    Value const* find(std::string_view key) const noexcept;
    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
    // The value under key, inserting null when there is none.
    Value& operator[](std::string_view key);
    // Sets key to value, replacing what was there.
    Value& insert_or_assign(std::string_view key, Value value);
    bool erase(std::string_view key) noexcept;
    void clear() noexcept;
    void reserve(std::size_t capacity);

    // Takes the members in [first, last) by moving them, sorts them by key and keeps the last of
    // any key given more than once.
    static Object adopt(Member* first, Member* last);

private:
    friend class Value;
    friend struct detail::Tree;
    using BlockType = detail::Block<Member>;
    Member* lower_bound(std::string_view key) const noexcept;
    // The same for a key of at most 15 bytes, compared word by word as inline keys are.
    Member* lower_bound_inline(Key const& probe) const noexcept;
    Member& insert_at(Member* position, Key key, Value value);
    BlockType* m_block = nullptr;
};

class Value {
public:
    Value() noexcept { set_words(0, kind_word(Kind::Null)); }
    Value(std::nullptr_t) noexcept
        : Value()
    {
    }
    Value(bool value) noexcept { set_words(value ? 1 : 0, kind_word(Kind::Bool)); }
    // Integers: a value that is not negative is held unsigned, a negative one signed.
    template <typename Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool> && !std::is_same_v<Int, char>)
        Value(Int value)
    noexcept
    {
        if constexpr (std::is_signed_v<Int>) {
            if (value < 0) {
                set_words(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)), kind_word(Kind::I64));
                return;
            }
        }
        set_words(static_cast<std::uint64_t>(value), kind_word(Kind::U64));
    }
    // A float that is not finite becomes null.
    Value(double value) noexcept;
    Value(float value) noexcept
        : Value(static_cast<double>(value))
    {
    }
    Value(std::string_view text)
    {
        if (text.size() > INLINE_TEXT) {
            make_heap_string(text);
            return;
        }
        std::uint64_t low, high;
        detail::short_text_words(text.data(), text.size(), low, high);
        set_words(low, high | (static_cast<std::uint64_t>(text.size()) << 48) | kind_word(Kind::String));
    }
    Value(char const* text)
        : Value(std::string_view(text))
    {
    }
    Value(std::string const& text)
        : Value(std::string_view(text))
    {
    }
    Value(Array array) noexcept;
    Value(Object object) noexcept;

    Value(Value const& other);
    Value(Value&& other) noexcept
    {
        copy_bytes(other);
        other.set_words(0, kind_word(Kind::Null));
    }
    Value& operator=(Value const& other);
    Value& operator=(Value&& other) noexcept
    {
        if (this != &other) {
            // Take the other value first: it may live inside this one.
            Value taken(std::move(other));
            release();
            copy_bytes(taken);
            taken.set_words(0, kind_word(Kind::Null));
        }
        return *this;
    }
    ~Value() { release(); }

    Kind kind() const noexcept { return static_cast<Kind>(m_bytes[KIND_BYTE]); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    bool is_number() const noexcept
    {
        return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64;
    }
    bool is_u64() const noexcept { return kind() == Kind::U64; }
    bool is_i64() const noexcept { return kind() == Kind::I64; }
    bool is_f64() const noexcept { return kind() == Kind::F64; }
    bool is_string() const noexcept { return kind() == Kind::String; }
    bool is_array() const noexcept { return kind() == Kind::Array; }
    bool is_object() const noexcept { return kind() == Kind::Object; }

    // Plain access; the kind must match.
    bool bool_value() const noexcept { return m_bytes[0] != 0; }
    std::uint64_t u64() const noexcept { return load<std::uint64_t>(); }
    std::int64_t i64() const noexcept { return load<std::int64_t>(); }
    double f64() const noexcept { return load<double>(); }
    std::string_view string() const noexcept;
    Array& array() noexcept { return *std::launder(reinterpret_cast<Array*>(m_bytes)); }
    Array const& array() const noexcept { return *std::launder(reinterpret_cast<Array const*>(m_bytes)); }
    Object& object() noexcept { return *std::launder(reinterpret_cast<Object*>(m_bytes)); }
    Object const& object() const noexcept { return *std::launder(reinterpret_cast<Object const*>(m_bytes)); }

    // Checked access: none when the kind does not fit.
    std::optional<bool> as_bool() const noexcept;
    // A number that fits without loss: a u64 value, or an i64 value that is not negative.
    std::optional<std::uint64_t> as_u64() const noexcept;
    std::optional<std::int64_t> as_i64() const noexcept;
    // Any number, as a float.
    std::optional<double> as_f64() const noexcept;
    std::optional<std::string_view> as_string() const noexcept;
    Array const* as_array() const noexcept { return is_array() ? &array() : nullptr; }
    Object const* as_object() const noexcept { return is_object() ? &object() : nullptr; }

    // The member under key of an object; null for a missing member or a value that is no object.
    Value const& operator[](std::string_view key) const noexcept;
    Value const* find(std::string_view key) const noexcept;

    friend bool operator==(Value const& a, Value const& b) noexcept;

private:
    friend struct detail::Tree;
    static constexpr std::size_t INLINE_TEXT = 14;
    static constexpr std::size_t SIZE_BYTE = 14;
    static constexpr std::size_t KIND_BYTE = 15;

    void set_kind(Kind kind) noexcept { m_bytes[KIND_BYTE] = static_cast<char>(kind); }
    static constexpr std::uint64_t kind_word(Kind kind) noexcept
    {
        return static_cast<std::uint64_t>(kind) << ((KIND_BYTE - 8) * 8);
    }
    void set_words(std::uint64_t low, std::uint64_t high) noexcept { detail::store_words(m_bytes, low, high); }
    void make_heap_string(std::string_view text);
    template <typename T>
    void store(T value) noexcept
    {
        static_assert(sizeof(T) == 8);
        __builtin_memcpy(m_bytes, &value, 8);
    }
    template <typename T>
    T load() const noexcept
    {
        T value;
        __builtin_memcpy(&value, m_bytes, 8);
        return value;
    }
    void copy_bytes(Value const& other) noexcept { __builtin_memcpy(m_bytes, other.m_bytes, 16); }
    void release() noexcept
    {
        if (kind() >= Kind::String)
            release_slow();
    }
    void release_slow() noexcept;
    bool heap_string() const noexcept { return static_cast<std::uint8_t>(m_bytes[SIZE_BYTE]) == 0xFF; }

    // Payload in bytes 0..13 (a number, a pointer, or an inline text), the inline text's size (or
    // 0xFF for a heap text) in byte 14, the kind in byte 15.
    alignas(8) char m_bytes[16];
};

struct Member {
    Key key;
    Value value;
};

static_assert(sizeof(Key) == 16);
static_assert(sizeof(Value) == 16);
static_assert(sizeof(Member) == 32);

inline Value* Array::begin() noexcept
{
    return m_block ? m_block->items() : nullptr;
}
inline Value* Array::end() noexcept
{
    return m_block ? m_block->items() + m_block->size : nullptr;
}
inline Value const* Array::begin() const noexcept
{
    return m_block ? m_block->items() : nullptr;
}
inline Value const* Array::end() const noexcept
{
    return m_block ? m_block->items() + m_block->size : nullptr;
}
inline Value& Array::operator[](std::size_t index) noexcept
{
    return m_block->items()[index];
}
inline Value const& Array::operator[](std::size_t index) const noexcept
{
    return m_block->items()[index];
}
inline Value& Array::back() noexcept
{
    return m_block->items()[m_block->size - 1];
}

inline Member* Object::begin() noexcept
{
    return m_block ? m_block->items() : nullptr;
}
inline Member* Object::end() noexcept
{
    return m_block ? m_block->items() + m_block->size : nullptr;
}
inline Member const* Object::begin() const noexcept
{
    return m_block ? m_block->items() : nullptr;
}
inline Member const* Object::end() const noexcept
{
    return m_block ? m_block->items() + m_block->size : nullptr;
}

bool operator==(Array const& a, Array const& b) noexcept;
bool operator==(Object const& a, Object const& b) noexcept;

} // namespace qlm::json
