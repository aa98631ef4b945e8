// gguf-read: gguf::read_meta of a head with a 150,000-token vocabulary (tokens, scores, token
// types and merges, as real heads carry them) over a plain 1 MiB buffered read of the same bytes.
// template-render: the probe's two renders (parse included) of every real model's template from
// @huggingface/ollama-utils, over python3-jinja2 parsing and rendering the same in one process;
// both timed in-process over the same number of rounds.
#include "core/gguf/gguf.hpp"
#include "core/json/json.hpp"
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

template <typename T>
std::string le(T value)
{
    std::string out(sizeof(T), '\0');
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

std::string str(std::string_view text)
{
    return le<std::uint64_t>(text.size()) + std::string(text);
}

std::string vocabulary_head()
{
    constexpr std::uint64_t TOKENS = 150'000;
    std::string pairs;
    std::uint64_t count = 0;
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
        if (i < TOKENS - 1)
            merges += str("t " + std::to_string(i));
    }
    add("tokenizer.ggml.tokens", 9, le<std::uint32_t>(8) + le<std::uint64_t>(TOKENS) + tokens);
    add("tokenizer.ggml.scores", 9, le<std::uint32_t>(6) + le<std::uint64_t>(TOKENS) + scores);
    add("tokenizer.ggml.token_type", 9, le<std::uint32_t>(5) + le<std::uint64_t>(TOKENS) + types);
    add("tokenizer.ggml.merges", 9, le<std::uint32_t>(8) + le<std::uint64_t>(TOKENS - 1) + merges);
    add("tokenizer.chat_template", 8,
        str("{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
            "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}"));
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
    std::ofstream(path, std::ios::binary) << vocabulary_head();
    volatile std::size_t sink = 0;
    double ours = bench::best_seconds(15, [&] {
        auto meta = gguf::read_meta(path);
        sink = sink + (meta ? meta->block_count : 0);
    });
    double baseline = bench::best_seconds(15, [&] { sink = sink + plain_read(path); });
    std::filesystem::remove(path);
    bench::report("gguf-read", ours, baseline, "s");
}

std::string run(std::string const& command, std::string const& input)
{
    auto scratch = std::filesystem::temp_directory_path() / ("qlm-bench-in-" + std::to_string(::getpid()));
    std::ofstream(scratch, std::ios::binary) << input;
    std::string full
        = std::string("cd '") + QLM_SOURCE_DIR + "' && " + command + " < '" + scratch.string() + "'";
    std::FILE* pipe = ::popen(full.c_str(), "r");
    std::string out;
    char buffer[65536];
    std::size_t n;
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    if (pipe)
        ::pclose(pipe);
    std::filesystem::remove(scratch);
    return out;
}

void bench_render()
{
    constexpr int ROUNDS = 20;
    auto list = json::parse(run("node tests/unit/gguf/ollama_templates.mjs", ""));
    if (!list || !list->as_array()) {
        std::printf("template-render: the templates of @huggingface/ollama-utils could not be read\n");
        return;
    }
    std::vector<std::string> templates;
    std::string request = "{\"templates\":[";
    auto const& entries = *list->as_array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        templates.emplace_back(entries[i]["gguf"].as_string().value_or(""));
        if (templates.size() > 1)
            request += ',';
        json::append_string(request, templates.back());
    }
    request += "]}";
    std::vector<gguf::ChatMessage> const user = {{"user", std::string(gguf::USER_TURN_MARKER)}};
    std::vector<gguf::ChatMessage> const both
        = {{"system", std::string(gguf::SYSTEM_PROBE_MARKER)}, {"user", std::string(gguf::USER_TURN_MARKER)}};
    volatile std::size_t sink = 0;
    double ours = bench::best_seconds(1, [&] {
        for (int round = 0; round < ROUNDS; ++round)
            for (auto const& source : templates)
                for (auto const* messages : {&user, &both}) {
                    auto rendered = gguf::render_template(source, *messages);
                    sink = sink + (rendered ? rendered->size() : 0);
                }
    });
    auto seconds
        = run("/usr/bin/python3 tests/unit/gguf/jinja_oracle.py --time " + std::to_string(ROUNDS), request);
    double baseline = std::strtod(seconds.c_str(), nullptr);
    bench::report("template-render", ours, baseline, "s");
}

} // namespace

int main(int argc, char** argv)
{
    if (bench::selected("gguf-read", argc, argv))
        bench_read();
    if (bench::selected("template-render", argc, argv))
        bench_render();
}
