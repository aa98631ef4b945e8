#include "core/email/email.hpp"

#include "core/base/encoding.hpp"
#include "core/base/ids.hpp"
#include "core/base/shared_library.hpp"
#include "core/base/text.hpp"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace qlm::email {

// GMime (with GLib and GObject, whose functions come through it), opened at the first message read
// or written rather than by the loader at every start: it brings more than a dozen libraries.
// clang-format off
#define QLM_GMIME_FUNCTIONS(X) \
    X(g_mime_init) X(g_mime_stream_mem_new_with_buffer) X(g_mime_parser_new_with_stream) \
    X(g_mime_parser_construct_message) X(internet_address_list_length) \
    X(internet_address_list_get_address) X(internet_address_group_get_members) \
    X(internet_address_get_name) X(internet_address_mailbox_get_addr) X(internet_address_group_get_type) \
    X(internet_address_mailbox_get_type) X(g_mime_message_get_date) \
    X(g_mime_text_part_get_text) X(g_mime_multipart_get_count) X(g_mime_multipart_get_part) \
    X(g_mime_object_get_content_disposition_parameter) X(g_mime_object_get_content_type) \
    X(g_mime_content_type_is_type) X(g_mime_part_is_attachment) X(g_mime_part_get_filename) \
    X(g_mime_multipart_get_type) X(g_mime_message_part_get_type) X(g_mime_part_get_type) \
    X(g_mime_text_part_get_type) X(g_mime_message_get_from) \
    X(g_mime_message_get_mime_part) X(internet_address_list_parse) X(internet_address_list_add) \
    X(g_mime_message_get_addresses) X(g_mime_message_new) X(g_mime_message_set_subject) \
    X(g_mime_message_set_date) X(g_mime_message_set_message_id) X(g_mime_text_part_new_with_subtype) \
    X(g_mime_data_wrapper_new_with_stream) X(g_mime_part_set_content) X(g_mime_part_get_best_content_encoding) \
    X(g_mime_part_set_content_encoding) X(g_mime_text_part_set_charset) X(g_mime_message_set_mime_part) \
    X(g_mime_format_options_new) X(g_mime_format_options_set_newline_format) X(g_mime_object_to_string) \
    X(g_mime_format_options_free) X(g_object_unref) X(g_object_ref) X(g_free) X(g_date_time_get_year) \
    X(g_date_time_get_month) X(g_date_time_get_day_of_month) X(g_date_time_get_hour) \
    X(g_date_time_get_minute) X(g_date_time_get_second) X(g_date_time_get_utc_offset) \
    X(g_date_time_new_now_local) X(g_date_time_unref) X(g_type_check_instance_is_a) \
    X(g_mime_object_get_header_list) X(g_mime_header_list_get_count) X(g_mime_header_list_get_header_at) \
    X(g_mime_header_get_name) X(g_mime_header_get_raw_value) X(g_mime_charset_iconv_name) \
    X(g_mime_utils_decode_8bit)
// clang-format on

struct GMimeLibrary {
    QLM_GMIME_FUNCTIONS(QLM_LIBRARY_MEMBER)
};

QLM_DEFINE_LIBRARY_LOAD(GMimeLibrary, load_gmime, "libgmime-3.0.so.0", QLM_GMIME_FUNCTIONS)

namespace {

// The library once started_gmime has succeeded: every use of GMime here comes after it.
GMimeLibrary const& gmime()
{
    return **load_gmime();
}

// The library opened and initialised once; its failure stays the answer.
Result<> started_gmime()
{
    auto loaded = load_gmime();
    if (!loaded)
        return fail(loaded.error());
    static std::once_flag once;
    std::call_once(once, [] { gmime().g_mime_init(); });
    return {};
}

// What the GObject type macros do, through the library's table: an instance of that type or one
// derived from it, never a null.
bool is_a(void* object, GType (*GMimeLibrary::*type)())
{
    return object
        && gmime().g_type_check_instance_is_a(static_cast<GTypeInstance*>(object), (gmime().*type)()) != 0;
}

// An instance whose type has been checked, as its own type.
template <typename T>
T* as(void* object)
{
    return static_cast<T*>(object);
}

struct Unref {
    void operator()(gpointer object) const { gmime().g_object_unref(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

struct GFree {
    void operator()(char* text) const { gmime().g_free(text); }
};
using OwnedText = std::unique_ptr<char, GFree>;

Owned<GMimeMessage> parse(std::string_view bytes)
{
    if (!started_gmime())
        return nullptr;
    Owned<GMimeStream> stream(gmime().g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    Owned<GMimeParser> parser(gmime().g_mime_parser_new_with_stream(stream.get()));
    return Owned<GMimeMessage>(gmime().g_mime_parser_construct_message(parser.get(), nullptr));
}

void address_pieces(InternetAddressList* list, std::vector<std::string>& pieces)
{
    if (!list)
        return;
    int const count = gmime().internet_address_list_length(list);
    for (int n = 0; n < count; ++n) {
        InternetAddress* address = gmime().internet_address_list_get_address(list, n);
        if (is_a(address, &GMimeLibrary::internet_address_group_get_type)) {
            address_pieces(
                gmime().internet_address_group_get_members(as<InternetAddressGroup>(address)), pieces);
            continue;
        }
        char const* name = gmime().internet_address_get_name(address);
        char const* addr = is_a(address, &GMimeLibrary::internet_address_mailbox_get_type)
            ? gmime().internet_address_mailbox_get_addr(as<InternetAddressMailbox>(address))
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

// Header texts, decoded here word by word: GMime runs the encoded-words of one charset together
// before decoding them, so that the "=" padding of the first base64 word ends the whole run.

bool same_name(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Bytes of no declared charset: UTF-8 when they are, else read through GMime's fall-back charsets.
std::string plain_text(std::string_view bytes)
{
    if (text::is_valid_utf8(bytes))
        return std::string(bytes);
    OwnedText decoded(gmime().g_mime_utils_decode_8bit(nullptr, bytes.data(), bytes.size()));
    return text::to_valid_utf8(decoded ? std::string_view(decoded.get()) : bytes);
}

// The bytes of `charset` (lower case) as UTF-8; a byte that is no character of it becomes U+FFFD,
// and bytes of a charset iconv does not know are read as plain text.
std::string charset_text(std::string_view bytes, std::string const& charset)
{
    if (charset == "utf-8" || charset == "utf8" || charset == "us-ascii")
        return text::to_valid_utf8(bytes);
    iconv_t const converter = ::iconv_open("UTF-8", gmime().g_mime_charset_iconv_name(charset.c_str()));
    if (converter == reinterpret_cast<iconv_t>(-1))
        return plain_text(bytes);
    std::string out;
    char block[1024];
    auto* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    // Until the input is taken, then once without input, which ends a charset that shifts states.
    for (;;) {
        char* to = block;
        std::size_t to_left = sizeof block;
        bool const last = in_left == 0;
        auto const done = last ? ::iconv(converter, nullptr, nullptr, &to, &to_left)
                               : ::iconv(converter, &in, &in_left, &to, &to_left);
        int const error = done == static_cast<std::size_t>(-1) ? errno : 0;
        out.append(block, static_cast<std::size_t>(to - block));
        if (error == E2BIG)
            continue;
        if (last)
            break;
        if (error != 0) {
            // A byte that is no character of the charset, or a character cut off at the end.
            text::append_utf8(out, text::REPLACEMENT_CHARACTER);
            ++in;
            --in_left;
        }
    }
    ::iconv_close(converter);
    return text::to_valid_utf8(out);
}

struct Piece {
    bool word = false;
    // A word's charset, lower case and without a language; its decoded bytes. Plain text as written.
    std::string charset;
    std::string bytes;
};

// The encoded-word "=?charset?B?text?=" or "=?charset?Q?text?=" at the start of `text`, decoded,
// and its length; none when it is no well-formed word.
std::optional<std::pair<Piece, std::size_t>> encoded_word(std::string_view text)
{
    auto const token_char = [](char c) {
        return c > ' ' && c < 0x7f
            && std::string_view("()<>@,;:\\\"/[]?.=").find(c) == std::string_view::npos;
    };
    auto const charset_end = text.find('?', 2);
    if (!text.starts_with("=?") || charset_end == std::string_view::npos || charset_end == 2
        || charset_end + 2 >= text.size() || text[charset_end + 2] != '?')
        return std::nullopt;
    auto const charset = text.substr(2, charset_end - 2);
    auto const begin = charset_end + 3;
    auto const end = text.find('?', begin);
    if (end == std::string_view::npos || end + 1 >= text.size() || text[end + 1] != '='
        || !std::ranges::all_of(charset, token_char))
        return std::nullopt;
    auto const encoded = text.substr(begin, end - begin);
    if (!std::ranges::all_of(encoded, [](char c) { return c > ' ' && c < 0x7f; }))
        return std::nullopt;
    Piece word {.word = true, .charset = text::to_lower(charset.substr(0, charset.find('*'))), .bytes = {}};
    char const kind = text[charset_end + 1];
    if (kind == 'B' || kind == 'b') {
        // Padded or not: the padding a word leaves out is put back.
        if (encoded.size() % 4 == 1)
            return std::nullopt;
        auto decoded
            = encoding::base64_decode(std::string(encoded) + std::string((4 - encoded.size() % 4) % 4, '='));
        if (!decoded)
            return std::nullopt;
        word.bytes.assign(decoded->begin(), decoded->end());
    } else if (kind == 'Q' || kind == 'q') {
        for (std::size_t n = 0; n < encoded.size(); ++n) {
            if (encoded[n] == '_') {
                word.bytes += ' ';
                continue;
            }
            if (encoded[n] != '=') {
                word.bytes += encoded[n];
                continue;
            }
            if (n + 2 >= encoded.size())
                return std::nullopt;
            auto decoded = encoding::hex_decode(encoded.substr(n + 1, 2));
            if (!decoded)
                return std::nullopt;
            word.bytes += static_cast<char>((*decoded)[0]);
            n += 2;
        }
    } else {
        return std::nullopt;
    }
    return std::pair {std::move(word), end + 2};
}

// A header's value unfolded and cut into plain text and encoded-words. White space between two
// words is dropped; the words of one charset that follow each other are joined before they are
// read, so that a character split over two words is whole again. A malformed word stays text.
std::vector<Piece> pieces_of(std::string_view raw)
{
    std::string text;
    for (char c : raw)
        if (c != '\r' && c != '\n')
            text += c;
    auto const first = text.find_first_not_of(" \t");
    text = first == std::string::npos ? std::string()
                                      : text.substr(first, text.find_last_not_of(" \t") + 1 - first);
    std::vector<Piece> pieces;
    std::size_t plain = 0;
    for (std::size_t at = text.find("=?"); at != std::string::npos; at = text.find("=?", at)) {
        auto word = encoded_word(std::string_view(text).substr(at));
        if (!word) {
            ++at;
            continue;
        }
        auto const between = std::string_view(text).substr(plain, at - plain);
        bool const joins = !pieces.empty() && pieces.back().word
            && between.find_first_not_of(" \t") == std::string_view::npos;
        if (!joins && !between.empty())
            pieces.push_back({.word = false, .charset = {}, .bytes = std::string(between)});
        if (joins && pieces.back().charset == word->first.charset)
            pieces.back().bytes += word->first.bytes;
        else
            pieces.push_back(std::move(word->first));
        at = plain = at + word->second;
    }
    if (plain < text.size())
        pieces.push_back({.word = false, .charset = {}, .bytes = text.substr(plain)});
    return pieces;
}

// The text of an unstructured header such as Subject.
std::string header_text(std::string_view raw)
{
    std::string out;
    for (auto const& piece : pieces_of(raw))
        out += piece.word ? charset_text(piece.bytes, piece.charset) : plain_text(piece.bytes);
    return out;
}

// The value with each run of encoded-words written as one UTF-8 word, for GMime's address reader,
// which decodes a single word as it should.
std::string words_joined(std::string_view raw)
{
    std::string out;
    std::string run;
    auto const end_run = [&] {
        if (run.empty())
            return;
        out += "=?UTF-8?B?" + encoding::base64_encode(run) + "?=";
        run.clear();
    };
    for (auto const& piece : pieces_of(raw)) {
        if (piece.word) {
            run += charset_text(piece.bytes, piece.charset);
            continue;
        }
        end_run();
        out += piece.bytes;
    }
    end_run();
    return out;
}

// The raw values of the message's own headers of that name, in order.
std::vector<std::string_view> raw_values(GMimeMessage* message, std::string_view name)
{
    std::vector<std::string_view> values;
    GMimeHeaderList* headers = gmime().g_mime_object_get_header_list(as<GMimeObject>(message));
    int const count = headers ? gmime().g_mime_header_list_get_count(headers) : 0;
    for (int n = 0; n < count; ++n) {
        GMimeHeader* header = gmime().g_mime_header_list_get_header_at(headers, n);
        char const* header_name = gmime().g_mime_header_get_name(header);
        char const* value = gmime().g_mime_header_get_raw_value(header);
        if (header_name && value && same_name(header_name, name))
            values.emplace_back(value);
    }
    return values;
}

// The addresses of every header of that name, as one list.
std::string address_text(GMimeMessage* message, std::string_view name)
{
    auto const values = raw_values(message, name);
    if (values.empty())
        return {};
    auto const joined = words_joined(fmt::format("{}", fmt::join(values, ", ")));
    Owned<InternetAddressList> list(gmime().internet_address_list_parse(nullptr, joined.c_str()));
    return list ? detail::address_list_text(list.get()) : std::string();
}

std::string date_text(GMimeMessage* message)
{
    GDateTime* date = gmime().g_mime_message_get_date(message);
    if (!date)
        return {};
    auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", gmime().g_date_time_get_year(date),
        gmime().g_date_time_get_month(date), gmime().g_date_time_get_day_of_month(date),
        gmime().g_date_time_get_hour(date), gmime().g_date_time_get_minute(date),
        gmime().g_date_time_get_second(date));
    auto const offset_minutes = gmime().g_date_time_get_utc_offset(date) / G_TIME_SPAN_MINUTE;
    if (offset_minutes == 0)
        return text + "Z";
    auto const whole = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    return text + fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', whole / 60, whole % 60);
}

// The last Subject header's text: a message with several shows the last.
std::string subject_text(GMimeMessage* message)
{
    auto const values = raw_values(message, "Subject");
    return values.empty() ? std::string() : header_text(values.back());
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

// A text part's text; a plain one only as far as a body is kept, so that a large one is not copied whole.
std::string text_of(GMimeTextPart* part, bool plain)
{
    OwnedText text(gmime().g_mime_text_part_get_text(part));
    if (!text)
        return {};
    std::string_view const whole(text.get());
    return text::to_valid_utf8(plain ? text::first_chars(whole, BODY_LIMIT) : whole);
}

void walk(GMimeObject* object, Walk& found)
{
    if (is_a(object, &GMimeLibrary::g_mime_multipart_get_type)) {
        auto* multipart = as<GMimeMultipart>(object);
        int const count = gmime().g_mime_multipart_get_count(multipart);
        for (int n = 0; n < count; ++n)
            walk(gmime().g_mime_multipart_get_part(multipart, n), found);
        return;
    }
    if (is_a(object, &GMimeLibrary::g_mime_message_part_get_type)) {
        char const* name = gmime().g_mime_object_get_content_disposition_parameter(object, "filename");
        found.attachments.emplace_back(name && *name ? text::to_valid_utf8(name) : "attachment");
        return;
    }
    if (!is_a(object, &GMimeLibrary::g_mime_part_get_type))
        return;
    auto* part = as<GMimePart>(object);
    GMimeContentType* type = gmime().g_mime_object_get_content_type(object);
    bool const is_text = is_a(object, &GMimeLibrary::g_mime_text_part_get_type) && type
        && gmime().g_mime_content_type_is_type(type, "text", "*");
    if (!gmime().g_mime_part_is_attachment(part) && is_text) {
        if (gmime().g_mime_content_type_is_type(type, "text", "html")) {
            if (!found.html)
                found.html = text_of(as<GMimeTextPart>(object), false);
            return;
        }
        if (!found.plain)
            found.plain = text_of(as<GMimeTextPart>(object), true);
        return;
    }
    char const* name = gmime().g_mime_part_get_filename(part);
    found.attachments.emplace_back(name && *name ? text::to_valid_utf8(name) : "attachment");
}

} // namespace

std::optional<ParsedHeaders> parse_headers(std::string_view bytes)
{
    auto message = parse(bytes);
    if (!message)
        return std::nullopt;
    return ParsedHeaders {
        .from = address_text(message.get(), "From"),
        .to = address_text(message.get(), "To"),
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
    read.from = address_text(message.get(), "From");
    read.to = address_text(message.get(), "To");
    read.subject = subject_text(message.get());
    read.date = date_text(message.get());
    Walk found;
    if (GMimeObject* body = gmime().g_mime_message_get_mime_part(message.get()))
        walk(body, found);
    std::string body = found.plain ? std::move(*found.plain)
        : found.html               ? without_tags(*found.html)
                                   : std::string();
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
    Owned<InternetAddressList> list(gmime().internet_address_list_parse(nullptr, std::string(text).c_str()));
    if (!list || gmime().internet_address_list_length(list.get()) != 1)
        return fail(not_an_address(text));
    InternetAddress* address = gmime().internet_address_list_get_address(list.get(), 0);
    if (!is_a(address, &GMimeLibrary::internet_address_mailbox_get_type))
        return fail(not_an_address(text));
    std::string_view addr = gmime().internet_address_mailbox_get_addr(as<InternetAddressMailbox>(address));
    auto at = addr.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == addr.size())
        return fail(not_an_address(text));
    // Parenthesised: GLib makes g_object_ref a macro too.
    (gmime().g_object_ref)(address);
    return Owned<InternetAddress>(address);
}

Result<> add_recipients(
    GMimeMessage* message, GMimeAddressType type, std::string_view list, std::vector<std::string>& envelope)
{
    std::size_t begin = 0;
    for (;;) {
        auto comma = list.find(',', begin);
        auto part
            = list.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
        auto mailbox = QLM_TRY(one_mailbox(part));
        envelope.emplace_back(
            gmime().internet_address_mailbox_get_addr(as<InternetAddressMailbox>(mailbox.get())));
        gmime().internet_address_list_add(gmime().g_mime_message_get_addresses(message, type), mailbox.get());
        if (comma == std::string_view::npos)
            return {};
        begin = comma + 1;
    }
}

} // namespace

Result<BuiltMessage> build_message(config::EmailAccount const& account, Outgoing const& outgoing)
{
    QLM_TRY(started_gmime());
    if (outgoing.subject.find_first_of("\r\n") != std::string::npos)
        return fail("the subject may not hold a line break", ErrorKind::InvalidInput);
    auto sender_text = account.display_name.empty()
        ? account.address
        : fmt::format("{} <{}>", account.display_name, account.address);
    auto sender = QLM_TRY(one_mailbox(sender_text));
    Owned<GMimeMessage> message(gmime().g_mime_message_new(TRUE));
    BuiltMessage built;
    built.from = gmime().internet_address_mailbox_get_addr(as<InternetAddressMailbox>(sender.get()));
    gmime().internet_address_list_add(gmime().g_mime_message_get_from(message.get()), sender.get());
    QLM_TRY(add_recipients(message.get(), GMIME_ADDRESS_TYPE_TO, outgoing.to, built.recipients));
    if (!outgoing.cc.empty())
        QLM_TRY(add_recipients(message.get(), GMIME_ADDRESS_TYPE_CC, outgoing.cc, built.recipients));
    gmime().g_mime_message_set_subject(message.get(), outgoing.subject.c_str(), "utf-8");
    GDateTime* now = gmime().g_date_time_new_now_local();
    gmime().g_mime_message_set_date(message.get(), now);
    gmime().g_date_time_unref(now);
    auto domain = built.from.substr(built.from.find('@') + 1);
    gmime().g_mime_message_set_message_id(
        message.get(), fmt::format("{}@{}", ids::new_uuid_v4(), domain).c_str());
    // The body's own UTF-8 bytes under the utf-8 label: set as text, GMime would recode a body that
    // fits Latin-1 into Latin-1.
    auto const body_text = text::to_valid_utf8(outgoing.body);
    Owned<GMimeStream> body_bytes(
        gmime().g_mime_stream_mem_new_with_buffer(body_text.data(), body_text.size()));
    Owned<GMimeDataWrapper> content(
        gmime().g_mime_data_wrapper_new_with_stream(body_bytes.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    Owned<GMimeTextPart> body(gmime().g_mime_text_part_new_with_subtype("plain"));
    auto* part = as<GMimePart>(body.get());
    gmime().g_mime_part_set_content(part, content.get());
    gmime().g_mime_text_part_set_charset(body.get(), "utf-8");
    gmime().g_mime_part_set_content_encoding(
        part, gmime().g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT));
    gmime().g_mime_message_set_mime_part(message.get(), as<GMimeObject>(body.get()));
    GMimeFormatOptions* options = gmime().g_mime_format_options_new();
    gmime().g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    OwnedText text(gmime().g_mime_object_to_string(as<GMimeObject>(message.get()), options));
    gmime().g_mime_format_options_free(options);
    if (!text)
        return fail("the message could not be written", ErrorKind::Other);
    built.text = text.get();
    return built;
}

} // namespace qlm::email
