#pragma once

#include "core/providers/provider.hpp"
#include "core/providers/sse.hpp"

#include <cstddef>
#include <utility>
#include <vector>

// The reply stream of the HTTP providers: a reader cutting the body, and a decoder turning each
// of its items into turn events, handed out one by one as they come. A decoder may also have
// `finish(events)`, run once when the body ends, and `stopped()`, which ends the reply early.
namespace qlm::providers {

template <typename Reader, typename Decoder>
class DecodedReplyStream final : public ReplyStream {
public:
    DecodedReplyStream(Reader reader, Decoder decoder)
        : m_reader(std::move(reader))
        , m_decoder(std::move(decoder))
    {
    }

    std::optional<records::TurnEvent> next() override
    {
        while (m_taken == m_events.size()) {
            if (m_ended)
                return std::nullopt;
            m_events.clear();
            m_taken = 0;
            auto item = m_reader.next();
            if (!item) {
                m_ended = true;
                // A decoder that knows how a complete reply ends says so when the body stops short.
                if constexpr (requires { m_decoder.finish(m_events); })
                    m_decoder.finish(m_events);
                continue;
            }
            m_decoder(*item, m_events);
            // A decoder that gave up on the reply (a tool call past its size limit) ends it here.
            if constexpr (requires { m_decoder.stopped(); })
                m_ended = m_ended || m_decoder.stopped();
        }
        return std::move(m_events[m_taken++]);
    }

private:
    Reader m_reader;
    Decoder m_decoder;
    std::vector<records::TurnEvent> m_events;
    std::size_t m_taken = 0;
    bool m_ended = false;
};

template <typename Reader, typename Decoder>
ReplyStreamPtr make_reply_stream(Reader reader, Decoder decoder)
{
    return std::make_unique<DecodedReplyStream<Reader, Decoder>>(std::move(reader), std::move(decoder));
}

} // namespace qlm::providers
