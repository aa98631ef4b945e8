#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The readable names of model files and repositories, the names of split sets and the rank of a
// model-hub search hit: small pure rules.
namespace qlm::local {

// A word that names a quantisation or format: BF16, GGUF, F16, F32, UD, or at most 8 bytes of
// "Q" or "IQ", a digit and anything (compared in ASCII upper case).
bool is_quant_word(std::string_view word);
// Whether `name_from_file` keeps a "-" piece: not empty, and its text before the first "_" is no
// quantisation word.
bool keeps_name_piece(std::string_view piece);

// The next word of the pieces, each split at "_" and " ", empty words skipped; none when used up.
// `piece` and `offset` say where the walk is.
std::optional<std::string_view> next_name_word(
    std::span<std::string_view const> pieces, std::size_t& piece, std::size_t& offset);

// "Qwen3-8B-Q4_K_M.gguf" -> "Qwen3 8B", "gemma-4-26B-A4B-it-UD-Q4_K_XL.gguf" -> "Gemma 4 26B A4B".
std::string name_from_file(std::string_view name);

// What the name of one part of a split set says: base-NNNNN-of-MMMMM.gguf.
struct ShardName {
    std::string base;
    std::uint32_t index = 0; // from 1
    std::uint32_t count = 0;

    friend bool operator==(ShardName const&, ShardName const&) = default;
};

std::optional<ShardName> parse_shard_suffix(std::string_view name);
// "{stem}-{i:05}-of-{n:05}.gguf" for i from 1 to n.
std::vector<std::string> shard_names(std::string_view stem, std::uint32_t count);
// Every part name of the set a part belongs to, first part first; the name alone otherwise.
std::vector<std::string> shard_file_names(std::string_view name);

// The rank of one search hit for the person's query.
struct SearchRank {
    std::string name; // readable name of the repository
    std::int64_t score = 0; // higher first
    std::string maker; // the owner as written; empty without "/"

    friend bool operator==(SearchRank const&, SearchRank const&) = default;
};

SearchRank search_rank(std::string_view query, std::string_view id, std::uint64_t downloads);

} // namespace qlm::local
