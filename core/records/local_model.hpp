#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/codec/record_table.hpp"
#include "core/json/json_value.hpp"

// The records of the model files kept on this computer: the facts read from a file's GGUF header,
// where the file came from, the metadata file beside it (models/<file>.meta.json) and a person's
// own variant of an installed model (models/variants/<name>.json). Both files are pretty.
namespace qlm::records {

// The header facts, cached so that the large model file need not be opened again.
struct GgufMeta {
    std::string architecture;
    std::string name;
    std::string license;
    std::string size_label;
    std::uint32_t block_count = 0;
    std::uint32_t context_length = 0;
    std::string chat_template;
    std::string builtin_prompt;
    bool has_system_role = true;
    std::string file_type;
    std::uint32_t expert_count = 0;
    std::uint32_t head_count_kv = 0;
    std::uint32_t head_dim = 0;
    std::uint32_t v = 0; // 2 or less: out of date, read the header again

    friend bool operator==(GgufMeta const&, GgufMeta const&) = default;
};
// clang-format off
QLM_RECORD(GgufMeta,
    field(&Self::architecture, "architecture", required),
    field(&Self::name, "name", required),
    field(&Self::license, "license", required),
    field(&Self::size_label, "size_label", required),
    field(&Self::block_count, "block_count", required),
    field(&Self::context_length, "context_length", required),
    field(&Self::chat_template, "chat_template", required),
    field(&Self::builtin_prompt, "builtin_prompt", required),
    field(&Self::has_system_role, "has_system_role", required),
    field(&Self::file_type, "file_type", required),
    field(&Self::expert_count, "expert_count", defaulted),
    field(&Self::head_count_kv, "head_count_kv", defaulted),
    field(&Self::head_dim, "head_dim", defaulted),
    field(&Self::v, "v", defaulted));
// clang-format on

// Where a model file came from. Every member has a default.
struct Origin {
    std::string source; // "catalog", "hub", "import", "trained" or empty
    std::optional<std::string> hf_repo;
    std::optional<std::string> hub_file;
    std::optional<std::string> trained_from;
    std::optional<std::string> dataset;
    std::optional<std::string> hf_dir;
    std::optional<std::string> created; // RFC 3339, offset +00:00
    std::uint32_t generation = 0; // trainings on this computer behind the model
    std::optional<std::string> mmproj_url;
    bool mmproj_none = false; // looked for, and the publisher has no picture part

    friend bool operator==(Origin const&, Origin const&) = default;
};
// clang-format off
QLM_RECORD(Origin,
    field(&Self::source, "source", defaulted),
    field(&Self::hf_repo, "hf_repo", defaulted),
    field(&Self::hub_file, "hub_file", defaulted),
    field(&Self::trained_from, "trained_from", defaulted),
    field(&Self::dataset, "dataset", defaulted),
    field(&Self::hf_dir, "hf_dir", defaulted),
    field(&Self::created, "created", defaulted),
    field(&Self::generation, "generation", defaulted),
    field(&Self::mmproj_url, "mmproj_url", defaulted),
    field(&Self::mmproj_none, "mmproj_none", defaulted));
// clang-format on

// The metadata file of one model file.
struct ModelMeta {
    std::optional<GgufMeta> header;
    Origin origin;
    std::optional<std::string> display_name;

    friend bool operator==(ModelMeta const&, ModelMeta const&) = default;
};
// clang-format off
QLM_RECORD(ModelMeta,
    field(&Self::header, "header", defaulted),
    field(&Self::origin, "origin", defaulted),
    field(&Self::display_name, "display_name", defaulted));
// clang-format on

// A person's own version of an installed model, used as the local model "variant:<name>".
struct Variant {
    std::string name;
    std::optional<std::string> label; // the only member left out when none
    std::string base_file;
    std::string system;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> ctx;
    std::string notes;
    bool remove_builtin = false;

    friend bool operator==(Variant const&, Variant const&) = default;
};
// clang-format off
QLM_RECORD(Variant,
    field(&Self::name, "name", required),
    field(&Self::label, "label", defaulted, skip_none),
    field(&Self::base_file, "base_file", required),
    field(&Self::system, "system", defaulted),
    field(&Self::temperature, "temperature", defaulted),
    field(&Self::top_p, "top_p", defaulted),
    field(&Self::ctx, "ctx", defaulted),
    field(&Self::notes, "notes", defaulted),
    field(&Self::remove_builtin, "remove_builtin", defaulted));
// clang-format on

// Readers of a whole text (a file, or a header given on its own): only whitespace may follow.
Result<GgufMeta> gguf_meta_from_json(std::string_view text);
Result<Origin> origin_from_json(std::string_view text);
Result<ModelMeta> model_meta_from_json(std::string_view text);
Result<Variant> variant_from_json(std::string_view text);

// JSON values, members in key order; a float held as 32 bits becomes the 64-bit float of exactly
// its value there (0.7 shows as 0.699999988079071).
json::Value gguf_meta_to_value(GgufMeta const& meta);
json::Value origin_to_value(Origin const& origin);
json::Value model_meta_to_value(ModelMeta const& meta);
json::Value variant_to_value(Variant const& variant);

// The pretty files, members in the order of the records, absent values as null.
std::string origin_to_pretty_json(Origin const& origin);
std::string model_meta_to_pretty_json(ModelMeta const& meta);
std::string variant_to_pretty_json(Variant const& variant);

} // namespace qlm::records
