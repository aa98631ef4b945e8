// template-render: real chat templates of @huggingface/ollama-utils (four of loops, conditionals,
// filters and a macro, and that of each family of the built-in model catalogue), each parsed once
// and then rendered on a conversation of 2 and of 200 messages, each on its own line and summed,
// over Debian's python3-jinja2 rendering the same template compiled once
// (Environment().from_string), both in processor time per render, best of five runs in each of three
// rounds that measure the two sides in turn. Every output must be byte-identical to Jinja's, or the
// benchmark fails.
#include "core/gguf/gguf.hpp"
#include "core/json/json.hpp"
#include "tools/bench/bench.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace qlm;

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

// The processor time of the fastest of five runs: on a machine other work keeps busy, the time a
// thread spends waiting for a processor says nothing about the code; Jinja's side is timed alike.
template <typename Fn>
double best_cpu_seconds(Fn&& fn)
{
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        timespec start {}, end {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        fn();
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        best = std::min(best, double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) * 1e-9);
    }
    return best;
}

[[noreturn]] void fail(std::string const& why)
{
    std::printf("template-render: %s\n", why.c_str());
    std::exit(1);
}

// The models whose templates are measured, and the short name each line is reported under: four
// of loops, conditionals, filters and a macro, then the template of each family of the built-in
// catalogue (Qwen 2.5 for its four sizes, Qwen 2.5 Coder, Llama 3.2, Llama 3.1 above, Mistral 7B
// v0.3, Gemma 3). The package holds none of the Qwen 3.5 to 3.8 and Gemma 4 entries' own: their
// nearest, Qwen 3's and Gemma 3's, stand for them.
struct Model {
    char const* model;
    char const* name;
};
Model const MODELS[] = {
    {"library/llama3.1:8b", "llama3.1"},
    {"library/qwen3-next:80b", "qwen3-next"},
    {"library/qwen3-coder:30b", "qwen3-coder"},
    {"library/mixtral:8x22b", "mixtral"},
    {"library/qwen2.5:0.5b", "qwen2.5"},
    {"library/qwen2.5-coder:1.5b", "qwen2.5-coder"},
    {"library/llama3.2:3b", "llama3.2"},
    {"library/mistral:7b-instruct-fp16", "mistral"},
    {"library/gemma3:270m", "gemma3"},
    {"library/qwen3:0.6b", "qwen3"},
};

// A conversation as a person has it: a system prompt, then user and assistant turns in turn,
// ending on the user's; texts of a few hundred bytes with white space at their ends (which the
// templates trim), some non-ASCII text, and the reasoning some assistants write before answering.
std::vector<gguf::ChatMessage> conversation(std::size_t count)
{
    std::vector<gguf::ChatMessage> out {{"system",
        "You are a careful assistant for a small team.\nAnswer briefly, cite the files you read, and say "
        "when you are unsure.\n\n"}};
    for (std::size_t i = 1; i < count; ++i) {
        auto n = std::to_string(i);
        if (i % 2 == 1)
            out.push_back({"user",
                "  Could you look at the report " + n
                    + " again? The figures for the caf\xc3\xa9 in M\xc3\xbcnchen look off by about 5 "
                      "\xe2\x82\xac, "
                      "and the summary says the opposite of the table. Please check both and tell me which "
                      "one is right \xf0\x9f\x99\x82\n"});
        else
            out.push_back({"assistant",
                "<think>\nThe person asks about report " + n
                    + ". I should compare the table with the summary before answering.\n</think>\n\n"
                      "I checked report "
                    + n
                    + ": the table is right and the summary is wrong. The summary rounds the caf\xc3\xa9's "
                      "costs down twice, which is where the 5 \xe2\x82\xac go missing. I changed the summary "
                      "to match the table and left a note at the top.  \n"});
    }
    return out;
}

struct Case {
    std::size_t messages;
    int renders; // per timed run
};
Case const CASES[] = {{2, 400}, {200, 20}};

std::string case_json(std::vector<gguf::ChatMessage> const& messages, int renders)
{
    std::string out = "{\"messages\":[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        out += i ? ",{\"role\":" : "{\"role\":";
        json::append_string(out, messages[i].role);
        out += ",\"content\":";
        json::append_string(out, messages[i].content);
        out += '}';
    }
    return out + "],\"add_generation_prompt\":true,\"renders\":" + std::to_string(renders) + "}";
}

void bench_render()
{
    auto list = json::parse(run("node tests/unit/gguf/ollama_templates.mjs", ""));
    if (!list || !list->as_array())
        fail("the templates of @huggingface/ollama-utils could not be read");
    auto const& entries = *list->as_array();
    std::vector<std::string> sources;
    for (auto const& m : MODELS) {
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i]["model"].as_string() == m.model)
                sources.emplace_back(entries[i]["gguf"].as_string().value_or(""));
        if (sources.size() != std::size_t(&m - MODELS) + 1)
            fail(std::string("no template for ") + m.model);
    }
    std::vector<std::vector<gguf::ChatMessage>> conversations;
    std::string request = "{\"templates\":[";
    for (std::size_t i = 0; i < sources.size(); ++i) {
        request += i ? "," : "";
        json::append_string(request, sources[i]);
    }
    request += "],\"cases\":[";
    for (auto const& c : CASES) {
        conversations.push_back(conversation(c.messages));
        request += conversations.size() > 1 ? "," : "";
        request += case_json(conversations.back(), c.renders);
    }
    request += "]}";
    // Both sides are measured in turn, several times, and each keeps its best: on a machine other
    // work keeps busy, a side measured only while the load was high would decide the ratio.
    constexpr int ROUNDS = 3;
    std::size_t const count = sources.size() * std::size(CASES);
    std::vector<double> ours(count, 1e300), baseline(count, 1e300);
    auto env = gguf::env();
    std::vector<gguf::jinja::Template> compiled;
    for (std::size_t t = 0; t < sources.size(); ++t) {
        auto c = env.compile(sources[t]);
        if (!c)
            fail(std::string(MODELS[t].name) + " does not parse: " + c.error().full_text());
        compiled.push_back(std::move(*c));
    }
    std::vector<std::vector<std::pair<std::string, gguf::jinja::Value>>> variables;
    for (auto const& conversation : conversations)
        variables.push_back(gguf::render_variables(conversation));
    for (int round = 0; round < ROUNDS; ++round) {
        auto jinja = json::parse(run("/usr/bin/python3 tests/unit/gguf/jinja_oracle.py --time", request));
        if (!jinja || !jinja->as_array() || jinja->as_array()->size() != count)
            fail("python3-jinja2 gave no answer");
        for (std::size_t t = 0; t < sources.size(); ++t)
            for (std::size_t c = 0; c < std::size(CASES); ++c) {
                std::size_t at = t * std::size(CASES) + c;
                auto const& expected = (*jinja->as_array())[at];
                std::string label
                    = std::string(MODELS[t].name) + " on " + std::to_string(CASES[c].messages) + " messages";
                if (expected["ok"].as_bool() != true)
                    fail("python3-jinja2 does not render " + label);
                auto rendered = env.render(compiled[t], variables[c]);
                if (!rendered || *rendered != expected["text"].as_string())
                    fail(label + " does not render byte for byte as python3-jinja2 renders it");
                volatile std::size_t sink = 0;
                double took = best_cpu_seconds([&] {
                    for (int i = 0; i < CASES[c].renders; ++i) {
                        auto r = env.render(compiled[t], variables[c]);
                        sink = sink + (r ? r->size() : 0);
                    }
                }) / CASES[c].renders;
                ours[at] = std::min(ours[at], took);
                baseline[at] = std::min(baseline[at], expected["seconds"].as_f64().value_or(0));
            }
    }
    double ours_total[std::size(CASES)] = {}, jinja_total[std::size(CASES)] = {};
    for (std::size_t t = 0; t < sources.size(); ++t)
        for (std::size_t c = 0; c < std::size(CASES); ++c) {
            std::size_t at = t * std::size(CASES) + c;
            bench::report("template-render-" + std::to_string(CASES[c].messages) + "-" + MODELS[t].name,
                ours[at], baseline[at], "s");
            ours_total[c] += ours[at];
            jinja_total[c] += baseline[at];
        }
    for (std::size_t c = 0; c < std::size(CASES); ++c)
        bench::report(
            "template-render-" + std::to_string(CASES[c].messages), ours_total[c], jinja_total[c], "s");
}

} // namespace

int main(int argc, char** argv)
{
    if (bench::selected("template-render", argc, argv))
        bench_render();
}
