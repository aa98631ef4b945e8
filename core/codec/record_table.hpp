#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

// The declarative tables of the records. Each record has one table: its name, then its fields in
// declaration order, each with its JSON key, its presence rule and, where the record leaves a
// member out when writing, the condition for that. The readers and writers of JSON (and of TOML)
// are driven by these tables alone. A record is declared beside its struct:
//
//     struct SendBody {
//         std::string text;
//         std::vector<std::string> attachments;
//         std::optional<std::string> agent;
//     };
//     QLM_RECORD(SendBody,
//         field(&Self::text, "text", required),
//         field(&Self::attachments, "attachments", defaulted),
//         field(&Self::agent, "agent", defaulted));
//
// and an enumeration of names likewise:
//
//     enum class McpKind { stdio, http };
//     QLM_ENUM(McpKind, {McpKind::stdio, "stdio"}, {McpKind::http, "http"});
//
// Presence rules: `required` (the key must be given; the array form needs its element),
// `optional` (for a std::optional member: absent or null give none, but the array form still
// needs the element), `defaulted` (absent, or left off the end of the array form, gives the
// member type's empty value; on a std::optional member that is none) and `defaulted(value)`.
// Null is refused for every member that is not a std::optional.
//
// Write rules: `skip_none` (leave a std::optional member out when it holds none), `skip_empty`
// (leave a member out when it is empty) and `skip_if(predicate)`. `as_usize` makes an unsigned
// 64-bit member (or an optional or list of them) a size, named "usize" in errors.
namespace qlm::codec {

template <typename T>
struct Tag {
};

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <typename T>
struct is_std_optional : std::false_type {
};
template <typename T>
struct is_std_optional<std::optional<T>> : std::true_type {
};
template <typename T>
inline constexpr bool is_std_optional_v = is_std_optional<T>::value;

namespace dsl {

struct Required { };
struct Optional { };
template <typename V>
struct DefaultTo {
    V value;
};
struct Defaulted {
    template <typename V>
    constexpr DefaultTo<V> operator()(V value) const
    {
        return {value};
    }
};
struct SkipNone { };
struct SkipEmpty { };
template <typename Predicate>
struct SkipIf {
    Predicate predicate;
};
struct AsUsize { };

inline constexpr Required required {};
inline constexpr Optional optional {};
inline constexpr Defaulted defaulted {};
inline constexpr SkipNone skip_none {};
inline constexpr SkipEmpty skip_empty {};
inline constexpr AsUsize as_usize {};

template <typename Predicate>
constexpr SkipIf<Predicate> skip_if(Predicate predicate)
{
    return {predicate};
}

} // namespace dsl

// What an absent field is set to.
struct NoDefault { };
struct EmptyDefault { };

// When a member is left out on writing.
struct NeverSkip { };

template <typename T>
struct is_default_to : std::false_type {
};
template <typename V>
struct is_default_to<dsl::DefaultTo<V>> : std::true_type {
};
template <typename T>
struct is_skip_if : std::false_type {
};
template <typename P>
struct is_skip_if<dsl::SkipIf<P>> : std::true_type {
};

template <typename Record, typename Member, typename DefaultRule, typename SkipRule, bool Usize>
struct Field {
    using record_type = Record;
    using member_type = Member;
    static constexpr bool usize = Usize;

    Member Record::*member;
    std::string_view name;
    Presence presence;
    DefaultRule default_rule;
    SkipRule skip_rule;

    static constexpr bool has_default = !std::is_same_v<DefaultRule, NoDefault>;

    Member& of(Record& record) const { return record.*member; }
    Member const& of(Record const& record) const { return record.*member; }

    // Sets the member as an absent key leaves it.
    void settle(Record& record) const
    {
        if constexpr (is_default_to<DefaultRule>::value) {
            record.*member = Member(default_rule.value);
        } else {
            record.*member = Member {};
        }
    }

    bool skipped(Record const& record) const
    {
        if constexpr (std::is_same_v<SkipRule, dsl::SkipNone>) {
            return !(record.*member).has_value();
        } else if constexpr (std::is_same_v<SkipRule, dsl::SkipEmpty>) {
            return (record.*member).empty();
        } else if constexpr (is_skip_if<SkipRule>::value) {
            return skip_rule.predicate(record.*member);
        } else {
            return false;
        }
    }
};

namespace detail {

template <typename Want, typename... Options>
inline constexpr bool has_option = (std::is_same_v<Want, Options> || ...);

template <typename... Options>
constexpr auto default_rule_of(Options... options)
{
    if constexpr ((is_default_to<Options>::value || ...)) {
        auto pick = [](auto option) {
            if constexpr (is_default_to<decltype(option)>::value)
                return std::tuple(option);
            else
                return std::tuple<>();
        };
        return std::get<0>(std::tuple_cat(pick(options)...));
    } else if constexpr (has_option<dsl::Defaulted, Options...>) {
        return EmptyDefault {};
    } else {
        return NoDefault {};
    }
}

template <typename... Options>
constexpr auto skip_rule_of(Options... options)
{
    if constexpr (has_option<dsl::SkipNone, Options...>) {
        return dsl::SkipNone {};
    } else if constexpr (has_option<dsl::SkipEmpty, Options...>) {
        return dsl::SkipEmpty {};
    } else if constexpr ((is_skip_if<Options>::value || ...)) {
        auto pick = [](auto option) {
            if constexpr (is_skip_if<decltype(option)>::value)
                return std::tuple(option);
            else
                return std::tuple<>();
        };
        return std::get<0>(std::tuple_cat(pick(options)...));
    } else {
        return NeverSkip {};
    }
}

} // namespace detail

template <typename Record, typename Member, typename... Options>
constexpr auto field(Member Record::*member, std::string_view name, Options... options)
{
    constexpr bool is_required = detail::has_option<dsl::Required, Options...>;
    constexpr bool is_optional = detail::has_option<dsl::Optional, Options...>;
    constexpr bool is_defaulted
        = detail::has_option<dsl::Defaulted, Options...> || (is_default_to<Options>::value || ...);
    static_assert(int(is_required) + int(is_optional) + int(is_defaulted) == 1,
        "a field takes exactly one of required, optional and defaulted");
    static_assert(!is_optional || is_std_optional_v<Member>, "an optional field is a std::optional member");
    static_assert(!is_required || !is_std_optional_v<Member>,
        "a std::optional member is optional or defaulted, never required");
    auto default_rule = detail::default_rule_of(options...);
    auto skip_rule = detail::skip_rule_of(options...);
    constexpr Presence presence = is_required ? Presence::Required
        : is_optional                         ? Presence::Optional
                                              : Presence::Defaulted;
    return Field<Record, Member, decltype(default_rule), decltype(skip_rule),
        detail::has_option<dsl::AsUsize, Options...>> {member, name, presence, default_rule, skip_rule};
}

template <typename Record, typename... Fields>
struct Table {
    using record_type = Record;
    static constexpr std::size_t size = sizeof...(Fields);

    std::string_view name;
    std::tuple<Fields...> fields;
};

template <typename Record, typename... Fields>
constexpr auto make_table(std::string_view name, Fields... fields)
{
    static_assert((std::is_same_v<typename Fields::record_type, Record> && ...),
        "every field of a table belongs to its record");
    return Table<Record, Fields...> {name, {fields...}};
}

template <typename T>
concept Record = requires
{
    qlm_record_table(Tag<T> {});
};

template <Record T>
inline constexpr auto table_of = qlm_record_table(Tag<T> {});

template <Record T>
inline constexpr std::size_t field_count = decltype(table_of<T>)::size;

// The keys in declaration order, to match a key read against.
template <Record T>
inline constexpr auto field_names = []<std::size_t... I>(std::index_sequence<I...>)
{
    return std::array<std::string_view, sizeof...(I)> {std::get<I>(table_of<T>.fields).name...};
}
(std::make_index_sequence<field_count<T>> {});

// The field of a key, compared exactly, or -1.
template <Record T>
int field_index(std::string_view key) noexcept
{
    auto const& names = field_names<T>;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i].size() == key.size() && names[i] == key)
            return static_cast<int>(i);
    return -1;
}

// Enumerations of names.

template <typename E>
struct EnumEntry {
    E value;
    std::string_view name;
};

template <typename E, std::size_t N>
struct EnumTable {
    std::array<E, N> values;
    std::array<std::string_view, N> names;

    // The name of a value; the first name for a value that has none.
    std::string_view name_of(E value) const noexcept
    {
        for (std::size_t i = 0; i < N; ++i)
            if (values[i] == value)
                return names[i];
        return names[0];
    }
};

template <typename E, std::size_t N>
constexpr auto make_enum(EnumEntry<E> const (&entries)[N])
{
    EnumTable<E, N> table {};
    for (std::size_t i = 0; i < N; ++i) {
        table.values[i] = entries[i].value;
        table.names[i] = entries[i].name;
    }
    return table;
}

template <typename E>
concept Enumeration = std::is_enum_v<E> && requires
{
    qlm_enum_table(Tag<E> {});
};

template <Enumeration E>
inline constexpr auto enum_table_of = qlm_enum_table(Tag<E> {});

} // namespace qlm::codec

// Declares the table of a record; written in the record's own namespace, after its struct. The
// fields name the struct as Self. QLM_RECORD_NAMED gives the record a name other than its type's.
// The table may go unread: a record declared in a source file's anonymous namespace and never coded
// there would otherwise warn.
#define QLM_RECORD_NAMED(Type, Name, ...)                                                                    \
    [[maybe_unused]] constexpr auto qlm_record_table(::qlm::codec::Tag<Type>)                                \
    {                                                                                                        \
        using Self = Type;                                                                                   \
        using ::qlm::codec::field;                                                                           \
        using namespace ::qlm::codec::dsl;                                                                   \
        return ::qlm::codec::make_table<Type>(Name, __VA_ARGS__);                                            \
    }                                                                                                        \
    static_assert(true)

#define QLM_RECORD(Type, ...) QLM_RECORD_NAMED(Type, #Type, __VA_ARGS__)

// Declares the names of an enumeration, in order: QLM_ENUM(Kind, {Kind::a, "a"}, {Kind::b, "b"}).
// Like a record's table, it may go unread where it is declared.
#define QLM_ENUM(Type, ...)                                                                                  \
    [[maybe_unused]] constexpr auto qlm_enum_table(::qlm::codec::Tag<Type>)                                  \
    {                                                                                                        \
        return ::qlm::codec::make_enum<Type>({__VA_ARGS__});                                                 \
    }                                                                                                        \
    static_assert(true)
