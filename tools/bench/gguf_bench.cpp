// gguf-read: gguf::read_meta of a head with a 150,000-token vocabulary (tokens, scores, token
// types and merges, as real heads carry them) over a plain 1 MiB buffered read of the same bytes.
#include "core/gguf/gguf.hpp"
#include "tools/bench/bench.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace qlm;

// Copies the value's bytes in the machine's own order, so the head comes out little-endian, as
// GGUF lays it out, on a little-endian machine.
template <typename T>
std::string le(T value)
{
    std::string out(sizeof(T), '\0');
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

// A GGUF string: a 64-bit byte length, then the bytes with no terminator, so "qwen2" takes 8 + 5 =
// 13 bytes.
std::string str(std::string_view text)
{
    return le<std::uint64_t>(text.size()) + std::string(text);
}

std::string vocabulary_head()
{
    constexpr std::uint64_t TOKENS = 150'000;
    std::string pairs;
    std::uint64_t count = 0;
    // The value must already be encoded to match its type number; counting here keeps the pair
    // count in the header equal to what was appended.
    auto add = [&](std::string_view key, std::uint32_t type, std::string const& value) {
        pairs += str(key) + le(type) + value;
        ++count;
    };
    add("general.architecture", 8, str("qwen2"));
    add("general.name", 8, str("Bench Model"));
    add("qwen2.block_count", 4, le<std::uint32_t>(28));
    add("qwen2.context_length", 4, le<std::uint32_t>(32768));
    add("general.file_type", 4, le<std::uint32_t>(15));
    std::string tokens, scores, types, merges;
    for (std::uint64_t i = 0; i < TOKENS; ++i) {
        tokens += str("\xc4\xa0tok" + std::to_string(i));
        scores += le<float>(-float(i));
        types += le<std::int32_t>(1);
        // One merge fewer than tokens, which the merges array below must declare as TOKENS - 1
        // (149,999), or a reader would run past its last string.
        if (i < TOKENS - 1)
            merges += str("t " + std::to_string(i));
    }
    // An array value opens with its element type and a 64-bit element count, then the elements
    // back to back.
    add("tokenizer.ggml.tokens", 9, le<std::uint32_t>(8) + le<std::uint64_t>(TOKENS) + tokens);
    add("tokenizer.ggml.scores", 9, le<std::uint32_t>(6) + le<std::uint64_t>(TOKENS) + scores);
    add("tokenizer.ggml.token_type", 9, le<std::uint32_t>(5) + le<std::uint64_t>(TOKENS) + types);
    add("tokenizer.ggml.merges", 9, le<std::uint32_t>(8) + le<std::uint64_t>(TOKENS - 1) + merges);
    add("tokenizer.chat_template", 8,
        str("{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
            "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}"));
    // Magic, version, tensor count (none here) and pair count come first, so this is put together
    // only after the last add.
    return "GGUF" + le<std::uint32_t>(3) + le<std::uint64_t>(0) + le<std::uint64_t>(count) + pairs;
}

std::size_t plain_read(std::filesystem::path const& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<char> buffer(1u << 20);
    std::size_t total = 0, n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0)
        total += n;
    std::fclose(f);
    return total;
}

void bench_read()
{
    auto path
        = std::filesystem::temp_directory_path() / ("qlm-bench-" + std::to_string(::getpid()) + ".gguf");
    // The temporary stream is closed at the end of this statement, so the whole head is written
    // out before either side reads it.
    std::ofstream(path, std::ios::binary) << vocabulary_head();
    // Volatile, so the compiler can't drop the reads whose results are otherwise unused.
    volatile std::size_t sink = 0;
    double ours = bench::best_seconds(15, [&] {
        auto meta = gguf::read_meta(path);
        sink = sink + (meta ? meta->block_count : 0);
    });
    double baseline = bench::best_seconds(15, [&] { sink = sink + plain_read(path); });
    std::filesystem::remove(path);
    bench::report("gguf-read", ours, baseline, "s");
}

} // namespace

int main(int argc, char** argv)
{
    if (bench::selected("gguf-read", argc, argv))
        bench_read();
}
