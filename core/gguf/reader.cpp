/*
 * Parses the head of a GGUF file in one forward pass and condenses it into a records::GgufMeta.
 * Bytes go from a buffer through little-endian reads into typed values, and the kept pairs are
 * then looked up by key to fill the record. Nothing in the format lets a reader jump to the next
 * pair, so values that are not kept must still be read through exactly. A single budget of bytes
 * is handed down through the nested reads, and the first error ends the parse.
 */
#include "core/gguf/gguf.hpp"

#include "core/base/text.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

namespace qlm::gguf {

namespace {

constexpr std::size_t BUFFER_SIZE = 1u << 20;
// The letters G, G, U, F as read_le sees them: the first byte of the file is the lowest, 0x47.
constexpr std::uint32_t GGUF_MAGIC = 0x46554747;
constexpr std::string_view VOCABULARY_PREFIX = "tokenizer.ggml.";

// Only a missing file becomes NotFound, so that a caller can tell it from a file that is there but
// cannot be read.
Error os_error(int code)
{
    return Error(std::strerror(code), code == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
}

// Puts the value together byte by byte, lowest first, so the result does not depend on the
// machine's byte order.
template <typename T>
Result<T> read_le(BufferedReader& reader)
{
    unsigned char bytes[sizeof(T)];
    QLM_TRY(reader.read(bytes, sizeof bytes));
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v |= std::uint64_t(bytes[i]) << (8 * i);
    T out;
    if constexpr (sizeof(T) == 8) {
        std::memcpy(&out, &v, 8);
    } else {
        // The bits are copied, not converted: the bytes 00 00 80 3F give 0x3F800000, which is 1.0
        // as a float, while a cast would give 1065353216.0. Narrowing first makes the copy take
        // the low bytes on any machine.
        auto narrow = static_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t,
            std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>>(v);
        std::memcpy(&out, &narrow, sizeof(T));
    }
    return out;
}

// Checks the length before anyone allocates for it: a damaged head can claim any 64-bit length,
// and 67,108,864 bytes is the most that passes.
Result<std::uint64_t> read_length(BufferedReader& reader)
{
    auto length = QLM_TRY(read_le<std::uint64_t>(reader));
    if (length > MAX_STRING)
        return fail("string too long in header", ErrorKind::Parse);
    return length;
}

// Declared ahead because skip_elements and read_any call each other for arrays inside arrays.
Result<GgufValue> read_any(BufferedReader& reader, std::uint32_t type, bool keep_lists, bool keep,
    std::size_t depth, std::size_t& budget);

// The bytes one value takes in the file, which must agree with what read_any reads for the same
// type. 0 stands for texts (8), arrays (9) and unknown types, which have no fixed size.
std::size_t fixed_size(std::uint32_t type)
{
    switch (type) {
    case 0:
    case 1:
    case 7: return 1;
    case 2:
    case 3: return 2;
    case 4:
    case 5:
    case 6: return 4;
    case 10:
    case 11:
    case 12: return 8;
    default: return 0;
    }
}

// Reads through elements that are not kept (the vocabulary's hundreds of thousands, a list's
// elements past the 64th) in bulk: numbers by their size, texts by their lengths.
Result<> skip_elements(BufferedReader& reader, std::uint32_t type, std::uint64_t count, bool keep_lists,
    std::size_t depth, std::size_t& budget)
{
    // An empty array passes whatever its element type, even an unknown one.
    if (count == 0)
        return {};
    if (auto size = fixed_size(type)) {
        // The product must not wrap: 2^61 elements of 8 bytes would come to 0 in 64 bits and skip
        // nothing. No file holds that many, hence the same error as for a file cut short.
        if (count > std::numeric_limits<std::size_t>::max() / size)
            return fail("unexpected end of file", ErrorKind::Parse);
        return reader.skip(std::size_t(count) * size);
    }
    if (type == 8)
        return reader.skip_strings(count, MAX_STRING);
    // Only arrays and unknown types come this far. An unknown type fails at its first element, so
    // a huge count does not keep the loop running.
    for (std::uint64_t i = 0; i < count; ++i)
        QLM_TRY(read_any(reader, type, keep_lists, false, depth + 1, budget));
    return {};
}

// One value; `keep` false reads it through and keeps nothing (the vocabulary pairs), `budget`
// counts the bytes kept for the head.
Result<GgufValue> read_any(BufferedReader& reader, std::uint32_t type, bool keep_lists, bool keep,
    std::size_t depth, std::size_t& budget)
{
    // Compares before subtracting, as the unsigned budget would otherwise wrap to a huge number.
    // Values that are not kept cost nothing.
    auto spend = [&](std::size_t bytes) -> Result<> {
        if (!keep)
            return {};
        if (bytes > budget)
            return fail("header too large", ErrorKind::Parse);
        budget -= bytes;
        return {};
    };
    // Numbers of every width widen to one type per kind, so number_field has just two integer
    // cases to look at; a kept one costs 8 bytes whatever its size in the file.
    switch (type) {
    case 0: QLM_TRY(spend(8)); return GgufValue {std::uint64_t(QLM_TRY(read_le<std::uint8_t>(reader)))};
    case 1: QLM_TRY(spend(8)); return GgufValue {std::int64_t(QLM_TRY(read_le<std::int8_t>(reader)))};
    case 2: QLM_TRY(spend(8)); return GgufValue {std::uint64_t(QLM_TRY(read_le<std::uint16_t>(reader)))};
    case 3: QLM_TRY(spend(8)); return GgufValue {std::int64_t(QLM_TRY(read_le<std::int16_t>(reader)))};
    case 4: QLM_TRY(spend(8)); return GgufValue {std::uint64_t(QLM_TRY(read_le<std::uint32_t>(reader)))};
    case 5: QLM_TRY(spend(8)); return GgufValue {std::int64_t(QLM_TRY(read_le<std::int32_t>(reader)))};
    case 6: QLM_TRY(spend(8)); return GgufValue {double(QLM_TRY(read_le<float>(reader)))};
    case 7: QLM_TRY(spend(8)); return GgufValue {QLM_TRY(read_le<std::uint8_t>(reader)) != 0};
    case 8: {
        if (keep) {
            auto length = QLM_TRY(read_length(reader));
            // Charged before the string is made, so a length the budget cannot cover allocates
            // nothing. The 32 bytes on top make even empty texts count.
            QLM_TRY(spend(length + 32));
            std::string bytes(length, '\0');
            QLM_TRY(reader.read(bytes.data(), length));
            return GgufValue {text::to_valid_utf8(bytes)};
        }
        auto length = QLM_TRY(read_length(reader));
        QLM_TRY(reader.skip(length));
        return GgufValue {std::string()};
    }
    case 9: {
        // The outermost array has depth 0, so 32 arrays inside each other pass and the 33rd fails.
        // This bounds the recursion, for skipped arrays too.
        if (depth >= MAX_NESTING)
            return fail("arrays nested too deep in header", ErrorKind::Parse);
        auto element_type = QLM_TRY(read_le<std::uint32_t>(reader));
        auto count = QLM_TRY(read_le<std::uint64_t>(reader));
        QLM_TRY(spend(32));
        GgufList list;
        // Of 100 elements 64 are stored and 36 are read through below, which leaves the reader at
        // the next key. The list is not told its size in advance, since count comes from the file
        // unchecked.
        std::uint64_t stored = keep && keep_lists ? std::min<std::uint64_t>(count, MAX_LIST) : 0;
        for (std::uint64_t i = 0; i < stored; ++i)
            list.push_back(QLM_TRY(read_any(reader, element_type, keep_lists, true, depth + 1, budget)));
        QLM_TRY(skip_elements(reader, element_type, count - stored, keep_lists, depth, budget));
        return GgufValue {std::move(list)};
    }
    case 10: QLM_TRY(spend(8)); return GgufValue {QLM_TRY(read_le<std::uint64_t>(reader))};
    case 11: QLM_TRY(spend(8)); return GgufValue {QLM_TRY(read_le<std::int64_t>(reader))};
    case 12: QLM_TRY(spend(8)); return GgufValue {QLM_TRY(read_le<double>(reader))};
    // The size of an unknown type is unknown too, so the next pair cannot be found and the whole
    // head fails.
    default: return failf(ErrorKind::Parse, "unknown value type {} in header", type);
    }
}

// Model heads are almost always plain ASCII: only other bytes need the UTF-8 repair.
std::string valid_text(std::string bytes)
{
    for (unsigned char c : bytes)
        if (c >= 0x80)
            return text::is_valid_utf8(bytes) ? std::move(bytes) : text::to_valid_utf8(bytes);
    return bytes;
}

// The low 32 bits of an integer value; 0 for anything else or nothing.
std::uint32_t number_field(Head const& head, std::string const& key)
{
    auto const* v = head.find(key);
    if (!v)
        return 0;
    if (auto const* u = std::get_if<std::uint64_t>(&v->v))
        return std::uint32_t(*u);
    // A negative number wraps: -1 gives 4294967295.
    if (auto const* s = std::get_if<std::int64_t>(&v->v))
        return std::uint32_t(std::uint64_t(*s));
    return 0;
}

// A missing key, a value of another type and an empty text all give "", so callers cannot tell
// them apart.
std::string text_field(Head const& head, std::string_view key)
{
    auto const* v = head.find(key);
    if (!v)
        return "";
    auto const* s = std::get_if<std::string>(&v->v);
    return s ? *s : "";
}

} // namespace

// Owns the descriptor and closes it when the last reader sharing it goes. A reader made from_bytes
// has no File, which is how fill tells the two apart.
struct BufferedReader::File {
    int fd = -1;
    ~File()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

Result<BufferedReader> BufferedReader::open(std::filesystem::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(os_error(errno));
    BufferedReader reader;
    reader.m_file = std::make_shared<File>();
    reader.m_file->fd = fd;
    // m_size stays 0, so the first read finds the buffer used up and calls fill.
    reader.m_buffer.resize(BUFFER_SIZE);
    return reader;
}

BufferedReader BufferedReader::from_bytes(std::string bytes)
{
    BufferedReader reader;
    reader.m_buffer = std::move(bytes);
    reader.m_size = reader.m_buffer.size();
    return reader;
}

// Replaces the buffer's content, so it may be called only when m_pos has reached m_size; unread
// bytes would be lost. Success means at least one new byte, which the loops in read and skip need
// to make progress.
Result<> BufferedReader::fill()
{
    if (!m_file)
        return fail("unexpected end of file", ErrorKind::Parse);
    m_pos = 0;
    m_size = 0;
    while (true) {
        auto got = ::read(m_file->fd, m_buffer.data(), BUFFER_SIZE);
        // A signal interrupted the call before it read anything, so it is simply tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(os_error(errno));
        m_size = std::size_t(got);
        if (got == 0)
            return fail("unexpected end of file", ErrorKind::Parse);
        return {};
    }
}

// Takes what the buffer has and refills as often as needed, so a value may cross the buffer's end.
// A count of 0 succeeds even at the end of the file; after a failure `into` may be partly written.
Result<> BufferedReader::read(void* into, std::size_t count)
{
    auto* out = static_cast<char*>(into);
    while (count > 0) {
        if (m_pos == m_size)
            QLM_TRY(fill());
        std::size_t n = std::min(count, m_size - m_pos);
        std::memcpy(out, m_buffer.data() + m_pos, n);
        m_pos += n;
        out += n;
        count -= n;
    }
    return {};
}

// Reads through the bytes rather than seeking, as a seek past the end of a file succeeds and a
// file cut short would go unnoticed.
Result<> BufferedReader::skip(std::size_t count)
{
    while (count > 0) {
        if (m_pos == m_size)
            QLM_TRY(fill());
        std::size_t n = std::min(count, m_size - m_pos);
        m_pos += n;
        count -= n;
    }
    return {};
}

Result<> BufferedReader::skip_strings(std::uint64_t count, std::uint64_t max_length)
{
    // The walk is one chain of dependent loads (each length says where the next one is): the
    // position lives in a register, not in the member the buffer's bytes might alias.
    while (count > 0) {
        char const* p = m_buffer.data() + m_pos;
        char const* const end = m_buffer.data() + m_size;
        // The fast path, for texts that lie wholly in the buffer; it needs the 8 bytes of the
        // length before it can look at them.
        while (count > 0 && end - p >= 8) {
            std::uint64_t length;
            std::memcpy(&length, p, 8);
            length = le64toh(length);
            if (length > max_length) {
                m_pos = std::size_t(p - m_buffer.data());
                return fail("string too long in header", ErrorKind::Parse);
            }
            // With 20 bytes left and a length of 15, only 12 bytes follow the length, so the text
            // crosses the end. p still points at the length, which the slow path below reads
            // again. Comparing sizes keeps p from ever leaving the buffer.
            if (std::uint64_t(end - p - 8) < length)
                break;
            p += length + 8;
            --count;
        }
        // read and skip go on from the member, so the local position must be stored before they
        // run.
        m_pos = std::size_t(p - m_buffer.data());
        if (count == 0)
            return {};
        // A length or a text that crosses the buffer's end.
        std::uint64_t length;
        QLM_TRY(read(&length, 8));
        length = le64toh(length);
        if (length > max_length)
            return fail("string too long in header", ErrorKind::Parse);
        QLM_TRY(skip(length));
        --count;
    }
    return {};
}

// Searches in file order, which is enough for the few lookups of meta_from_head. The pointer holds
// only as long as pairs is not changed.
GgufValue const* Head::find(std::string_view key) const
{
    for (auto const& [k, v] : pairs)
        if (k == key)
            return &v;
    return nullptr;
}

Result<Head> read_head(BufferedReader& reader, std::size_t max_kept)
{
    auto magic = QLM_TRY(read_le<std::uint32_t>(reader));
    if (magic != GGUF_MAGIC)
        return fail("not a GGUF model file", ErrorKind::Parse);
    Head head;
    head.version = QLM_TRY(read_le<std::uint32_t>(reader));
    if (head.version != 2 && head.version != 3)
        return failf(ErrorKind::Unsupported, "GGUF version {} is not supported", head.version);
    QLM_TRY(read_le<std::uint64_t>(reader)); // tensor count
    auto pair_count = QLM_TRY(read_le<std::uint64_t>(reader));
    std::size_t budget = max_kept;
    // Keys are found through an index: a head may hold many thousands of pairs.
    std::unordered_map<std::string, std::size_t> index;
    // pair_count is not checked, so nothing is reserved for it; a count too large ends at the
    // first read past the end of the file.
    for (std::uint64_t i = 0; i < pair_count; ++i) {
        auto length = QLM_TRY(read_length(reader));
        std::string key_bytes(length, '\0');
        QLM_TRY(reader.read(key_bytes.data(), length));
        std::string key = valid_text(std::move(key_bytes));
        auto type = QLM_TRY(read_le<std::uint32_t>(reader));
        bool vocabulary = key.starts_with(VOCABULARY_PREFIX);
        if (!vocabulary) {
            // Each kept key costs its length and 64 bytes more, so many tiny pairs use up the
            // budget as well.
            if (key.size() + 64 > budget)
                return fail("header too large", ErrorKind::Parse);
            budget -= key.size() + 64;
        }
        // Vocabulary values are read through with both flags false, which takes nothing from the
        // budget.
        auto value = QLM_TRY(read_any(reader, type, !vocabulary, !vocabulary, 0, budget));
        if (vocabulary)
            continue;
        // A repeated key keeps its first place and takes the last value; the bytes of the replaced
        // value stay counted.
        if (auto it = index.find(key); it != index.end())
            head.pairs[it->second].second = std::move(value);
        else {
            // The index copies the key and notes the coming position, so this must run before the
            // next line moves the key and lengthens pairs.
            index.emplace(key, head.pairs.size());
            head.pairs.emplace_back(std::move(key), std::move(value));
        }
    }
    return head;
}

// A code not listed gives an empty name rather than an error, so a file of a newer type can still
// be read.
std::string_view file_type_name(std::uint32_t code)
{
    switch (code) {
    case 0: return "F32";
    case 1: return "F16";
    case 2: return "Q4_0";
    case 3: return "Q4_1";
    case 7: return "Q8_0";
    case 8: return "Q5_0";
    case 9: return "Q5_1";
    case 10: return "Q2_K";
    case 11: return "Q3_K_S";
    case 12: return "Q3_K_M";
    case 13: return "Q3_K_L";
    case 14: return "Q4_K_S";
    case 15: return "Q4_K_M";
    case 16: return "Q5_K_S";
    case 17: return "Q5_K_M";
    case 18: return "Q6_K";
    case 30: return "BF16";
    default: return "";
    }
}

records::GgufMeta meta_from_head(Head const& head)
{
    records::GgufMeta meta;
    meta.architecture = text_field(head, "general.architecture");
    meta.name = text_field(head, "general.name");
    meta.license = text_field(head, "general.license");
    meta.size_label = text_field(head, "general.size_label");
    if (auto const* v = head.find("general.file_type"))
        if (auto const* u = std::get_if<std::uint64_t>(&v->v))
            meta.file_type = std::string(file_type_name(std::uint32_t(*u)));
    // Reads meta.architecture at each call, so that field must be set first: with "llama" the key
    // is "llama.block_count".
    auto const key = [&](std::string_view suffix) { return meta.architecture + std::string(suffix); };
    meta.block_count = number_field(head, key(".block_count"));
    meta.context_length = number_field(head, key(".context_length"));
    meta.chat_template = text_field(head, "tokenizer.chat_template");
    meta.expert_count = number_field(head, key(".expert_count"));
    std::uint32_t head_count_kv = number_field(head, key(".attention.head_count_kv"));
    std::uint32_t key_length = number_field(head, key(".attention.key_length"));
    std::uint32_t head_count = number_field(head, key(".attention.head_count"));
    std::uint32_t embedding_length = number_field(head, key(".embedding_length"));
    // An explicit key length wins; otherwise an embedding of 4096 over 32 heads gives 128. With
    // neither the result is 0, and the test of head_count prevents a division by zero.
    meta.head_dim = key_length != 0 ? key_length : head_count != 0 ? embedding_length / head_count : 0;
    // number_field gives 0 for a list as well as for a missing key, and both fall back to
    // head_count.
    meta.head_count_kv = head_count_kv != 0 ? head_count_kv : head_count;
    meta.v = 3;
    if (meta.chat_template.empty()) {
        meta.builtin_prompt.clear();
        // Without a template there is nothing to probe, and the model counts as taking a system
        // message.
        meta.has_system_role = true;
    } else {
        auto probe = probe_template(meta.chat_template);
        meta.builtin_prompt = std::move(probe.builtin_prompt);
        meta.has_system_role = probe.has_system_role;
    }
    return meta;
}

// Fails only in opening the file or reading its head; a template that does not render still gives
// a record.
Result<records::GgufMeta> read_meta(std::filesystem::path const& path)
{
    auto reader = QLM_TRY(BufferedReader::open(path));
    auto head = QLM_TRY(read_head(reader));
    return meta_from_head(head);
}

} // namespace qlm::gguf
