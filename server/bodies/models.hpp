#pragma once

#include "core/codec/record_table.hpp"
#include "server/bodies/decoder.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// The bodies of the Ollama model routes and of the search for model files on disk.
namespace qlm::bodies {

// POST /api/models/pull, /show and /delete. None: the provider "ollama".
struct ModelRefBody {
    std::optional<std::string> provider;
    std::string model;

    friend bool operator==(ModelRefBody const&, ModelRefBody const&) = default;
};
QLM_RECORD(
    ModelRefBody, field(&Self::provider, "provider", optional), field(&Self::model, "model", required));

// A setting's name and value, both texts: one PARAMETER line of the Modelfile each, in order.
using ModelParams = std::vector<std::pair<std::string, std::string>>;

// POST /api/models/import: a new Ollama model from a .gguf file on this computer.
struct ImportBody {
    std::string name;
    std::string path;
    // The chat template in Ollama's form ("template" is taken); used when not blank.
    std::optional<std::string> template_;
    std::optional<std::string> system;
    ModelParams params;

    friend bool operator==(ImportBody const&, ImportBody const&) = default;
};
QLM_RECORD(ImportBody, field(&Self::name, "name", required), field(&Self::path, "path", required),
    field(&Self::template_, "template", optional), field(&Self::system, "system", optional),
    field(&Self::params, "params", defaulted));

// POST /api/models/derive: a new Ollama model made from an existing one, which stays as it is.
struct DeriveBody {
    std::string base_model;
    std::string new_name;
    std::optional<std::string> template_;
    std::optional<std::string> system;
    ModelParams params;

    friend bool operator==(DeriveBody const&, DeriveBody const&) = default;
};
QLM_RECORD(DeriveBody, field(&Self::base_model, "base_model", required),
    field(&Self::new_name, "new_name", required), field(&Self::template_, "template", optional),
    field(&Self::system, "system", optional), field(&Self::params, "params", defaulted));

// POST /api/models/find-gguf.
struct FindBody {
    std::string dir;

    friend bool operator==(FindBody const&, FindBody const&) = default;
};
QLM_RECORD(FindBody, field(&Self::dir, "dir", required));

} // namespace qlm::bodies

QLM_BODY_DECODER(qlm::bodies::ModelRefBody);
QLM_BODY_DECODER(qlm::bodies::ImportBody);
QLM_BODY_DECODER(qlm::bodies::DeriveBody);
QLM_BODY_DECODER(qlm::bodies::FindBody);
