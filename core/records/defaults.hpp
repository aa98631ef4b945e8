#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_table.hpp"
#include "core/base/result.hpp"

// defaults.json of an account folder: the default model choices of every computer of the account,
// and of single computers by node id. Each choice is a model reference in its text form.
namespace qlm::records {

struct Defaults {
    std::vector<std::string> all; // first choice first
    std::map<std::string, std::vector<std::string>> devices;

    friend bool operator==(Defaults const&, Defaults const&) = default;
};
// clang-format off
QLM_RECORD(Defaults,
    field(&Self::all, "all", defaulted),
    field(&Self::devices, "devices", defaulted));
// clang-format on

// The file's whole text; a node id given twice keeps its later list.
Result<Defaults> defaults_from_json(std::string_view text);
// Pretty, two spaces per level, devices in ascending key order.
std::string defaults_to_pretty_json(Defaults const& defaults);

} // namespace qlm::records
