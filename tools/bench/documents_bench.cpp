// Office documents against the plain tools doing the least of the same work:
//   doc-replace      one replace in a 50 MB .docx full of pictures over copying that file with cp
//   doc-read         the text of a .docx whose document.xml is 20 MB over `unzip -p` of that part
//                    to /dev/null
//   doc-read-memory  peak resident memory of a process that makes that read over the part's size
// The files live in /dev/shm when there is one, so that the disk does not hide the work itself.
#include "core/documents/documents.hpp"
#include "tools/bench/bench.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace {

namespace stdfs = std::filesystem;
namespace documents = qlm::documents;

constexpr int RUNS = 5;
// Ten pictures of 5 MiB each come to 52,428,800 bytes, the 50 MB of doc-replace.
constexpr std::size_t PICTURES = 10;
constexpr std::size_t PICTURE_BYTES = 5 * 1024 * 1024;
// A lower bound for the document body, since main adds whole paragraphs until the body reaches it.
constexpr std::size_t PART_BYTES = 20 * 1024 * 1024;

// The body is spliced in as it stands, so callers pass well-formed markup with its entities
// already escaped.
std::string word_xml(std::string const& body)
{
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
        + body + "<w:sectPr/></w:body></w:document>";
}

// libzip reads the buffers only in zip_close, so xml and pictures must stay alive and unchanged
// until then.
void write_package(stdfs::path const& path, std::string const& xml, std::vector<std::string> const& pictures)
{
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) {
        std::fprintf(stderr, "cannot make %s\n", path.c_str());
        std::exit(1);
    }
    // The last argument 0 of zip_source_buffer leaves the bytes with the caller: libzip neither
    // copies nor frees them.
    auto add = [&](std::string const& name, std::string const& bytes) {
        auto* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        zip_file_add(archive, name.c_str(), source, 0);
    };
    add("word/document.xml", xml);
    for (std::size_t i = 0; i < pictures.size(); ++i)
        add("word/media/image" + std::to_string(i) + ".jpeg", pictures[i]);
    // The parts are compressed and written here, so a full disk, for one, shows up at this call
    // and not in add.
    if (zip_close(archive) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// Goes through the shell, which the quoting and the redirection of the callers need; its start is
// part of the time measured.
void run(std::string const& command)
{
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// The peak resident memory in bytes of this program run again to read the file once.
long read_memory(char const* self, stdfs::path const& path)
{
    pid_t child = ::fork();
    if (child == 0) {
        ::execl(self, self, "--read-once", path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // wait4 fills this for the one child alone, whereas RUSAGE_CHILDREN would give the largest of
    // all ended children, cp and unzip among them.
    struct rusage usage { };
    ::wait4(child, &status, 0, &usage);
    // Catches a failed exec, which ends as 127, as well as a read that main ends as 1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the read failed\n");
        std::exit(1);
    }
    // Linux counts ru_maxrss in KiB: 40,960 becomes 41,943,040 bytes.
    return usage.ru_maxrss * 1024;
}

} // namespace

int main(int argc, char** argv)
{
    // The mode in which read_memory starts this program again. It comes before everything else so
    // that the child makes the one read and builds no files of its own.
    if (argc == 3 && std::string_view(argv[1]) == "--read-once") {
        auto text = documents::extract_text(argv[2]);
        return text && *text ? 0 : 1;
    }
    qlm::bench::Scratch const scratch("qlm-bench-documents", qlm::bench::memory_folder());
    auto const& folder = scratch.path();

    if (qlm::bench::selected("doc-replace", argc, argv)) {
        // The fixed seed gives the same pictures on every run, and random bytes hardly compress,
        // much like real JPEG data.
        std::mt19937_64 random(7);
        std::vector<std::string> pictures(PICTURES, std::string(PICTURE_BYTES, '\0'));
        for (auto& picture : pictures)
            for (auto& byte : picture)
                byte = static_cast<char>(random());
        auto path = folder / "pictures.docx";
        write_package(path, word_xml("<w:p><w:r><w:t>word x here</w:t></w:r></w:p>"), pictures);
        // Each edit changes the file that the next one opens, so the direction alternates: x to y,
        // then y to x. Repeating the first would find no x left.
        bool forth = true;
        double ours = qlm::bench::best_seconds(RUNS, [&] {
            auto edit = forth ? documents::Replace {"x", "y", false} : documents::Replace {"y", "x", false};
            forth = !forth;
            if (!documents::edit_document(path, edit)) {
                std::fprintf(stderr, "the replace failed\n");
                std::exit(1);
            }
        });
        auto copy = folder / "copy.docx";
        double baseline = qlm::bench::best_seconds(
            RUNS, [&] { run("cp '" + path.string() + "' '" + copy.string() + "'"); });
        qlm::bench::report("doc-replace", ours, baseline, "s");
    }

    // Both choices are taken before the file is built, because the two measurements share it.
    bool read = qlm::bench::measures("doc-read", argc, argv);
    bool memory = qlm::bench::selected("doc-read-memory", argc, argv);
    if (read || memory) {
        std::string body;
        std::string paragraph
            = "<w:p><w:pPr><w:pStyle w:val=\"Body\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>"
              "Words &amp; more words</w:t></w:r><w:r><w:t xml:space=\"preserve\"> and a "
              "second run of plain text</w:t></w:r></w:p>";
        // A paragraph is 189 bytes, so the loop stops after 110,961 of them at 20,971,629 bytes,
        // 109 past the mark.
        while (body.size() < PART_BYTES)
            body += paragraph;
        auto xml = word_xml(body);
        auto path = folder / "long.docx";
        write_package(path, xml, {});
        if (read) {
            double ours = qlm::bench::best_seconds(RUNS, [&] {
                auto text = documents::extract_text(path);
                if (!text || !*text)
                    std::exit(1);
            });
            // unzip inflates the same part but parses none of it, which leaves the XML work on our
            // side of the comparison.
            double baseline = qlm::bench::best_seconds(
                RUNS, [&] { run("unzip -p '" + path.string() + "' word/document.xml > /dev/null"); });
            qlm::bench::report("doc-read", ours, baseline, "s");
        }
        if (memory)
            qlm::bench::report("doc-read-memory", static_cast<double>(read_memory(argv[0], path)),
                static_cast<double>(xml.size()), "bytes");
    }
    return 0;
}
