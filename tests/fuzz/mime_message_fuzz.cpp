// Feeds a received message, as a mail server hands it over, to the readers of its headers and of
// the whole message: nothing may crash, every text they give is valid UTF-8, the body is cut to
// its limit, and both readers agree on the headers.
#include "core/base/text.hpp"
#include "core/email/email.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace qlm;
    auto const input = fuzz::text_of(data, size);
    auto const headers = email::parse_headers(input);
    auto const message = email::parse_message(input);
    fuzz::check(headers.has_value() == message.has_value(), "both readers take the same messages");
    if (!message)
        return 0;
    fuzz::check(headers->from == message->from && headers->to == message->to && headers->subject == message->subject
            && headers->date == message->date,
        "both readers read the same headers");
    for (auto const* piece : {&message->from, &message->to, &message->subject, &message->date, &message->body})
        fuzz::check(text::is_valid_utf8(*piece), "a message's texts are valid UTF-8");
    for (auto const& name : message->attachments)
        fuzz::check(text::is_valid_utf8(name) && !name.empty(), "an attachment's name is valid UTF-8");
    fuzz::check(text::char_count(message->body) <= email::BODY_LIMIT, "a body is cut to its limit");
    return 0;
}
