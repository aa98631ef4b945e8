// Feeds archives to the restore's tar reader, as a backup comes back from the account service or a
// disk: the first byte chooses whether the rest is the gzip file itself or a tar stream that the
// target compresses first, so that the search reaches the tar headers behind the gzip layer.
// Nothing may crash; no member gives more data than it said, nor all of them more than the tar
// holds; an archive read to its end ends in zero blocks.
#include "core/account/backup_tar.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <string>

namespace {

using namespace qlm;

std::string gzip_of(std::string_view plain)
{
    z_stream stream {};
    fuzz::check(deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK, "gzip starts");
    std::string out(deflateBound(&stream, plain.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    fuzz::check(deflate(&stream, Z_FINISH) == Z_STREAM_END, "gzip ends");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The reader opens a path: the archive is a file in memory, named through /proc.
struct MemoryFile {
    int fd;
    explicit MemoryFile(std::string_view bytes)
        : fd(::memfd_create("backup.tar.gz", MFD_CLOEXEC))
    {
        fuzz::check(fd >= 0, "a memory file is made");
        for (std::size_t written = 0; written < bytes.size();) {
            auto const wrote = ::write(fd, bytes.data() + written, bytes.size() - written);
            fuzz::check(wrote > 0, "the memory file is written");
            written += static_cast<std::size_t>(wrote);
        }
    }
    MemoryFile(MemoryFile const&) = delete;
    MemoryFile& operator=(MemoryFile const&) = delete;
    ~MemoryFile() { ::close(fd); }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    auto const rest = fuzz::text_of(data + 1, size - 1);
    bool const plain_tar = data[0] % 2 == 1;
    MemoryFile const file(plain_tar ? gzip_of(rest) : std::string(rest));
    auto reader = account::TarReader::open(file.path());
    fuzz::check(reader.has_value(), "a file opens as an archive");
    std::uint64_t all_data = 0;
    std::array<char, 4096> block {};
    for (;;) {
        auto const member = reader->next();
        if (!member) {
            // The refusal's text is built only to be sure building it holds up; its words are not checked.
            (void)member.error().full_text();
            return 0;
        }
        if (!*member)
            break;
        // Half the members are read, the others left for next() to pass over.
        if ((*member)->name.size() % 2 == 0)
            continue;
        std::uint64_t got = 0;
        for (;;) {
            auto const read = reader->read(block);
            if (!read) {
                // The refusal's text is built only to be sure building it holds up; its words are not
                // checked.
                (void)read.error().full_text();
                return 0;
            }
            if (*read == 0)
                break;
            got += *read;
            fuzz::check(got <= (*member)->size, "a member gives no more data than it said");
        }
        fuzz::check(got == (*member)->size, "a member read to its end gave all it said");
        all_data += got;
        if (plain_tar)
            fuzz::check(all_data <= rest.size(), "the members give no more than the tar holds");
    }
    if (plain_tar) {
        fuzz::check(rest.size() >= 1024, "an archive read to its end has its two zero blocks");
        fuzz::check(rest.substr(rest.size() - 1024).find_first_not_of('\0') == std::string_view::npos,
            "an archive read to its end ends in zeros");
    }
    return 0;
}
