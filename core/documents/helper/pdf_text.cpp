// quillmere-pdf-text: the text of one PDF on standard output. It runs as a child of the node, so
// that a malformed file which crashes or stalls the PDF library never takes the node with it.
// Exit code 1 with the reason on standard error is the library's own refusal.

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <cstdio>
#include <memory>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: quillmere-pdf-text FILE\n", stderr);
        return 2;
    }
    // The library's own complaints about a malformed file would bury the one reason we give.
    poppler::set_debug_error_function([](std::string const&, void*) {}, nullptr);
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(argv[1]));
    if (!document) {
        std::fputs("it is damaged or not a PDF\n", stderr);
        return 1;
    }
    if (document->is_locked()) {
        std::fputs("it is locked with a password\n", stderr);
        return 1;
    }
    for (int index = 0; index < document->pages(); ++index) {
        std::unique_ptr<poppler::page> page(document->create_page(index));
        if (!page)
            continue;
        auto bytes = page->text().to_utf8();
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fputc('\f', stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 3;
}
