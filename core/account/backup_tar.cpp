/*
 * Writes and reads gzip-compressed tar archives as streams, one buffer of compressed bytes at a
 * time. The writer turns a member into a header block, its data and zeros up to a multiple of 512,
 * passed through deflate_out, which counts the plain bytes so that finish can fill the last
 * record. The reader pulls plain bytes through inflate_some, and next skips the rest of one member
 * before it looks for the next header. Writing goes begin_member, write, end_member for a member
 * and finish at the end; reading goes next, then read until it gives 0.
 */
#include "core/account/backup_tar.hpp"

#include "core/account/backup.hpp"
#include "core/fs/fs.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <fstream>
#include <string_view>
#include <vector>

namespace qlm::account {

namespace {

constexpr std::size_t TAR_BLOCK = 512;
constexpr std::size_t INPUT_BLOCK = 1 << 16;
constexpr std::size_t OUTPUT_BLOCK = 1 << 16;
// GNU tar fills the archive's last record of twenty blocks with zeros.
constexpr std::size_t TAR_RECORD = 20 * TAR_BLOCK;
constexpr std::size_t NAME_FIELD = 100;
constexpr int GZIP_LEVEL = 1;
// Long names and extended headers are small; a larger one is no archive of ours.
constexpr std::uint64_t MOST_HEADER_DATA = 1 << 20;
constexpr char TAR_DAMAGED[] = "the backup's archive is damaged or cut short";

Error archive_damaged()
{
    return Error(TAR_DAMAGED, ErrorKind::InvalidInput);
}

using Block = std::array<char, TAR_BLOCK>;

std::string_view header_field(Block const& block, std::size_t at, std::size_t size)
{
    std::string_view const whole(block.data() + at, size);
    return whole.substr(0, whole.find('\0'));
}

// An octal number with blanks or NULs around it, or a base-256 one (its first bit set).
std::optional<std::uint64_t> header_number(Block const& block, std::size_t at, std::size_t size)
{
    auto const first = static_cast<unsigned char>(block[at]);
    if (first & 0x80) {
        // The next bit is the sign of a base-256 number; a negative size or sum has no meaning
        // here.
        if (first & 0x40)
            return std::nullopt;
        std::uint64_t value = first & 0x3f;
        for (std::size_t i = 1; i < size; ++i) {
            // One more shift would push set bits out of the 64, so such a number is refused.
            if (value >> 56)
                return std::nullopt;
            value = (value << 8) | static_cast<unsigned char>(block[at + i]);
        }
        return value;
    }
    std::string_view text(block.data() + at, size);
    auto const begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos)
        return std::nullopt;
    text.remove_prefix(begin);
    text = text.substr(0, text.find_first_of(std::string_view(" \0", 2)));
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    // "0000644" followed by a NUL gives 420. A digit 8 or 9, or a value past 64 bits, fails the
    // check that the whole text was read without error.
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The sum of the header's bytes with its own check-sum field read as blanks; old writers summed
// signed bytes.
bool sum_matches(Block const& block)
{
    auto const stored = header_number(block, 148, 8);
    if (!stored)
        return false;
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < TAR_BLOCK; ++i) {
        // gnu_header sums its blocks the same way, so the two must change together.
        char const c = i >= 148 && i < 156 ? ' ' : block[i];
        unsigned_sum += static_cast<unsigned char>(c);
        signed_sum += static_cast<signed char>(c);
    }
    return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// `value` as octal digits filling the field but its last byte, a NUL; GNU's base-256 form, its
// first bit set, when the digits do not fit.
void put_number(Block& block, std::size_t at, std::size_t size, std::uint64_t value)
{
    // A field of 12 has 11 digits, which hold up to 8 GiB less one byte; at 8 GiB exactly the
    // shift by 33 leaves 1 and base-256 is used. The test on the size keeps the shift below 64
    // bits, beyond which it would be undefined.
    if (size - 1 < 22 && value >> (3 * (size - 1)) != 0) {
        for (std::size_t i = size; i-- > 1; value >>= 8)
            block[at + i] = static_cast<char>(value & 0xff);
        block[at] = static_cast<char>(0x80);
        return;
    }
    for (std::size_t i = size - 1; i-- > 0; value >>= 3)
        block[at + i] = static_cast<char>('0' + (value & 7));
    block[at + size - 1] = '\0';
}

// A GNU header: the name's first 100 bytes, mode 0600, owner 0, the time of writing.
Block gnu_header(std::string_view name, char type, std::uint64_t size)
{
    Block block {};
    std::copy_n(name.data(), std::min(name.size(), NAME_FIELD), block.data());
    put_number(block, 100, 8, 0600);
    put_number(block, 108, 8, 0);
    put_number(block, 116, 8, 0);
    put_number(block, 124, 12, size);
    put_number(block, 136, 12, static_cast<std::uint64_t>(std::time(nullptr)));
    block[156] = type;
    constexpr std::string_view GNU_MAGIC("ustar  \0", 8);
    std::ranges::copy(GNU_MAGIC, block.data() + 257);
    // The sum is taken with its own field blank, so the blanks go in before the loop and the
    // digits after it. The largest sum, 512 * 255 = 130560, fits the six octal digits that a field
    // of 7 gives.
    std::fill_n(block.data() + 148, 8, ' ');
    std::uint64_t sum = 0;
    for (char const c : block)
        sum += static_cast<unsigned char>(c);
    put_number(block, 148, 7, sum);
    block[155] = ' ';
    return block;
}

bool all_zero(std::span<char const> bytes)
{
    return std::ranges::all_of(bytes, [](char c) { return c == '\0'; });
}

// "path" and "size" of a POSIX extended header: records "{length} {key}={value}\n".
struct Extended {
    std::optional<std::string> path;
    std::optional<std::uint64_t> size;
};

std::optional<Extended> read_extended(std::string_view text)
{
    Extended found;
    while (!text.empty()) {
        auto const blank = text.find(' ');
        std::size_t length = 0;
        // The length counts its own digits, the blank and the line end: "12 path=a/b\n" is 12
        // bytes, with `blank` at 2 and a record of 8 bytes, "path=a/b". A length that is too
        // small, too large or does not end on a line end refuses the whole header.
        if (blank == std::string_view::npos
            || std::from_chars(text.data(), text.data() + blank, length).ptr != text.data() + blank
            || length <= blank + 1 || length > text.size() || text[length - 1] != '\n')
            return std::nullopt;
        auto const record = text.substr(blank + 1, length - blank - 2);
        auto const equals = record.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        auto const key = record.substr(0, equals);
        auto const value = record.substr(equals + 1);
        if (key == "path") {
            found.path = std::string(value);
        } else if (key == "size") {
            std::uint64_t size = 0;
            if (std::from_chars(value.data(), value.data() + value.size(), size).ptr != value.data() + value.size())
                return std::nullopt;
            found.size = size;
        }
        text.remove_prefix(length);
    }
    return found;
}

} // namespace

// The z_stream must stay at one address, because zlib's internal state points back to it. The
// writer holds this by unique_ptr, so moving a TarWriter does not move it.
struct TarWriter::Stream {
    explicit Stream(fs::File out)
        : file(std::move(out))
    {
    }
    Stream(Stream const&) = delete;
    Stream& operator=(Stream const&) = delete;
    ~Stream()
    {
        if (zlib_open)
            deflateEnd(&zlib);
    }

    fs::File file;
    z_stream zlib {};
    bool zlib_open = false;
    std::vector<char> output = std::vector<char>(OUTPUT_BLOCK);
    // The plain stream's length so far, and what the open member still owes of its size.
    std::uint64_t written = 0;
    std::uint64_t owed = 0;
    std::uint64_t padding = 0;

    Result<> deflate_out(std::string_view data, int flush)
    {
        while (true) {
            // zlib counts input in 32 bits, so longer data goes in by steps of 1 GiB.
            auto const step = std::min<std::size_t>(data.size(), 1U << 30);
            zlib.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
            zlib.avail_in = static_cast<uInt>(step);
            int status = Z_OK;
            do {
                zlib.next_out = reinterpret_cast<Bytef*>(output.data());
                zlib.avail_out = static_cast<uInt>(output.size());
                // The caller's flush goes with the last step; Z_FINISH earlier would end the
                // stream with data still to come.
                status = deflate(&zlib, step == data.size() ? flush : Z_NO_FLUSH);
                if (status == Z_STREAM_ERROR)
                    return fail("the backup's archive could not be compressed", ErrorKind::Io);
                // A full output buffer may mean zlib holds more, so the loop runs again; with
                // Z_FINISH it runs until Z_STREAM_END, when the trailer is out. Z_BUF_ERROR
                // passes: it says that there was nothing left to do.
                QLM_TRY(file.write_all(std::string_view(output.data(), output.size() - zlib.avail_out)));
            } while (zlib.avail_out == 0 || (flush == Z_FINISH && step == data.size() && status != Z_STREAM_END));
            written += step;
            data.remove_prefix(step);
            // Tested after a pass rather than before, so that finish can call with no data and
            // still flush.
            if (data.empty())
                return {};
        }
    }

    Result<> zeros(std::uint64_t count)
    {
        static Block const ZERO {};
        for (; count > 0; count -= std::min<std::uint64_t>(count, TAR_BLOCK))
            QLM_TRY(deflate_out(std::string_view(ZERO.data(), std::min<std::uint64_t>(count, TAR_BLOCK)), Z_NO_FLUSH));
        return {};
    }
};

TarWriter::TarWriter(std::unique_ptr<Stream> stream)
    : m_stream(std::move(stream))
{
}
TarWriter::TarWriter(TarWriter&&) noexcept = default;
TarWriter& TarWriter::operator=(TarWriter&&) noexcept = default;
TarWriter::~TarWriter() = default;

Result<TarWriter> TarWriter::create(std::filesystem::path const& archive)
{
    auto stream = std::make_unique<Stream>(QLM_TRY(fs::File::open_truncated(archive)));
    // gzip's own framing (16 + window bits), at gzip -1's window and memory.
    if (deflateInit2(&stream->zlib, GZIP_LEVEL, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail("the archive could not be started", ErrorKind::Io);
    stream->zlib_open = true;
    return TarWriter(std::move(stream));
}

Result<> TarWriter::begin_member(std::string_view name, std::uint64_t size)
{
    auto& stream = *m_stream;
    // A longer name goes before its header as a member of its own, NUL included.
    if (name.size() > NAME_FIELD) {
        // With a name of 150 bytes the size is 151 and 362 zeros follow: one for the NUL and 361
        // to fill the block. The real header after it still carries the first 100 bytes.
        auto const head = gnu_header("././@LongLink", 'L', name.size() + 1);
        QLM_TRY(stream.deflate_out(std::string_view(head.data(), head.size()), Z_NO_FLUSH));
        QLM_TRY(stream.deflate_out(name, Z_NO_FLUSH));
        QLM_TRY(stream.zeros(1 + (TAR_BLOCK - (name.size() + 1) % TAR_BLOCK) % TAR_BLOCK));
    }
    auto const head = gnu_header(name, '0', size);
    QLM_TRY(stream.deflate_out(std::string_view(head.data(), head.size()), Z_NO_FLUSH));
    // Replaces what the member before still owed, so end_member must have run by now.
    stream.owed = size;
    // 1000 bytes leave 488 in the last block and need 24 more; the outer remainder turns 512 into
    // 0 when the size fills its blocks.
    stream.padding = (TAR_BLOCK - size % TAR_BLOCK) % TAR_BLOCK;
    return {};
}

Result<> TarWriter::write(std::string_view data)
{
    auto& stream = *m_stream;
    // Bytes beyond the announced size are dropped, since they would stand where the next header is
    // looked for.
    data = data.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), stream.owed)));
    QLM_TRY(stream.deflate_out(data, Z_NO_FLUSH));
    stream.owed -= data.size();
    return {};
}

Result<> TarWriter::end_member()
{
    auto& stream = *m_stream;
    // A member of 10 bytes with 4 written gets 6 zeros for the data and 502 for padding.
    QLM_TRY(stream.zeros(stream.owed + stream.padding));
    stream.owed = stream.padding = 0;
    return {};
}

Result<> TarWriter::finish()
{
    auto& stream = *m_stream;
    // After one member of 1000 bytes, 1536 are written; the two end blocks make 2560, and 7680
    // more zeros fill the record of 10240.
    auto const ended = stream.written + 2 * TAR_BLOCK;
    QLM_TRY(stream.zeros(2 * TAR_BLOCK + (TAR_RECORD - ended % TAR_RECORD) % TAR_RECORD));
    // Z_FINISH with no data drains zlib and writes the gzip trailer; the stream takes no more
    // members after it.
    QLM_TRY(stream.deflate_out({}, Z_FINISH));
    return {};
}

// `left` and `padding` belong to the current member, `ended` to the gzip stream, `finished` to the
// archive once its tail has been checked. As with the writer, the z_stream must not move.
struct TarReader::Stream {
    std::ifstream file;
    z_stream zlib {};
    bool zlib_open = false;
    bool ended = false;
    std::vector<char> input = std::vector<char>(INPUT_BLOCK);
    std::uint64_t left = 0;
    std::uint64_t padding = 0;
    bool finished = false;

    ~Stream()
    {
        if (zlib_open)
            inflateEnd(&zlib);
    }

    // Up to `size` bytes of the plain stream; 0 only at the gzip stream's end.
    Result<std::size_t> inflate_some(char* into, std::size_t size)
    {
        if (ended || size == 0)
            return 0;
        zlib.next_out = reinterpret_cast<Bytef*>(into);
        zlib.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1U << 30));
        while (zlib.avail_out > 0 && !ended) {
            if (zlib.avail_in == 0) {
                file.read(input.data(), static_cast<std::streamsize>(input.size()));
                auto const got = static_cast<uInt>(file.gcount());
                // The file ran out before zlib saw the gzip stream's end, so the archive is cut
                // short; an empty file ends here too.
                if (got == 0) {
                    if (file.bad())
                        return fail("the backup's archive could not be read", ErrorKind::Io);
                    return fail(archive_damaged());
                }
                zlib.next_in = reinterpret_cast<Bytef*>(input.data());
                zlib.avail_in = got;
            }
            auto const status = inflate(&zlib, Z_NO_FLUSH);
            // zlib reports the end after it has checked the trailer's CRC and length. Input beyond
            // it stays in avail_in, where finish finds it.
            if (status == Z_STREAM_END)
                ended = true;
            else if (status != Z_OK && status != Z_BUF_ERROR)
                return fail(archive_damaged());
            if (zlib.avail_out < size && status != Z_STREAM_END)
                break;
        }
        return size - zlib.avail_out;
    }

    Result<> read_exact(char* into, std::size_t size)
    {
        while (size > 0) {
            auto const got = QLM_TRY(inflate_some(into, size));
            if (got == 0)
                return fail(archive_damaged());
            into += got;
            size -= got;
        }
        return {};
    }

    Result<> skip(std::uint64_t size)
    {
        // A compressed stream cannot be sought in, so skipped bytes are unpacked and thrown away.
        std::array<char, 1 << 16> scratch {};
        while (size > 0) {
            auto const step = static_cast<std::size_t>(std::min<std::uint64_t>(size, scratch.size()));
            QLM_TRY(read_exact(scratch.data(), step));
            size -= step;
        }
        return {};
    }

    Result<std::string> header_data(std::uint64_t size)
    {
        // The size comes from the archive, so it is held to the limit before memory is taken for
        // it.
        if (size > MOST_HEADER_DATA)
            return fail(archive_damaged());
        std::string data(static_cast<std::size_t>(size), '\0');
        QLM_TRY(read_exact(data.data(), data.size()));
        QLM_TRY(skip((TAR_BLOCK - size % TAR_BLOCK) % TAR_BLOCK));
        return data;
    }

    // After the first zero block: only zeros to the gzip stream's end, two blocks at least, and
    // nothing in the file after it.
    Result<> finish()
    {
        // next has already read the first zero block, so the count starts with it.
        std::uint64_t zeros = TAR_BLOCK;
        std::array<char, 1 << 16> scratch {};
        while (true) {
            auto const got = QLM_TRY(inflate_some(scratch.data(), scratch.size()));
            if (got == 0)
                break;
            if (!all_zero(std::span<char const>(scratch.data(), got)))
                return fail(archive_damaged());
            zeros += got;
        }
        // What follows the gzip stream may sit in zlib's unused input or still in the file, so
        // both are looked at.
        if (zeros < 2 * TAR_BLOCK || zlib.avail_in > 0 || file.peek() != std::char_traits<char>::eof())
            return fail(archive_damaged());
        finished = true;
        return {};
    }
};

TarReader::TarReader(std::unique_ptr<Stream> stream)
    : m_stream(std::move(stream))
{
}
TarReader::TarReader(TarReader&&) noexcept = default;
TarReader& TarReader::operator=(TarReader&&) noexcept = default;
TarReader::~TarReader() = default;

Result<TarReader> TarReader::open(std::filesystem::path const& archive)
{
    auto stream = std::make_unique<Stream>();
    stream->file.open(archive, std::ios::binary);
    if (!stream->file)
        return fail(Error::from_errno(errno, archive.string()));
    if (inflateInit2(&stream->zlib, 16 + MAX_WBITS) != Z_OK)
        return fail("the archive could not be opened", ErrorKind::Io);
    stream->zlib_open = true;
    return TarReader(std::move(stream));
}

Result<std::optional<TarMember>> TarReader::next()
{
    auto& stream = *m_stream;
    if (stream.finished)
        return std::optional<TarMember> {};
    // A member of 1000 bytes of which 600 were read leaves 400 and 24 of padding to pass before
    // the next header starts.
    QLM_TRY(stream.skip(stream.left + stream.padding));
    stream.left = stream.padding = 0;
    // Set by headers that come before the member they describe; the loop gathers them until it
    // meets that member's own header.
    std::optional<std::string> long_name;
    Extended extended;
    while (true) {
        Block block {};
        QLM_TRY(stream.read_exact(block.data(), block.size()));
        if (all_zero(block)) {
            QLM_TRY(stream.finish());
            return std::optional<TarMember> {};
        }
        if (!sum_matches(block))
            return fail(archive_damaged());
        auto const size = header_number(block, 124, 12);
        if (!size)
            return fail(archive_damaged());
        char const type = block[156];
        if (type == 'L') {
            auto name = QLM_TRY(stream.header_data(*size));
            long_name = name.substr(0, name.find('\0'));
            continue;
        }
        if (type == 'x') {
            auto const parsed = read_extended(QLM_TRY(stream.header_data(*size)));
            if (!parsed)
                return fail(archive_damaged());
            extended = *parsed;
            continue;
        }
        // Long link targets and global headers are read past and not applied.
        if (type == 'K' || type == 'g') {
            QLM_TRY(stream.header_data(*size));
            continue;
        }
        TarMember member;
        member.type = type;
        // GNU's long name wins over the POSIX path, and both over the header's own 100 bytes.
        if (long_name) {
            member.name = *long_name;
        } else if (extended.path) {
            member.name = *extended.path;
        } else {
            member.name = std::string(header_field(block, 0, 100));
            // POSIX ustar keeps the front of a long name apart; GNU's magic has a blank there.
            auto const prefix = header_field(block, 345, 155);
            if (std::string_view(block.data() + 257, 6) == std::string_view("ustar\0", 6) && !prefix.empty())
                member.name = std::string(prefix) + "/" + member.name;
        }
        // Links, devices and folders carry no data whatever their size says.
        bool const has_data = member.is_file() || (type < '1' || type > '6');
        // An extended size replaces the header's, whose octal field ends below 8 GiB.
        member.size = has_data ? extended.size.value_or(*size) : 0;
        stream.left = member.size;
        stream.padding = (TAR_BLOCK - member.size % TAR_BLOCK) % TAR_BLOCK;
        return std::optional<TarMember>(std::move(member));
    }
}

Result<std::size_t> TarReader::read(std::span<char> into)
{
    auto& stream = *m_stream;
    auto const wanted = static_cast<std::size_t>(std::min<std::uint64_t>(stream.left, into.size()));
    if (wanted == 0)
        return 0;
    QLM_TRY(stream.read_exact(into.data(), wanted));
    stream.left -= wanted;
    return wanted;
}

} // namespace qlm::account
