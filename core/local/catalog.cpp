/*
 * Holds a fixed table of models and makes catalog entries from it on request. The table is
 * constexpr and holds views of string literals; each entry copies them into strings of its own and
 * gets its download addresses from the hub base address in force at that moment. Listing converts
 * all rows, while a lookup converts just the row it finds. Nothing is cached, so a change of the
 * base address shows in the next call.
 */
#include "core/local/catalog.hpp"

#include "core/runtime/runtime.hpp"

#include <fmt/format.h>

#include <array>

namespace qlm::local {

namespace {

// The table fills these fields by position, so a new or moved field means changing each row.
// Neighbours of the same type are the trap: swapping params_b and active_b, or two of the texts,
// still compiles.
struct Row {
    std::string_view id;
    std::string_view name;
    std::string_view blurb;
    // This is the name the lookup by file compares with, and it can differ from the name in the
    // repository.
    std::string_view file;
    std::string_view repo; // where the file is downloaded from
    std::string_view remote; // empty: the same as `file`
    // Many rows share the name "mmproj-F16.gguf", so it does not identify a model without `repo`.
    std::string_view mmproj; // the picture part's file in `repo`; empty: none
    std::string_view base_repo;
    std::string_view license;
    // The size is that of the model file; the picture part is not counted in a field of its own.
    std::uint64_t size_bytes;
    // This counts in billions: 0.5f is 500 million parameters.
    float params_b;
    // The 26B-A4B row has 26 in params_b and 4 here; rows that are not mixtures leave it 0.
    float active_b;
    // The value is 0 in the first seven rows, so a reader must take 0 as "not given" and not
    // divide by it.
    std::uint32_t layers;
    bool legacy;
};

// Each entry gets this same context size, whatever its model could handle; the table has no column
// for it.
constexpr std::uint32_t CTX = 8192;

// clang-format off
constexpr std::array<Row, 16> ROWS {{
    {"qwen3.5-4b", "Qwen 3.5 4B", "It is small and quick, runs on any laptop and sees pictures.",
        "Qwen3.5-4B-Q4_K_M.gguf", "unsloth/Qwen3.5-4B-GGUF", "", "mmproj-F16.gguf", "Qwen/Qwen3.5-4B", "Apache-2.0",
        2'740'937'888, 4.0f, 0, 0, false},
    {"gemma4-e4b", "Gemma 4 E4B", "Google's small model is made for laptops and sees pictures.",
        "gemma-4-E4B-it-Q4_K_M.gguf", "unsloth/gemma-4-E4B-it-GGUF", "", "mmproj-F16.gguf", "google/gemma-4-E4B-it",
        "Apache-2.0", 4'977'171'584, 4.0f, 0, 0, false},
    {"qwen3.5-9b", "Qwen 3.5 9B",
        "The all-rounder for one graphics card is good at writing, reasoning, code and tools, and sees pictures.",
        "Qwen3.5-9B-Q4_K_M.gguf", "unsloth/Qwen3.5-9B-GGUF", "", "mmproj-F16.gguf", "Qwen/Qwen3.5-9B", "Apache-2.0",
        5'680'522'464, 9.0f, 0, 0, false},
    {"gemma4-12b", "Gemma 4 12B", "Google's mid-size model writes carefully and is good with pictures.",
        "gemma-4-12b-it-Q4_K_M.gguf", "unsloth/gemma-4-12b-it-GGUF", "", "mmproj-F16.gguf", "google/gemma-4-12b-it",
        "Apache-2.0", 7'121'861'440, 12.0f, 0, 0, false},
    {"gemma4-26b-a4b", "Gemma 4 26B-A4B",
        "This mixture model holds 26B of knowledge but puts only 4B to work on each word, so it stays quick on a "
        "graphics card plus memory. It sees pictures.",
        "gemma-4-26B-A4B-it-UD-Q4_K_XL.gguf", "unsloth/gemma-4-26B-A4B-it-GGUF", "", "mmproj-F16.gguf",
        "google/gemma-4-26B-A4B-it", "Apache-2.0", 17'010'980'576, 26.0f, 4.0f, 0, false},
    {"qwen3.6-35b-a3b", "Qwen 3.6 35B-A3B",
        "This mixture model holds 35B of knowledge and puts 3B to work on each word. It is strong at code, tools "
        "and long tasks, quick on a graphics card plus memory, and sees pictures.",
        "Qwen3.6-35B-A3B-UD-Q4_K_XL.gguf", "unsloth/Qwen3.6-35B-A3B-GGUF", "", "mmproj-F16.gguf",
        "Qwen/Qwen3.6-35B-A3B", "Apache-2.0", 22'360'456'160, 35.0f, 3.0f, 0, false},
    {"qwen3.8-27b", "Qwen 3.8 27B",
        "The newest Qwen is the sharpest here. Every part works on every word, so it needs a big graphics card to "
        "be quick. It sees pictures.",
        "Qwen3.8-27B-UD-Q4_K_M.gguf", "unsloth/Qwen3.8-27B-GGUF", "", "mmproj-F16.gguf", "Qwen/Qwen3.8-27B",
        "Apache-2.0", 16'564'259'744, 27.0f, 0, 0, false},
    {"qwen2.5-0.5b", "Qwen 2.5 0.5B", "The smallest model is a sandbox for training experiments and runs anywhere.",
        "qwen2.5-0.5b-instruct-q8_0.gguf", "Qwen/Qwen2.5-0.5B-Instruct-GGUF", "", "", "Qwen/Qwen2.5-0.5B-Instruct",
        "Apache-2.0", 531'000'000, 0.5f, 0, 24, false},
    {"qwen2.5-1.5b", "Qwen 2.5 1.5B", "It is tiny and quick, and fine for short answers on any laptop.",
        "qwen2.5-1.5b-instruct-q4_k_m.gguf", "Qwen/Qwen2.5-1.5B-Instruct-GGUF", "", "", "Qwen/Qwen2.5-1.5B-Instruct",
        "Apache-2.0", 1'120'000'000, 1.5f, 0, 28, true},
    {"llama3.2-3b", "Llama 3.2 3B", "It is small, well-rounded and good with tools.",
        "Llama-3.2-3B-Instruct-Q4_K_M.gguf", "bartowski/Llama-3.2-3B-Instruct-GGUF", "", "",
        "meta-llama/Llama-3.2-3B-Instruct", "Llama 3.2", 2'020'000'000, 3.0f, 0, 28, true},
    {"qwen2.5-7b", "Qwen 2.5 7B", "The all-rounder is good at writing, reasoning, code and tools. It needs about 6 GB free.",
        "qwen2.5-7b-instruct-q4_k_m.gguf", "Qwen/Qwen2.5-7B-Instruct-GGUF", "", "", "Qwen/Qwen2.5-7B-Instruct",
        "Apache-2.0", 4'680'000'000, 7.0f, 0, 28, true},
    {"llama3.1-8b", "Llama 3.1 8B", "A strong general model with a long memory for the conversation.",
        "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf", "bartowski/Meta-Llama-3.1-8B-Instruct-GGUF", "", "",
        "meta-llama/Llama-3.1-8B-Instruct", "Llama 3.1", 4'920'000'000, 8.0f, 0, 32, true},
    {"mistral-7b", "Mistral 7B v0.3", "It is fast and plain-spoken, and popular for assistants.",
        "Mistral-7B-Instruct-v0.3-Q4_K_M.gguf", "bartowski/Mistral-7B-Instruct-v0.3-GGUF", "", "",
        "mistralai/Mistral-7B-Instruct-v0.3", "Apache-2.0", 4'370'000'000, 7.0f, 0, 32, true},
    {"gemma3-12b", "Gemma 3 12B", "It is bigger and sharper, and wants a graphics card or 16 GB of memory.",
        "gemma-3-12b-it-Q4_K_M.gguf", "bartowski/google_gemma-3-12b-it-GGUF", "google_gemma-3-12b-it-Q4_K_M.gguf",
        "mmproj-google_gemma-3-12b-it-f16.gguf", "google/gemma-3-12b-it", "Gemma", 7'300'000'000, 12.0f, 0, 48, true},
    {"qwen2.5-coder-7b", "Qwen 2.5 Coder 7B", "It is made for code: completions, fixes and explanations.",
        "qwen2.5-coder-7b-instruct-q4_k_m.gguf", "Qwen/Qwen2.5-Coder-7B-Instruct-GGUF", "", "",
        "Qwen/Qwen2.5-Coder-7B-Instruct", "Apache-2.0", 4'680'000'000, 7.0f, 0, 28, true},
    {"qwen2.5-14b", "Qwen 2.5 14B", "It is noticeably smarter and needs a 12 GB graphics card or 20 GB of memory.",
        "qwen2.5-14b-instruct-q4_k_m.gguf", "Qwen/Qwen2.5-14B-Instruct-GGUF", "", "", "Qwen/Qwen2.5-14B-Instruct",
        "Apache-2.0", 8'990'000'000, 14.0f, 0, 48, true},
}};
// clang-format on

CatalogEntry entry_of(Row const& row, std::string_view hub)
{
    // The gemma3-12b row gives the hub address, then
    // "/bartowski/google_gemma-3-12b-it-GGUF/resolve/main/" and the file name. The base address
    // must come without a slash at its end, since the format adds one.
    auto const address
        = [&](std::string_view file) { return fmt::format("{}/{}/resolve/main/{}", hub, row.repo, file); };
    // The initializers have to keep the order in which CatalogEntry declares its members, which is
    // not the order of Row: active_b comes after layers here. An empty mmproj must stay an empty
    // address; formatting it would give one that ends in "/resolve/main/" and looks like a real
    // one.
    return CatalogEntry {
        .id = std::string(row.id),
        .name = std::string(row.name),
        .blurb = std::string(row.blurb),
        .file = std::string(row.file),
        .url = address(row.remote.empty() ? row.file : row.remote),
        .base_repo = std::string(row.base_repo),
        .license = std::string(row.license),
        .mmproj_url = row.mmproj.empty() ? std::string() : address(row.mmproj),
        .size_bytes = row.size_bytes,
        .params_b = row.params_b,
        .layers = row.layers,
        .ctx = CTX,
        .active_b = row.active_b,
        .legacy = row.legacy,
    };
}

// The lookups scan the fixed rows and make only the entry they find: listings ask them per file.
template <typename Field>
std::optional<CatalogEntry> first_where(Field field, std::string_view value)
{
    // `field` is a pointer to a Row member, so one loop serves both lookups. The first match in
    // table order wins, and the base address is asked for only once a row matches.
    for (auto const& row : ROWS)
        if (row.*field == value)
            return entry_of(row, runtime::base_address(runtime::Base::Hub));
    return std::nullopt;
}

} // namespace

std::vector<CatalogEntry> builtin_catalog()
{
    // The address is fetched once, so all entries of one listing share the same base. It is kept
    // in a variable because entry_of takes only a view of it.
    auto const hub = runtime::base_address(runtime::Base::Hub);
    std::vector<CatalogEntry> entries;
    entries.reserve(ROWS.size());
    for (auto const& row : ROWS)
        entries.push_back(entry_of(row, hub));
    return entries;
}

// The comparison is exact: "qwen3.5-4b" is found and "Qwen3.5-4B" is not.
std::optional<CatalogEntry> catalog_entry_by_id(std::string_view id)
{
    return first_where(&Row::id, id);
}

// This takes the local name, not the remote one: "gemma-3-12b-it-Q4_K_M.gguf" finds its entry,
// while "google_gemma-3-12b-it-Q4_K_M.gguf" finds none.
std::optional<CatalogEntry> catalog_entry_by_file(std::string_view file)
{
    return first_where(&Row::file, file);
}

} // namespace qlm::local
