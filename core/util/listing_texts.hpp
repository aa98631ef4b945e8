#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Texts that tool descriptions and answers build from lists: the line of an installed ComfyUI
// workflow and the digit groups of a safety code.
namespace qlm::util {

// "{name} (inputs: {a, b})", then " — {description}" when the description is not empty.
std::string workflow_line(
    std::string_view name, std::vector<std::string> const& inputs, std::string_view description);

// For each group number from `first` up to (not including) `last`, below 8: the digest's bytes
// 4i to 4i+3 as a big-endian number modulo 10000, in four digits.
std::vector<std::string> safety_code_groups(
    std::array<std::uint8_t, 32> const& digest, unsigned first, unsigned last);

} // namespace qlm::util
