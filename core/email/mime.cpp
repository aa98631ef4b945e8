#include "core/email/email.hpp"

#include "core/base/ids.hpp"
#include "core/base/text.hpp"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include <memory>
#include <mutex>

namespace qlm::email {

namespace {

void start_gmime()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

struct GFree {
    void operator()(char* text) const { g_free(text); }
};
using OwnedText = std::unique_ptr<char, GFree>;

Owned<GMimeMessage> parse(std::string_view bytes)
{
    start_gmime();
    Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return Owned<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

void address_pieces(InternetAddressList* list, std::vector<std::string>& pieces)
{
    if (!list)
        return;
    int const count = internet_address_list_length(list);
    for (int n = 0; n < count; ++n) {
        InternetAddress* address = internet_address_list_get_address(list, n);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            address_pieces(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), pieces);
            continue;
        }
        char const* name = internet_address_get_name(address);
        char const* addr = INTERNET_ADDRESS_IS_MAILBOX(address)
            ? internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))
            : nullptr;
        std::string mailbox = addr ? text::to_valid_utf8(addr) : std::string();
        if (name && *name)
            pieces.push_back(fmt::format("{} <{}>", text::to_valid_utf8(name), mailbox));
        else
            pieces.push_back(std::move(mailbox));
    }
}

} // namespace

namespace detail {

std::string address_list_text(InternetAddressList* list)
{
    std::vector<std::string> pieces;
    address_pieces(list, pieces);
    return fmt::format("{}", fmt::join(pieces, ", "));
}

} // namespace detail

namespace {

std::string date_text(GMimeMessage* message)
{
    GDateTime* date = g_mime_message_get_date(message);
    if (!date)
        return {};
    auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", g_date_time_get_year(date),
        g_date_time_get_month(date), g_date_time_get_day_of_month(date), g_date_time_get_hour(date),
        g_date_time_get_minute(date), g_date_time_get_second(date));
    auto const offset_minutes = g_date_time_get_utc_offset(date) / G_TIME_SPAN_MINUTE;
    if (offset_minutes == 0)
        return text + "Z";
    auto const whole = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    return text + fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', whole / 60, whole % 60);
}

std::string subject_text(GMimeMessage* message)
{
    char const* subject = g_mime_message_get_subject(message);
    return subject ? text::to_valid_utf8(subject) : std::string();
}

// Every character from "<" to the next ">" goes; a ">" outside a tag goes too.
std::string without_tags(std::string_view html)
{
    std::string out;
    bool in_tag = false;
    for (char c : html) {
        if (c == '<')
            in_tag = true;
        else if (c == '>')
            in_tag = false;
        else if (!in_tag)
            out += c;
    }
    return out;
}

struct Walk {
    std::optional<std::string> plain;
    std::optional<std::string> html;
    std::vector<std::string> attachments;
};

std::string text_of(GMimeTextPart* part)
{
    OwnedText text(g_mime_text_part_get_text(part));
    return text ? text::to_valid_utf8(text.get()) : std::string();
}

void walk(GMimeObject* object, Walk& found)
{
    if (GMIME_IS_MULTIPART(object)) {
        auto* multipart = GMIME_MULTIPART(object);
        int const count = g_mime_multipart_get_count(multipart);
        for (int n = 0; n < count; ++n)
            walk(g_mime_multipart_get_part(multipart, n), found);
        return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
        char const* name = g_mime_object_get_content_disposition_parameter(object, "filename");
        found.attachments.emplace_back(name && *name ? text::to_valid_utf8(name) : "attachment");
        return;
    }
    if (!GMIME_IS_PART(object))
        return;
    auto* part = GMIME_PART(object);
    GMimeContentType* type = g_mime_object_get_content_type(object);
    bool const is_text = GMIME_IS_TEXT_PART(object) && type && g_mime_content_type_is_type(type, "text", "*");
    if (!g_mime_part_is_attachment(part) && is_text) {
        if (g_mime_content_type_is_type(type, "text", "html")) {
            if (!found.html)
                found.html = text_of(GMIME_TEXT_PART(object));
            return;
        }
        if (!found.plain)
            found.plain = text_of(GMIME_TEXT_PART(object));
        return;
    }
    char const* name = g_mime_part_get_filename(part);
    found.attachments.emplace_back(name && *name ? text::to_valid_utf8(name) : "attachment");
}

} // namespace

std::optional<ParsedHeaders> parse_headers(std::string_view bytes)
{
    auto message = parse(bytes);
    if (!message)
        return std::nullopt;
    return ParsedHeaders {
        .from = detail::address_list_text(g_mime_message_get_from(message.get())),
        .to = detail::address_list_text(g_mime_message_get_to(message.get())),
        .subject = subject_text(message.get()),
        .date = date_text(message.get()),
    };
}

std::optional<MailMessage> parse_message(std::string_view bytes)
{
    auto message = parse(bytes);
    if (!message)
        return std::nullopt;
    MailMessage read;
    read.from = detail::address_list_text(g_mime_message_get_from(message.get()));
    read.to = detail::address_list_text(g_mime_message_get_to(message.get()));
    read.subject = subject_text(message.get());
    read.date = date_text(message.get());
    Walk found;
    if (GMimeObject* body = g_mime_message_get_mime_part(message.get()))
        walk(body, found);
    std::string body = found.plain ? std::move(*found.plain) : found.html ? without_tags(*found.html) : std::string();
    read.body = std::string(text::first_chars(body, BODY_LIMIT));
    read.attachments = std::move(found.attachments);
    return read;
}

namespace {

Error not_an_address(std::string_view text)
{
    return Error::format(ErrorKind::InvalidInput, "not a valid address: {}", text);
}

// One mailbox of the text, or the address error.
Result<Owned<InternetAddress>> one_mailbox(std::string_view text)
{
    if (text.find_first_of("\r\n") != std::string_view::npos)
        return fail(not_an_address(text));
    Owned<InternetAddressList> list(internet_address_list_parse(nullptr, std::string(text).c_str()));
    if (!list || internet_address_list_length(list.get()) != 1)
        return fail(not_an_address(text));
    InternetAddress* address = internet_address_list_get_address(list.get(), 0);
    if (!INTERNET_ADDRESS_IS_MAILBOX(address))
        return fail(not_an_address(text));
    std::string_view addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
    auto at = addr.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == addr.size())
        return fail(not_an_address(text));
    g_object_ref(address);
    return Owned<InternetAddress>(address);
}

Result<> add_recipients(GMimeMessage* message, GMimeAddressType type, std::string_view list,
    std::vector<std::string>& envelope)
{
    std::size_t begin = 0;
    for (;;) {
        auto comma = list.find(',', begin);
        auto part = list.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
        auto mailbox = QLM_TRY(one_mailbox(part));
        envelope.emplace_back(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(mailbox.get())));
        internet_address_list_add(g_mime_message_get_addresses(message, type), mailbox.get());
        if (comma == std::string_view::npos)
            return {};
        begin = comma + 1;
    }
}

} // namespace

Result<BuiltMessage> build_message(config::EmailAccount const& account, Outgoing const& outgoing)
{
    start_gmime();
    if (outgoing.subject.find_first_of("\r\n") != std::string::npos)
        return fail("the subject may not hold a line break", ErrorKind::InvalidInput);
    auto sender_text
        = account.display_name.empty() ? account.address : fmt::format("{} <{}>", account.display_name, account.address);
    auto sender = QLM_TRY(one_mailbox(sender_text));
    Owned<GMimeMessage> message(g_mime_message_new(TRUE));
    BuiltMessage built;
    built.from = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(sender.get()));
    internet_address_list_add(g_mime_message_get_from(message.get()), sender.get());
    QLM_TRY(add_recipients(message.get(), GMIME_ADDRESS_TYPE_TO, outgoing.to, built.recipients));
    if (!outgoing.cc.empty())
        QLM_TRY(add_recipients(message.get(), GMIME_ADDRESS_TYPE_CC, outgoing.cc, built.recipients));
    g_mime_message_set_subject(message.get(), outgoing.subject.c_str(), "utf-8");
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(message.get(), now);
    g_date_time_unref(now);
    auto domain = built.from.substr(built.from.find('@') + 1);
    g_mime_message_set_message_id(message.get(), fmt::format("{}@{}", ids::new_uuid_v4(), domain).c_str());
    Owned<GMimeTextPart> body(g_mime_text_part_new_with_subtype("plain"));
    g_mime_text_part_set_text(body.get(), outgoing.body.c_str());
    g_mime_text_part_set_charset(body.get(), "utf-8");
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(body.get()));
    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    OwnedText text(g_mime_object_to_string(GMIME_OBJECT(message.get()), options));
    g_mime_format_options_free(options);
    if (!text)
        return fail("the message could not be written", ErrorKind::Other);
    built.text = text.get();
    return built;
}

} // namespace qlm::email
