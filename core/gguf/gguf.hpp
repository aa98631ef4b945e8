#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/result.hpp"
#include "core/gguf/template_engine.hpp"
#include "core/records/local_model.hpp"

// GGUF model files as far as the node reads them: the key-value pairs of the head, summed up in
// records::GgufMeta, and the chat template they carry, rendered by our own Jinja engine to learn
// the model's built-in prompt and whether it shows a system message.
namespace qlm::gguf {

// Reads a file through a 1 MiB buffer; a read past the end fails with "unexpected end of file".
class BufferedReader {
public:
    static Result<BufferedReader> open(std::filesystem::path const& path);
    // Reads from bytes held in memory (the tests' heads).
    static BufferedReader from_bytes(std::string bytes);

    Result<> read(void* into, std::size_t count);
    Result<> skip(std::size_t count);
    // Reads through `count` texts (a length, then its bytes), refusing one longer than max_length.
    Result<> skip_strings(std::uint64_t count, std::uint64_t max_length);

private:
    BufferedReader() = default;
    Result<> fill();

    struct File;
    std::shared_ptr<File> m_file;
    std::string m_buffer;
    std::size_t m_size = 0; // bytes of the buffer that hold file data
    std::size_t m_pos = 0;
};

struct GgufValue;
using GgufList = std::vector<GgufValue>;

// One value of a pair: unsigned, signed, float, bool, text or a list of at most 64 values.
struct GgufValue {
    std::variant<std::uint64_t, std::int64_t, double, bool, std::string, GgufList> v;

    friend bool operator==(GgufValue const&, GgufValue const&) = default;
};

// The pairs of one head in file order, a later pair of the same key replacing the earlier one,
// without the "tokenizer.ggml." pairs.
struct Head {
    std::uint32_t version = 0;
    std::vector<std::pair<std::string, GgufValue>> pairs;

    GgufValue const* find(std::string_view key) const;
};

inline constexpr std::size_t MAX_STRING = 67'108'864;
inline constexpr std::size_t MAX_LIST = 64;
inline constexpr std::size_t MAX_NESTING = 32; // arrays inside arrays
inline constexpr std::size_t MAX_HEAD_BYTES = 256u << 20; // kept for one head

// `max_kept` bounds the bytes held for the head's pairs (the vocabulary's pairs do not count).
Result<Head> read_head(BufferedReader& reader, std::size_t max_kept = MAX_HEAD_BYTES);
std::string_view file_type_name(std::uint32_t code);
records::GgufMeta meta_from_head(Head const& head);

// Reads the head of a GGUF file (versions 2 and 3) and probes its chat template.
Result<records::GgufMeta> read_meta(std::filesystem::path const& path);

struct ChatMessage {
    std::string role;
    std::string content;
};

// The environment every render gets: Jinja's defaults plus tojson, raise_exception and
// strftime_now, nothing else.
jinja::Environment env();

// The variables of a render: the messages, add_generation_prompt true, empty bos_token and
// eos_token, tools none and enable_thinking false.
std::vector<std::pair<std::string, jinja::Value>> render_variables(
    std::vector<ChatMessage> const& messages, bool add_generation_prompt = true);

Result<std::string> render_template(std::string_view source, std::vector<ChatMessage> const& messages);

// Texts that no real template contains: the user-turn and system-probe markers.
inline constexpr std::string_view USER_TURN_MARKER = "\x01QLM-USER-TURN\x01";
inline constexpr std::string_view SYSTEM_PROBE_MARKER = "\x02QLM-SYSTEM-PROBE\x02";

struct TemplateProbe {
    std::string builtin_prompt;
    bool has_system_role = false;

    friend bool operator==(TemplateProbe const&, TemplateProbe const&) = default;
};

// Never fails: a template that does not render gives an empty prompt and no system role.
TemplateProbe probe_template(std::string_view source);

struct StrippedTemplate {
    std::string template_text;
    std::vector<std::string> not_removed; // prompt lines still present or never found
};

StrippedTemplate strip_builtin_prompt(std::string_view source, std::string_view builtin_prompt);

} // namespace qlm::gguf
