// provider-decode: decoding a 5 MB Anthropic event stream of small text deltas (cut into 16 KiB
// body pieces) into turn events, through the reader, the decoder and the reply stream, over the
// time a bare JSON parse of the same events' data takes. provider-decode-openai: the same for an
// OpenAI-compatible stream of chunks.
#include "core/json/json.hpp"
#include "core/providers/anthropic.hpp"
#include "core/providers/openai.hpp"
#include "core/providers/reply_stream.hpp"
#include "core/providers/sse.hpp"
#include "tools/bench/bench.hpp"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace qlm;

// The same events twice: `body` is the stream as it would arrive, `data` the JSON of each event in
// the same order. The length of `data` is thus the number of events sent.
struct Corpus {
    std::string body;
    std::vector<std::string> data;
};

// Adds whole events until the body holds at least 5,000,000 bytes, so the last one may run past
// that but is never cut. No closing event is added; the stream ends where the bytes end.
Corpus make_corpus(bool anthropic)
{
    // Quotes and newlines have to be escaped in JSON, so the decoder must also unescape text. A
    // newline in a word cannot break the `data:` line for the same reason.
    static char const* const WORDS[] = {"the", " agent", " wrote", " a", " file", " caf\xc3\xa9", " model",
        "\n", " \"quoted\"", " answer", " \xe2\x82\xac", " with", " tests", "."};
    // The fixed seed gives the same corpus on each run with the same standard library.
    std::mt19937 random(42);
    Corpus corpus;
    while (corpus.body.size() < 5 * 1000 * 1000) {
        std::string piece;
        int const words = std::uniform_int_distribution<int>(1, 4)(random);
        for (int i = 0; i < words; ++i)
            piece += WORDS[std::uniform_int_distribution<std::size_t>(0, std::size(WORDS) - 1)(random)];
        json::Value delta = anthropic
            ? json::Value(json::Object {{"type", "content_block_delta"}, {"index", 0},
                {"delta", json::Object {{"type", "text_delta"}, {"text", piece}}}})
            : json::Value(json::Object {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"},
                {"choices",
                    json::Array {
                        json::Object {{"index", 0}, {"delta", json::Object {{"content", piece}}}}}}});
        auto data = json::to_string(delta);
        // The Anthropic format names each event on a line of its own; the OpenAI one has only the
        // data line.
        corpus.body += anthropic ? "event: content_block_delta\ndata: " : "data: ";
        corpus.body += data;
        corpus.body += "\n\n";
        // Moved last, after its text has been copied into the body.
        corpus.data.push_back(std::move(data));
    }
    return corpus;
}

// Keeps a reference to `body`, which must outlive the source, and its own position, so each call
// starts again from the first byte. A body of 40,000 bytes comes as 16,384, 16,384 and 7,232, then
// an empty optional marks the end. The cuts ignore event borders, so the reader has to join events
// split between two pieces.
providers::ByteSource pieces_of(std::string const& body)
{
    return [&body, at = std::size_t(0)]() mutable -> Result<std::optional<std::string>> {
        if (at >= body.size())
            return std::optional<std::string>();
        auto piece = body.substr(at, 16 * 1024);
        at += piece.size();
        return std::optional<std::string>(std::move(piece));
    };
}

std::size_t decode(Corpus const& corpus, bool anthropic)
{
    std::size_t events = 0;
    auto count = [&](auto stream) {
        // Counts only events of the variant's first alternative; others are read but left out. One
        // such event per delta is what `main` expects.
        while (auto event = stream->next())
            events += event->index() == 0;
    };
    // The decoder lives inside the lambda and keeps its state from event to event. A new one is
    // made on each call, so no run starts with the state of the one before.
    if (anthropic)
        count(providers::make_reply_stream(providers::sse_events(pieces_of(corpus.body)),
            [decoder = providers::AnthropicDecoder {}](auto const& item, auto& out) mutable {
                providers::decode_anthropic_event(decoder, item, out);
            }));
    else
        count(providers::make_reply_stream(providers::sse_events(pieces_of(corpus.body)),
            [decoder = providers::ChunkDecoder {}](auto const& item, auto& out) mutable {
                providers::decode_openai_chunk(decoder, item, out);
            }));
    return events;
}

std::size_t parse_only(Corpus const& corpus)
{
    std::size_t values = 0;
    // Adds 1 for each text that parses, so a failure shows up as a count that is too low.
    for (auto const& data : corpus.data)
        values += json::parse(data).has_value();
    return values;
}

} // namespace

int main(int argc, char** argv)
{
    for (bool anthropic : {true, false}) {
        char const* name = anthropic ? "provider-decode" : "provider-decode-openai";
        if (!bench::selected(name, argc, argv))
            continue;
        double ours = 0;
        double baseline = 0;
        // Built outside the timed parts, and only for a selected benchmark.
        auto corpus = make_corpus(anthropic);
        std::size_t decoded = 0;
        std::size_t parsed = 0;
        // Each run overwrites `decoded`, so the check below sees the count of the last run and not
        // a sum over seven.
        ours = bench::best_seconds(7, [&] { decoded = decode(corpus, anthropic); });
        baseline = bench::best_seconds(7, [&] { parsed = parse_only(corpus); });
        // All three counts must agree, or the two times would stand for different amounts of work.
        // A mismatch ends the program, so a failure in the Anthropic round also leaves the OpenAI
        // one unrun.
        if (decoded != parsed || decoded != corpus.data.size()) {
            std::fprintf(stderr, "provider-decode: %zu events decoded, %zu parsed, %zu sent\n", decoded,
                parsed, corpus.data.size());
            return 1;
        }
        bench::report(name, ours, baseline, "s");
    }
    return 0;
}
