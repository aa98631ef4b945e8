/*
 * Seals a backup into separately encrypted pieces and opens it again, on strings or on files. The
 * sealed form is BACKUP_MAGIC followed by pieces: a four-byte little-endian length, a nonce, then
 * that many sealed bytes. seal_stream and open_stream hold the format and handle one piece at a
 * time; the string functions wrap them in string streams, while the file functions run them
 * through file_to_file, which also syncs the result to disk. A piece's bytes reach the output
 * before later pieces are looked at, so output counts as whole only once the call has succeeded.
 */
#include "core/account/backup.hpp"

#include "core/base/crypto.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <new>
#include <sstream>

namespace qlm::account {

namespace {

constexpr std::size_t HEAD_BYTES = 4 + crypto::GCM_NONCE_SIZE;

// Shifts fix the byte order whatever the machine's own: 0x00010203 goes out as 03 02 01 00.
void put_u32_le(std::string& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((value >> shift) & 0xff);
}

// Starts at the highest byte and shifts the rest in below it, so `bytes` must hold at least four.
// Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended over the bits
// above it.
std::uint32_t get_u32_le(std::string_view bytes)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return value;
}

std::span<std::uint8_t const> bytes_of(std::string_view text)
{
    return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

Result<> write_all(std::ostream& out, std::string_view bytes)
{
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        return fail("the backup could not be written", ErrorKind::Io);
    return {};
}

// A piece's room, mapped for the piece buffer alone: malloc would take it from the thread's heap,
// whose top it keeps resident once it is freed, trim or not.
class PieceRoom {
public:
    PieceRoom()
        : m_data(static_cast<char*>(
              ::mmap(nullptr, ROOM, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)))
    {
        // mmap reports failure as MAP_FAILED, not as null.
        if (m_data == MAP_FAILED)
            throw std::bad_alloc();
    }
    // A copy would unmap the same pages a second time.
    PieceRoom(PieceRoom const&) = delete;
    PieceRoom& operator=(PieceRoom const&) = delete;
    ~PieceRoom() { ::munmap(m_data, ROOM); }

    // Up to `count` bytes (no more than the room holds); fewer only at the end of the input.
    std::string_view read(std::istream& in, std::size_t count)
    {
        in.read(m_data, static_cast<std::streamsize>(std::min(count, ROOM)));
        // The view points into the room itself, so the next read overwrites what it shows.
        return {m_data, static_cast<std::size_t>(in.gcount())};
    }

    // A whole plain piece plus its tag: the same room serves sealing, which reads plain bytes, and
    // opening, which reads sealed ones.
    static constexpr std::size_t ROOM = BACKUP_PIECE_BYTES + crypto::GCM_TAG_SIZE;

private:
    char* m_data;
};

std::string read_up_to(std::istream& in, std::size_t count)
{
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// Each piece's plain bytes and its sealed form are the only large buffers: the piece goes out as
// its head and then its sealed bytes, without a copy of the two together.
Result<std::uint64_t> seal_stream(Key const& key, std::istream& in, std::ostream& out)
{
    QLM_TRY(write_all(out, BACKUP_MAGIC));
    std::uint64_t written = BACKUP_MAGIC.size();
    PieceRoom room;
    while (true) {
        auto const plain = room.read(in, BACKUP_PIECE_BYTES);
        // An empty input leaves the magic alone. An input that is an exact multiple of the piece
        // size ends here, one with a shorter last piece ends at the check below.
        if (plain.empty())
            break;
        // GCM breaks down when a nonce is used twice under one key, so each piece draws its own.
        std::array<std::uint8_t, crypto::GCM_NONCE_SIZE> nonce {};
        crypto::random_bytes(nonce);
        auto const sealed = crypto::aes256_gcm_seal(key, nonce, bytes_of(plain));
        if (!sealed)
            return fail(COULD_NOT_SEAL);
        std::string head;
        put_u32_le(head, static_cast<std::uint32_t>(sealed->size()));
        head.append(reinterpret_cast<char const*>(nonce.data()), nonce.size());
        QLM_TRY(write_all(out, head));
        QLM_TRY(write_all(out, std::string_view(reinterpret_cast<char const*>(sealed->data()), sealed->size())));
        written += head.size() + sealed->size();
        if (plain.size() < BACKUP_PIECE_BYTES)
            break;
    }
    return written;
}

// `size` is the whole input's length: a piece that claims more than is left is cut short.
Result<std::uint64_t> open_stream(Key const& key, std::istream& in, std::uint64_t size, std::ostream& out)
{
    if (size < BACKUP_MAGIC.size() || read_up_to(in, BACKUP_MAGIC.size()) != BACKUP_MAGIC)
        return fail(NOT_A_BACKUP, ErrorKind::InvalidInput);
    std::uint64_t position = BACKUP_MAGIC.size();
    std::uint64_t written = 0;
    PieceRoom room;
    while (position + HEAD_BYTES <= size) {
        auto const head = read_up_to(in, HEAD_BYTES);
        if (head.size() != HEAD_BYTES)
            return fail("the backup could not be read", ErrorKind::Io);
        auto const length = get_u32_le(head);
        if (position + HEAD_BYTES + length > size)
            return fail(BACKUP_CUT_SHORT, ErrorKind::InvalidInput);
        // No piece of the format holds more; a larger one is not read in before it fails to open.
        if (length > BACKUP_PIECE_BYTES + crypto::GCM_TAG_SIZE)
            return fail(BACKUP_WRONG_KEY, ErrorKind::InvalidInput);
        auto const sealed = room.read(in, length);
        // The length was checked against the size above, so a short read here is a reading error,
        // not a cut file.
        if (sealed.size() != length)
            return fail("the backup could not be read", ErrorKind::Io);
        std::array<std::uint8_t, crypto::GCM_NONCE_SIZE> nonce {};
        std::copy_n(head.begin() + 4, nonce.size(), reinterpret_cast<char*>(nonce.data()));
        auto const plain = length < crypto::GCM_TAG_SIZE
            ? std::nullopt
            : crypto::aes256_gcm_open(key, nonce, bytes_of(sealed));
        // A wrong key and altered bytes both fail the tag check and cannot be told apart.
        if (!plain)
            return fail(BACKUP_WRONG_KEY, ErrorKind::InvalidInput);
        QLM_TRY(write_all(out,
            std::string_view(reinterpret_cast<char const*>(plain->data()), plain->size())));
        written += plain->size();
        position += HEAD_BYTES + length;
    }
    return written;
}

Result<> sync_file(std::filesystem::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(Error::from_errno(errno, path.string()));
    bool const synced = ::fsync(fd) == 0;
    // close may overwrite errno, so fsync's error is kept first.
    int const error = errno;
    ::close(fd);
    if (!synced)
        return fail(Error::from_errno(error, path.string()));
    return {};
}

// `step` gets the input, its size and the output, and returns the count of bytes it wrote. `to` is
// emptied as it is opened, so it must not be the same file as `from`.
template <typename Step>
Result<std::uint64_t> file_to_file(std::filesystem::path const& from, std::filesystem::path const& to, Step step)
{
    std::ifstream in(from, std::ios::binary);
    if (!in)
        return fail(Error::from_errno(errno, from.string()));
    std::error_code code;
    auto const size = std::filesystem::file_size(from, code);
    if (code)
        return fail(Error::from_error_code(code, from.string()));
    std::uint64_t written = 0;
    {
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        if (!out)
            return fail(Error::from_errno(errno, to.string()));
        written = QLM_TRY(step(in, size, out));
        // Closing flushes what the stream still holds, so a full disk may first show here; the
        // sync needs those bytes handed over already.
        out.close();
        if (!out)
            return fail("the backup could not be written", ErrorKind::Io);
    }
    QLM_TRY(sync_file(to));
    return written;
}

} // namespace

Result<std::string> seal_backup(Key const& key, std::string_view plain)
{
    std::istringstream in {std::string(plain)};
    std::ostringstream out;
    QLM_TRY(seal_stream(key, in, out));
    return std::move(out).str();
}

Result<std::string> open_backup(Key const& key, std::string_view file)
{
    std::istringstream in {std::string(file)};
    std::ostringstream out;
    QLM_TRY(open_stream(key, in, file.size(), out));
    return std::move(out).str();
}

Result<std::uint64_t> seal_backup_file(
    Key const& key, std::filesystem::path const& plain, std::filesystem::path const& sealed)
{
    return file_to_file(plain, sealed,
        [&](std::istream& in, std::uint64_t, std::ostream& out) { return seal_stream(key, in, out); });
}

Result<std::uint64_t> open_backup_file(
    Key const& key, std::filesystem::path const& sealed, std::filesystem::path const& plain)
{
    return file_to_file(sealed, plain, [&](std::istream& in, std::uint64_t size, std::ostream& out) {
        return open_stream(key, in, size, out);
    });
}

} // namespace qlm::account
