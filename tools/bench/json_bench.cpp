// json-read and json-write: our time over nlohmann-json's for the same work (parse a document
// held as bytes into a value tree; write that tree back as compact text), summed over two
// documents: a 10 MiB list of chat messages and a 64 MiB document of base64 texts.
// json-memory: the peak of the memory a read allocates, over the document's size (the larger
// of the two documents' ratios); the document's own buffer is not counted.
#include "core/json/json.hpp"
#include "tools/bench/bench.hpp"

#include <nlohmann/json.hpp>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

namespace {

std::size_t g_current = 0;
std::size_t g_peak = 0;

void* counted_alloc(std::size_t size)
{
    void* p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    g_current += malloc_usable_size(p);
    if (g_current > g_peak)
        g_peak = g_current;
    return p;
}

void counted_free(void* p) noexcept
{
    if (!p)
        return;
    g_current -= malloc_usable_size(p);
    std::free(p);
}

} // namespace

void* operator new(std::size_t size)
{
    return counted_alloc(size);
}
void* operator new[](std::size_t size)
{
    return counted_alloc(size);
}
void operator delete(void* p) noexcept
{
    counted_free(p);
}
void operator delete[](void* p) noexcept
{
    counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    counted_free(p);
}

namespace {

using namespace qlm;

std::string words(std::mt19937& random, int count)
{
    static char const* const WORDS[]
        = {"the", "agent", "wrote", "a", "file", "caf\xc3\xa9", "model", "answer", "with", "\"quotes\"",
            "tab\there", "line\nbreak", "\xe2\x82\xac", "schedule", "meeting", "tomorrow", "summary", "of",
            "results", "\xf0\x9f\x98\x80", "and", "then", "it", "ran", "the", "tests"};
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i)
            text += ' ';
        text += WORDS[random() % (sizeof WORDS / sizeof *WORDS)];
    }
    return text;
}

std::string uuid(std::mt19937& random)
{
    static char const HEX[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 36; ++i)
        id += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : HEX[random() % 16];
    return id;
}

// About 10 MiB of messages as the store and the API pass them.
std::string chat_document()
{
    std::mt19937 random(7);
    json::Array messages;
    std::string session = uuid(random);
    std::size_t size = 0;
    while (size < 10u * 1024 * 1024) {
        json::Object message;
        message.insert_or_assign("id", json::Value(uuid(random)));
        message.insert_or_assign("session_id", json::Value(session));
        message.insert_or_assign("role", json::Value(random() % 2 ? "user" : "assistant"));
        message.insert_or_assign(
            "content", json::Value(words(random, 10 + static_cast<int>(random() % 120))));
        message.insert_or_assign(
            "model", random() % 2 ? json::Value("anthropic/claude-sonnet-4-5") : json::Value());
        message.insert_or_assign("kind", json::Value("text"));
        if (random() % 4 == 0) {
            json::Object data;
            data.insert_or_assign("tokens", json::Value(static_cast<std::uint64_t>(random() % 5000)));
            data.insert_or_assign("cost", json::Value(static_cast<double>(random() % 100000) / 7.0));
            data.insert_or_assign("ok", json::Value(true));
            message.insert_or_assign("data", json::Value(std::move(data)));
        } else {
            message.insert_or_assign("data", json::Value());
        }
        message.insert_or_assign("created_at", json::Value("2025-01-02T03:04:05.678Z"));
        message.insert_or_assign("origin_node", json::Value(uuid(random)));
        json::Value value(std::move(message));
        size += json::to_string(value).size() + 1;
        messages.push_back(std::move(value));
    }
    return json::to_string(json::Value(std::move(messages)));
}

// 64 MiB of base64 texts, as attachments and sync bundles carry them.
std::string base64_document()
{
    static char const ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(11);
    std::string text = "{\"files\":[";
    for (int i = 0; i < 64; ++i) {
        if (i)
            text += ',';
        text += "{\"name\":\"file" + std::to_string(i) + ".png\",\"data\":\"";
        for (int j = 0; j < 1024 * 1024 - 48; ++j)
            text += ALPHABET[random() % 64];
        text += "\"}";
    }
    text += "]}";
    return text;
}

struct Measures {
    double ours_read = 0;
    double theirs_read = 0;
    double ours_write = 0;
    double theirs_write = 0;
    double memory_ratio = 0;
    std::size_t peak = 0;
    std::size_t size = 0;
};

void measure(std::string const& document, int runs, Measures& total)
{
    total.ours_read += bench::best_seconds(runs, [&] {
        auto value = json::parse_bytes(document);
        if (!value)
            std::abort();
    });
    total.theirs_read += bench::best_seconds(runs, [&] {
        auto value = nlohmann::json::parse(document);
        if (value.is_null())
            std::abort();
    });

    std::size_t before = g_current;
    g_peak = g_current;
    json::Value ours = *json::parse_bytes(document);
    std::size_t peak = g_peak - before;
    double ratio = static_cast<double>(peak) / static_cast<double>(document.size());
    if (ratio > total.memory_ratio) {
        total.memory_ratio = ratio;
        total.peak = peak;
        total.size = document.size();
    }
    nlohmann::json theirs = nlohmann::json::parse(document);

    total.ours_write += bench::best_seconds(runs, [&] {
        auto text = json::to_string(ours);
        if (text.empty())
            std::abort();
    });
    total.theirs_write += bench::best_seconds(runs, [&] {
        auto text = theirs.dump();
        if (text.empty())
            std::abort();
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (!bench::selected("json-read", argc, argv) && !bench::selected("json-write", argc, argv)
        && !bench::selected("json-memory", argc, argv))
        return 0;
    Measures total;
    measure(chat_document(), 5, total);
    measure(base64_document(), 3, total);
    if (bench::selected("json-read", argc, argv))
        bench::report("json-read", total.ours_read, total.theirs_read, "s");
    if (bench::selected("json-write", argc, argv))
        bench::report("json-write", total.ours_write, total.theirs_write, "s");
    if (bench::selected("json-memory", argc, argv))
        bench::report(
            "json-memory", static_cast<double>(total.peak), static_cast<double>(total.size), "bytes");
    return 0;
}
