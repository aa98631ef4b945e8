// json-read and json-write: our time over each alternative's for the same work (parse a document
// held as bytes into a value tree; write that tree back as compact text), over nlohmann-json,
// RapidJSON (its DOM, validating UTF-8) and simdjson (its DOM, which checks UTF-8 too; it only
// reads). One line for each document a node reads every day: a 1 MB chat export, a 100 KB settings
// file, and 20,000 small stream events read one by one (summed); each alternative's best time over
// rounds that measure them in turn. nlohmann-json also over the large ones (a 10 MiB list of chat
// messages, a 64 MiB document of base64 texts), summed.
// json-utf8-check: the whole-text UTF-8 check that every checking read begins with, over
// simdjson's own validator (its fastest kernel for this processor), on the everyday documents.
// json-memory: the peak of the memory a read allocates over the document's size (the larger of
// the large documents' ratios), and over RapidJSON's DOM reading the everyday documents.
#include "core/base/text.hpp"
#include "core/json/json.hpp"
#include "tools/bench/bench.hpp"

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <utility>

namespace {

// Allocations are counted only while a memory measure runs, so the timed reads pay nothing for it;
// what is freed in that window was allocated in it.
bool g_counting = false;
std::size_t g_current = 0;
std::size_t g_peak = 0;

void* counted_alloc(std::size_t size)
{
    void* p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    if (g_counting) {
        g_current += malloc_usable_size(p);
        g_peak = std::max(g_peak, g_current);
    }
    return p;
}

void counted_free(void* p) noexcept
{
    if (!p)
        return;
    if (g_counting)
        g_current -= malloc_usable_size(p);
    std::free(p);
}

// RapidJSON allocates through its own allocator, not operator new: counted the same way.
struct CountingAllocator {
    static bool const kNeedFree = true;
    void* Malloc(std::size_t size) { return size ? counted_alloc(size) : nullptr; }
    void* Realloc(void* old, std::size_t, std::size_t size)
    {
        if (size == 0) {
            counted_free(old);
            return nullptr;
        }
        std::size_t before = old && g_counting ? malloc_usable_size(old) : 0;
        void* p = std::realloc(old, size);
        if (!p)
            throw std::bad_alloc();
        if (g_counting) {
            g_current = g_current - before + malloc_usable_size(p);
            g_peak = std::max(g_peak, g_current);
        }
        return p;
    }
    static void Free(void* p) noexcept { counted_free(p); }
};

using RapidDocument = rapidjson::GenericDocument<rapidjson::UTF8<>,
    rapidjson::MemoryPoolAllocator<CountingAllocator>, CountingAllocator>;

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

// Messages as the store and the API pass them, about `bytes` of them.
std::string chat_document(std::size_t bytes)
{
    std::mt19937 random(7);
    json::Array messages;
    std::string session = uuid(random);
    std::size_t size = 0;
    while (size < bytes) {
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

// About 100 KB of settings: providers, agents with their rules, triggers and tool switches.
std::string settings_document()
{
    std::mt19937 random(13);
    json::Object root;
    json::Array providers;
    for (int i = 0; i < 40; ++i) {
        providers.push_back(json::Value(json::Object {
            {"id", json::Value("provider-" + std::to_string(i))},
            {"kind", json::Value(i % 3 ? "openai" : "anthropic")},
            {"base_url", json::Value("https://api.example" + std::to_string(i) + ".com/v1")},
            {"enabled", json::Value(i % 4 != 0)},
            {"timeout_seconds", json::Value(static_cast<std::uint64_t>(30 + i))},
            {"models", json::Value(json::Array {json::Value("model-a"), json::Value("model-b")})},
        }));
    }
    root.insert_or_assign("providers", json::Value(std::move(providers)));
    json::Array agents;
    for (int i = 0; i < 120; ++i) {
        json::Array rules;
        for (int j = 0; j < 4; ++j)
            rules.push_back(json::Value(words(random, 12)));
        agents.push_back(json::Value(json::Object {
            {"slug", json::Value("agent-" + std::to_string(i))},
            {"name", json::Value(words(random, 2))},
            {"model", json::Value("provider-1/model-a")},
            {"temperature", json::Value(static_cast<double>(random() % 100) / 100.0)},
            {"max_tokens", json::Value(static_cast<std::uint64_t>(1024 + random() % 8192))},
            {"tools",
                json::Value(json::Object {{"files", json::Value(true)}, {"shell", json::Value(i % 2 == 0)},
                    {"web", json::Value(true)}, {"mail", json::Value(false)}})},
            {"rules", json::Value(std::move(rules))},
            {"schedule", json::Value("*/15 9-17 * * 1-5")},
        }));
    }
    root.insert_or_assign("agents", json::Value(std::move(agents)));
    return json::to_string(json::Value(std::move(root)));
}

// A model service's streamed reply: 20,000 small events, each read as a document of its own.
std::vector<std::string> stream_events()
{
    std::mt19937 random(17);
    std::vector<std::string> events;
    for (int i = 0; i < 20'000; ++i) {
        json::Value event(json::Object {
            {"id", json::Value("chatcmpl-" + uuid(random))},
            {"object", json::Value("chat.completion.chunk")},
            {"created", json::Value(static_cast<std::uint64_t>(1735000000 + i))},
            {"model", json::Value("model-a")},
            {"choices",
                json::Value(json::Array {json::Value(json::Object {{"index", json::Value(std::uint64_t(0))},
                    {"delta", json::Value(json::Object {{"content", json::Value(words(random, 3))}})},
                    {"finish_reason", json::Value()}})})},
        });
        events.push_back(json::to_string(event));
    }
    return events;
}

// One alternative's read (and, where it writes, its write) of one document.
struct Timings {
    double read = 0;
    double write = 0;
};

struct Alternatives {
    Timings ours, nlohmann, rapid;
    double simd_read = 0;
};

// An everyday document, or a stream of small ones read one by one, under the name its lines carry.
struct Everyday {
    char const* name;
    std::vector<std::string> texts;
};

// Each time the faster of the two.
void keep_best(Alternatives& best, Alternatives const& round)
{
    for (auto [kept, now] : {std::pair {&best.ours, &round.ours}, std::pair {&best.nlohmann, &round.nlohmann},
             std::pair {&best.rapid, &round.rapid}}) {
        kept->read = std::min(kept->read, now->read);
        kept->write = std::min(kept->write, now->write);
    }
    best.simd_read = std::min(best.simd_read, round.simd_read);
}

template <typename Fn>
double over_all(std::vector<std::string> const& documents, int runs, Fn&& fn)
{
    return bench::best_seconds(runs, [&] {
        for (auto const& document : documents)
            fn(document);
    });
}

Alternatives measure_everyday(std::vector<std::string> const& documents, int runs)
{
    Alternatives took;
    took.ours.read = over_all(documents, runs, [](std::string const& d) {
        if (!json::parse_bytes(d))
            std::abort();
    });
    took.nlohmann.read = over_all(documents, runs, [](std::string const& d) {
        if (nlohmann::json::parse(d).is_null())
            std::abort();
    });
    took.rapid.read = over_all(documents, runs, [](std::string const& d) {
        RapidDocument doc;
        doc.Parse<rapidjson::kParseValidateEncodingFlag>(d.data(), d.size());
        if (doc.HasParseError())
            std::abort();
    });
    std::vector<simdjson::padded_string> padded;
    for (auto const& d : documents)
        padded.emplace_back(d);
    simdjson::dom::parser parser;
    took.simd_read = bench::best_seconds(runs, [&] {
        for (auto const& d : padded) {
            simdjson::dom::element element;
            if (parser.parse(d).get(element))
                std::abort();
        }
    });

    std::vector<json::Value> ours;
    std::vector<nlohmann::json> theirs;
    std::vector<RapidDocument> rapid(documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
        ours.push_back(*json::parse_bytes(documents[i]));
        theirs.push_back(nlohmann::json::parse(documents[i]));
        rapid[i].Parse<rapidjson::kParseValidateEncodingFlag>(documents[i].data(), documents[i].size());
    }
    took.ours.write = bench::best_seconds(runs, [&] {
        for (auto const& v : ours)
            if (json::to_string(v).empty())
                std::abort();
    });
    took.nlohmann.write = bench::best_seconds(runs, [&] {
        for (auto const& v : theirs)
            if (v.dump().empty())
                std::abort();
    });
    took.rapid.write = bench::best_seconds(runs, [&] {
        for (auto const& doc : rapid) {
            rapidjson::StringBuffer buffer;
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            doc.Accept(writer);
            if (buffer.GetSize() == 0)
                std::abort();
        }
    });
    return took;
}

// The peak a read of one document allocates while its tree lives.
template <typename Tree, typename Fn>
std::size_t peak_of(Fn&& read)
{
    g_current = 0;
    g_peak = 0;
    g_counting = true;
    {
        std::optional<Tree> kept;
        read(kept);
    }
    g_counting = false;
    return g_peak;
}

std::size_t ours_peak(std::string const& document)
{
    return peak_of<json::Value>([&](auto& kept) { kept = *json::parse_bytes(document); });
}

std::size_t rapid_peak(std::string const& document)
{
    return peak_of<RapidDocument>([&](auto& kept) {
        kept.emplace();
        kept->template Parse<rapidjson::kParseValidateEncodingFlag>(document.data(), document.size());
    });
}

struct Large {
    double ours_read = 0, theirs_read = 0, ours_write = 0, theirs_write = 0;
    double memory_ratio = 0;
    std::size_t peak = 0, size = 0;
};

void measure_large(std::string const& document, int runs, Large& total)
{
    total.ours_read += bench::best_seconds(runs, [&] {
        if (!json::parse_bytes(document))
            std::abort();
    });
    total.theirs_read += bench::best_seconds(runs, [&] {
        if (nlohmann::json::parse(document).is_null())
            std::abort();
    });
    std::size_t peak = ours_peak(document);
    double ratio = static_cast<double>(peak) / static_cast<double>(document.size());
    if (ratio > total.memory_ratio) {
        total.memory_ratio = ratio;
        total.peak = peak;
        total.size = document.size();
    }
    json::Value ours = *json::parse_bytes(document);
    nlohmann::json theirs = nlohmann::json::parse(document);
    total.ours_write += bench::best_seconds(runs, [&] {
        if (json::to_string(ours).empty())
            std::abort();
    });
    total.theirs_write += bench::best_seconds(runs, [&] {
        if (theirs.dump().empty())
            std::abort();
    });
}

} // namespace

int main(int argc, char** argv)
{
    bool read = bench::selected("json-read", argc, argv);
    bool write = bench::selected("json-write", argc, argv);
    bool memory = bench::selected("json-memory", argc, argv);
    bool check = bench::selected("json-utf8-check", argc, argv);
    if (!read && !write && !memory && !check)
        return 0;

    std::vector<Everyday> everyday;
    everyday.push_back({"the 1 MB chat export", {chat_document(1'000'000)}});
    everyday.push_back({"the 100 KB settings file", {settings_document()}});
    everyday.push_back({"20,000 stream events", stream_events()});
    for (auto const& document : everyday) {
        // The alternatives are measured in turn, round after round, each keeping its best: on a busy
        // machine, one measured only while the load was high would decide its ratio.
        Alternatives took = measure_everyday(document.texts, 3);
        for (int round = 1; round < 5; ++round)
            keep_best(took, measure_everyday(document.texts, 3));
        std::string of = std::string(" of ") + document.name;
        if (read) {
            bench::report("json-read" + of + " over nlohmann-json", took.ours.read, took.nlohmann.read, "s");
            bench::report(
                "json-read" + of + " over RapidJSON (validating)", took.ours.read, took.rapid.read, "s");
            bench::report("json-read" + of + " over simdjson", took.ours.read, took.simd_read, "s");
        }
        if (write) {
            bench::report("json-write" + of + " over nlohmann-json", took.ours.write, took.nlohmann.write, "s");
            bench::report("json-write" + of + " over RapidJSON", took.ours.write, took.rapid.write, "s");
        }
    }
    if (check) {
        for (auto const& document : everyday) {
            double ours = 1e9, theirs = 1e9;
            for (int round = 0; round < 5; ++round) {
                ours = std::min(ours, over_all(document.texts, 20, [](std::string const& d) {
                    if (!text::is_valid_utf8(d))
                        std::abort();
                }));
                theirs = std::min(theirs, over_all(document.texts, 20, [](std::string const& d) {
                    if (!simdjson::validate_utf8(d.data(), d.size()))
                        std::abort();
                }));
            }
            bench::report(std::string("json-utf8-check of ") + document.name + " over simdjson's", ours, theirs, "s");
        }
    }
    if (memory) {
        std::size_t ours = 0, rapid = 0;
        // The whole documents; the small events allocate little each.
        for (auto const& document : everyday)
            if (document.texts.size() == 1) {
                ours += ours_peak(document.texts.front());
                rapid += rapid_peak(document.texts.front());
            }
        bench::report("json-memory over RapidJSON's DOM", static_cast<double>(ours),
            static_cast<double>(rapid), "bytes");
    }

    Large large;
    measure_large(chat_document(10u * 1024 * 1024), 5, large);
    measure_large(base64_document(), 3, large);
    if (read)
        bench::report(
            "json-read of large documents over nlohmann-json", large.ours_read, large.theirs_read, "s");
    if (write)
        bench::report(
            "json-write of large documents over nlohmann-json", large.ours_write, large.theirs_write, "s");
    if (memory)
        bench::report("json-memory of large documents over their size", static_cast<double>(large.peak),
            static_cast<double>(large.size), "bytes");
    return 0;
}
