#include "core/phone/phone.hpp"

#include "core/base/text.hpp"
#include "core/base/time.hpp"

#include <algorithm>
#include <charconv>
#include <random>

namespace qlm::phone {

namespace {

std::optional<std::uint32_t> unsigned_part(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::uint64_t draw_64()
{
    thread_local std::mt19937_64 generator {[] {
        std::random_device device;
        std::seed_seq seed {device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    return generator();
}

} // namespace

std::optional<std::uint32_t> parse_clock_time(std::string_view text)
{
    auto const trimmed = text::trim(text);
    auto const colon = trimmed.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto const hours = unsigned_part(trimmed.substr(0, colon));
    auto const minutes = unsigned_part(trimmed.substr(colon + 1));
    if (!hours || !minutes)
        return std::nullopt;
    return static_cast<std::uint32_t>(*hours * 60ULL + *minutes);
}

bool rule_matches(config::PhoneRule const& rule, std::string_view kind, std::string_view from,
    std::string_view to, std::chrono::system_clock::time_point now)
{
    if (!rule.kind.empty() && rule.kind != kind)
        return false;
    if (!rule.caller_prefixes.empty()
        && std::ranges::none_of(rule.caller_prefixes,
            [&](std::string const& prefix) { return from.starts_with(text::trim(prefix)); }))
        return false;
    if (!rule.our_numbers.empty()
        && std::ranges::none_of(
            rule.our_numbers, [&](std::string const& number) { return text::trim(number) == to; }))
        return false;
    if (rule.hours.empty() && rule.days.empty())
        return true;

    auto const moment = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
    auto const zone = text::trim(rule.tz);
    std::optional<std::chrono::seconds> offset;
    if (!zone.empty())
        offset = time::zone_offset(zone, moment);
    auto const local = std::chrono::floor<std::chrono::seconds>(now) + offset.value_or(std::chrono::seconds(time::local_offset_seconds(moment)));
    auto const day = std::chrono::floor<std::chrono::days>(local);
    if (!rule.days.empty()) {
        auto const weekday = std::chrono::weekday(std::chrono::sys_days(day.time_since_epoch())).iso_encoding();
        if (std::ranges::find(rule.days, static_cast<std::uint8_t>(weekday)) == rule.days.end())
            return false;
    }
    if (!rule.hours.empty()) {
        auto const hyphen = rule.hours.find('-');
        if (hyphen == std::string::npos)
            return false;
        auto const start = parse_clock_time(std::string_view(rule.hours).substr(0, hyphen));
        auto const end = parse_clock_time(std::string_view(rule.hours).substr(hyphen + 1));
        if (!start || !end)
            return false;
        auto const minute = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::minutes>(local - day).count());
        if (*end >= *start)
            return *start <= minute && minute < *end;
        return minute >= *start || minute < *end;
    }
    return true;
}

std::size_t pick_weighted(std::vector<std::uint32_t> const& weights, std::uint64_t random)
{
    std::uint64_t total = 0;
    for (auto weight : weights)
        total += std::max<std::uint64_t>(weight, 1);
    if (total == 0)
        total = 1;
    // Below 2^32 the number drawn is a 32-bit one, as a 32-bit draw would give.
    if (total <= 0xFFFF'FFFFULL)
        random &= 0xFFFF'FFFFULL;
    std::uint64_t left = random % total;
    for (std::size_t index = 0; index < weights.size(); ++index) {
        auto const weight = std::max<std::uint64_t>(weights[index], 1);
        if (left < weight)
            return index;
        left -= weight;
    }
    return 0;
}

std::optional<std::string> route_by_rules(
    config::PhoneConfig const& phone, std::string_view kind, std::string_view from, std::string_view to)
{
    auto const now = timing().now();
    std::vector<config::PhoneRule const*> matching;
    for (auto const& rule : phone.rules)
        if (rule_matches(rule, kind, from, to, now))
            matching.push_back(&rule);
    if (matching.empty())
        return phone.agent;
    auto const& first = *matching.front();
    if (first.group.empty())
        return first.agent;
    std::vector<config::PhoneRule const*> candidates;
    std::vector<std::uint32_t> weights;
    for (auto const* rule : matching)
        if (rule->group == first.group) {
            candidates.push_back(rule);
            weights.push_back(rule->weight);
        }
    return candidates[pick_weighted(weights, draw_64())]->agent;
}

} // namespace qlm::phone
