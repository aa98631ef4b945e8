#pragma once

#include "core/records/local_model.hpp"

#include "tests/support/gguf_model.hpp"

#include <cstdint>
#include <optional>
#include <string>

// Model heads and variants for the local models' tests, the fields a test does not name left at
// their defaults.
namespace qlm::local::testing {

inline test_support::GgufModel head_with_template(std::string chat_template, std::uint64_t size_bytes = 0)
{
    test_support::GgufModel head;
    head.chat_template = std::move(chat_template);
    head.size_bytes = size_bytes;
    return head;
}

inline records::Variant variant_of(std::string name, std::string base_file, bool remove_builtin = false,
    std::optional<std::string> label = std::nullopt)
{
    records::Variant variant;
    variant.name = std::move(name);
    variant.label = std::move(label);
    variant.base_file = std::move(base_file);
    variant.remove_builtin = remove_builtin;
    return variant;
}

// The same with a system text.
inline records::Variant variant_saying(std::string name, std::string base_file, std::string system,
    bool remove_builtin = false)
{
    auto variant = variant_of(std::move(name), std::move(base_file), remove_builtin);
    variant.system = std::move(system);
    return variant;
}

} // namespace qlm::local::testing
