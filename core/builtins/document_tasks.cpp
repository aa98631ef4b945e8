/*
 * Runs the document module's reading, writing and editing on the blocking pool, and waits for each
 * job before returning. Paths and texts are copied into the jobs, so a job never refers to the
 * caller's arguments.
 */
#include "core/builtins/document_tasks.hpp"

#include "core/documents/documents.hpp"
#include "core/threads/blocking.hpp"

namespace qlm::builtins {

// Uses join rather than join_flat, because the inner optional has to survive: a failed job is
// returned as an error, never as "no document".
std::optional<Result<std::string>> document_text_task(std::filesystem::path const& path)
{
    auto joined = spawn_blocking([path] { return documents::extract_text(path); }).join();
    if (!joined)
        return Result<std::string>(fail(std::move(joined).error()));
    return std::move(*joined);
}

Result<> document_write_task(std::filesystem::path const& path, std::string const& text)
{
    return spawn_blocking([path, text] { return documents::write_document(path, text); }).join_flat();
}

Result<std::string> document_append_task(std::filesystem::path const& path, std::string const& text)
{
    return spawn_blocking([path, text] {
        return documents::edit_document(path, documents::Append {text});
    }).join_flat();
}

Result<std::string> document_edit_task(std::filesystem::path const& path, std::string const& find,
    std::string const& replace, bool all, std::string const& append)
{
    // With find "" and append "x" this is an Append; with find "a" and append "x" it is a Replace.
    documents::DocEdit edit = !append.empty() && find.empty()
        ? documents::DocEdit(documents::Append {append})
        : documents::DocEdit(documents::Replace {find, replace, all});
    return spawn_blocking([path, edit = std::move(edit)] {
        return documents::edit_document(path, edit);
    }).join_flat();
}

} // namespace qlm::builtins
