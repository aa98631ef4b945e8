/*
 * Installs the runtime parts from picked archives or a folder of wheels. Each kind checks that the
 * pick is a file or a folder as needed, reads what it must know from the file name, and leaves the
 * unpacking to the runtime library, which works below the data root. The names a runner archive
 * may have are derived from the platform's own archive name, so parser and error sentence agree.
 * Only the runner replaces something that may be in use, so it alone stops the server first and
 * reloads the settings afterwards.
 */
#include "core/loadfile/kinds.hpp"

#include "core/engine/engine.hpp"
#include "core/local/install.hpp"
#include "core/local/local_state.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace qlm::loadfile {

namespace {

using runtime::PLATFORM;

constexpr std::string_view BIN = "-bin-";
constexpr std::string_view EXAMPLE_VARIANT = "vulkan-x64";

// What stands around "vulkan-x64" after "-bin-" in this computer's release name: "ubuntu-" and
// ".tar.gz" here.
struct RunnerNameParts {
    std::string_view prefix;
    std::string_view suffix;
};

constexpr RunnerNameParts runner_name_parts()
{
    // The platform's archive name must contain "-bin-" with "vulkan-x64" somewhere after it, since
    // neither search is tested for failure. From "llama-b1-bin-ubuntu-vulkan-x64.tar.gz" the tail
    // is "ubuntu-vulkan-x64.tar.gz", which gives the prefix "ubuntu-" and the suffix ".tar.gz".
    std::string_view const archive = PLATFORM.llama_archive;
    auto const tail = archive.substr(archive.find(BIN) + BIN.size());
    auto const example = tail.find(EXAMPLE_VARIANT);
    return {tail.substr(0, example), tail.substr(example + EXAMPLE_VARIANT.size())};
}

Error not_runner_error()
{
    auto const parts = runner_name_parts();
    return Error::format(ErrorKind::InvalidInput,
        "That is not a model runner for this computer. Its file is named like "
        "llama-b1234-bin-{}vulkan-x64{}.",
        parts.prefix, parts.suffix);
}

// True for an empty text as well, so a caller that needs a digit must test the length itself.
bool all_digits(std::string_view text)
{
    return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trim_prefixes(std::string_view text, std::string_view prefix)
{
    // Repeated prefixes all come off. An empty prefix fits every text and removes nothing, so
    // without the first test the loop would not end.
    while (!prefix.empty() && text.starts_with(prefix))
        text.remove_prefix(prefix.size());
    return text;
}

std::string_view trim_suffixes(std::string_view text, std::string_view suffix)
{
    // The empty suffix is ruled out for the same reason as the empty prefix above.
    while (!suffix.empty() && text.ends_with(suffix))
        text.remove_suffix(suffix.size());
    return text;
}

// The number of a build tag "b{digits}"; 0 when it does not fit 32 bits.
std::uint32_t build_number(std::string_view build)
{
    std::uint32_t number = 0;
    // The first character is skipped unseen, so the build must not be empty. "b11669" gives 11669;
    // "b4294967296" is one too large for 32 bits and gives 0, which compares as the oldest build.
    auto const digits = build.substr(1);
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return error == std::errc() && end == digits.data() + digits.size() ? number : 0;
}

// A loaded build replaces runtime/llama: never under a running llama-server, a start or another
// install.
Result<> install_runner(
    local::LocalState& state, runtime::LlamaArchive const& archive, Progress const& progress)
{
    // This object lives until the install has returned, and the server is stopped before its files
    // are replaced.
    local::RuntimeReplacement replacing(state);
    replacing.stop_server();
    return runtime::install_llama_archive(state.data_root, archive, progress);
}

} // namespace

Result<RunnerArchiveName> read_runner_archive_name(std::string_view name)
{
    auto const parts = runner_name_parts();
    if (!name.starts_with("llama-"))
        return fail(not_runner_error());
    // 6 is the length of "llama-". The text up to the first "-bin-" is the build, and all that
    // follows describes the release.
    auto const rest = name.substr(6);
    auto const split = rest.find(BIN);
    if (split == std::string_view::npos)
        return fail(not_runner_error());
    auto const build = rest.substr(0, split);
    auto const release = rest.substr(split + BIN.size());
    // Two characters are the least, as all_digits would accept a bare "b". build_number relies on
    // the leading letter checked here.
    bool const build_ok = build.size() >= 2 && build.front() == 'b' && all_digits(build.substr(1));
    bool const release_ok
        = release.starts_with(parts.prefix) && release.ends_with(fmt::format("x64{}", parts.suffix));
    if (!build_ok || !release_ok)
        return fail(not_runner_error());
    // "ubuntu-vulkan-x64.tar.gz" becomes "vulkan-x64.tar.gz", then "vulkan-x64", then "vulkan".
    // "ubuntu-x64.tar.gz" ends up as "x64", because no "-" stands before it for the last trim to
    // match, and so counts as "cpu".
    auto variant = trim_suffixes(trim_suffixes(trim_prefixes(release, parts.prefix), parts.suffix), "-x64");
    if (variant.empty() || variant == "x64")
        variant = "cpu";
    return RunnerArchiveName {std::string(build), std::string(variant)};
}

Result<std::string> read_node_archive_name(std::string_view name)
{
    std::string_view const suffix = PLATFORM.node_archive_suffix;
    constexpr std::string_view prefix = "node-";
    // The name must be longer than prefix and suffix together: they then cannot overlap, at least
    // one character is left for the version, and the subtraction below cannot wrap. With a suffix
    // of "-linux-x64.tar.xz", "node-v22.21.1-linux-x64.tar.xz" gives "v22.21.1".
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
        return fail(runtime::not_node_archive_error());
    auto const version = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Only the leading "v" is required; what follows it is handed on as it stands.
    if (!version.starts_with('v'))
        return fail(runtime::not_node_archive_error());
    return std::string(version);
}

namespace kinds {

Result<std::string> uv(engine::Engine& engine, Path const& path, Progress const& progress)
{
    auto const file = QLM_TRY(require_file(path));
    QLM_TRY(runtime::install_uv_archive(engine.paths.data_root, file, progress));
    return std::string("The Python runner is ready.");
}

Result<std::string> node(engine::Engine& engine, Path const& path, Progress const& progress)
{
    auto const file = QLM_TRY(require_file(path));
    // The version is known from the file name alone, so a renamed archive is refused before the
    // install begins.
    auto const version = QLM_TRY(read_node_archive_name(util::file_name_text(file)));
    QLM_TRY(runtime::install_node_archive(engine.paths.data_root, file, version, progress));
    return std::string("Node.js is ready.");
}

Result<std::string> runner(engine::Engine& engine, Path const& path, Progress const& progress)
{
    auto const file = QLM_TRY(require_file(path));
    auto const name = QLM_TRY(read_runner_archive_name(util::file_name_text(file)));
    // Builds are compared as numbers, since as text "b9999" would sort after "b11669". The test
    // comes before install_runner, so a build that is too old does not stop a running server.
    if (build_number(name.build) < build_number(runtime::BUILTIN_BUILD))
        return failf(ErrorKind::Unsupported,
            "That runner is build {}; this version of the app needs {} or newer.", name.build,
            runtime::BUILTIN_BUILD);
    QLM_TRY(install_runner(*engine.local,
        {.archive = file, .build = name.build, .variant = name.variant, .start_test = true}, progress));
    // The local provider picks up the new build; a reload that fails leaves the old settings, which
    // serve as well.
    (void)engine::reload_config(engine);
    return std::string("The model runner is ready.");
}

Result<std::string> python_engine(
    engine::Engine& engine, LoadReq const& request, Path const& path, Progress const& progress)
{
    auto const folder = QLM_TRY(require_folder(path));
    // The folder and the data root come from this load and the engine, the parts from the request,
    // and the GPU choice from a look at this computer.
    runtime::EngineRequest install {
        .data_root = engine.paths.data_root,
        .folder = folder,
        .parts = request.parts,
        .gpu = runtime::has_nvidia_gpu(),
        .upgrade = false,
    };
    QLM_TRY(runtime::install_engine_from_wheels(install, progress));
    return std::string("The engine is installed from your folder.");
}

Result<std::string> converter(engine::Engine& engine, Path const& path)
{
    auto const file = QLM_TRY(require_file(path));
    // This one call is the whole load. The kind is given no progress channel, so the stream
    // carries just the final event.
    QLM_TRY(runtime::check_converter_archive(engine.paths.data_root, file));
    return std::string("The model converter is ready.");
}

} // namespace kinds

} // namespace qlm::loadfile
