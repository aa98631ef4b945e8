/*
 * Builds the text of a Modelfile and has the Ollama program make a model from such a text, run as
 * a child process. compose_modelfile stops at the first part it refuses; ollama_create puts the
 * text on disk, runs the command under a time limit and turns the outcome into output text or an
 * error. Neither calls the other, so a caller carries the text across.
 */
#include "core/providers/ollama_create.hpp"

#include "core/base/ids.hpp"
#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/process/process.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

namespace qlm::models {

namespace {

bool holds_line_break(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

std::string decoded(std::string const& bytes)
{
    return text::is_valid_utf8(bytes) ? bytes : text::to_valid_utf8(bytes);
}

} // namespace

Result<std::string> compose_modelfile(ModelfileParts const& parts)
{
    std::string out = fmt::format("FROM {}\n", parts.from);
    // Unset and blank texts add no line and count as success. A template of {{ .Prompt }} comes
    // out as TEMPLATE """{{ .Prompt }}""", the value itself untrimmed.
    auto quoted = [&](std::string_view keyword, std::optional<std::string> const& value) -> Result<> {
        if (!value || text::trim(*value).empty())
            return {};
        if (value->find(R"(""")") != std::string::npos)
            return failf(ErrorKind::InvalidInput, "the {} cannot hold three quotation marks in a row",
                keyword == "TEMPLATE" ? "template" : "system text");
        out += fmt::format("{} \"\"\"{}\"\"\"\n", keyword, *value);
        return {};
    };
    QLM_TRY(quoted("TEMPLATE", parts.template_text));
    QLM_TRY(quoted("SYSTEM", parts.system));
    for (auto const& [name, value] : parts.params) {
        // A PARAMETER takes one line, so a break would start a new instruction: the value
        // "1\nSYSTEM x" would add a SYSTEM line.
        if (holds_line_break(name))
            return fail("a parameter name cannot hold a line break", ErrorKind::InvalidInput);
        if (holds_line_break(value))
            return failf(ErrorKind::InvalidInput, "the value of parameter {} cannot hold a line break", name);
        out += fmt::format("PARAMETER {} {}\n", name, value);
    }
    return out;
}

std::string ollama_bin()
{
    if (char const* value = std::getenv("ZK_OLLAMA_BIN"); value && text::is_valid_utf8(value))
        return value;
    return "ollama";
}

Result<std::string> ollama_create(
    std::string_view name, std::string_view modelfile, std::chrono::milliseconds limit)
{
    // The fresh UUID keeps runs going on at the same time out of each other's folders.
    auto const folder
        = std::filesystem::temp_directory_path() / fmt::format("qlm-modelfile-{}", ids::new_uuid_v4());
    QLM_TRY(fs::create_folders(folder));
    auto const file = folder / "Modelfile";
    QLM_TRY(fs::write_unshared_file(file, modelfile));

    ProcessOptions options;
    options.program = ollama_bin();
    options.args = {"create", std::string(name), "-f", file.string()};
    auto ran = Process::run(std::move(options), RunLimits {.time_limit = limit});
    // Removal comes before the result is examined, so success and failure share it, and its own
    // error is dropped rather than hiding how the run ended.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);

    if (!ran) {
        if (ran.error().is(ErrorKind::Timeout))
            return fail("ollama create took longer than an hour", ErrorKind::Timeout);
        return failf(ran.error().kind(), "could not run '{}': {} (is Ollama installed?)", ollama_bin(),
            ran.error().chain().back());
    }
    auto output = decoded(ran->stdout_bytes) + decoded(ran->stderr_bytes);
    // The program ran but ended badly: what it printed becomes the error text.
    if (!ran->status.success())
        return failf(ErrorKind::Other, "ollama create failed: {}", text::trim(output));
    return output;
}

http::SharedHttp client(unsigned seconds)
{
    http::HttpClient http;
    http.options.total_timeout = std::chrono::seconds(seconds);
    return std::make_shared<http::HttpClient const>(std::move(http));
}

} // namespace qlm::models
