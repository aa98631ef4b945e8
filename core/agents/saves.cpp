#include "core/agents/agents.hpp"

#include "core/agents/kept.hpp"
#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/toml/toml.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/format.h>

#include <system_error>

namespace qlm::agents {

namespace stdfs = std::filesystem;
using detail::AVATAR_NAMES;
using detail::exists_entry;
using detail::no_such_agent;

namespace {

// The folder of an agent named from outside input; "no such agent: {}" for a slug that names none.
Result<stdfs::path> existing_folder(config::DataPaths const& paths, std::string_view slug)
{
    auto const s = util::slugify(slug);
    if (!config::is_valid_slug(s))
        return std::unexpected(no_such_agent(s));
    return config::agent_dir(paths, s);
}

// The spec stored in agent.toml; none when there is no agent.toml. One that cannot be read or
// parsed is a failure, so that a save never writes over what it could not read.
Result<std::optional<config::AgentSpec>> stored_spec(stdfs::path const& folder)
{
    auto text = fs::read_file(folder / config::AGENT_FILE_NAME);
    if (!text && text.error().is(ErrorKind::NotFound))
        return std::optional<config::AgentSpec>();
    if (!text)
        return fail(std::move(text).error());
    return QLM_TRY(toml::decode_document<config::AgentSpec>(*text));
}

// Writes the folder's files, the agent's lock held by the caller.
Result<AgentEntry> write_locked(
    stdfs::path const& folder, SpecShape const& shape, std::optional<std::string_view> prompt)
{
    auto const stored = QLM_TRY(stored_spec(folder));
    auto const spec = shape(stored);
    bool const is_new = !exists_entry(folder);
    QLM_TRY(fs::create_folders(folder));
    auto written = [&]() -> Result<> {
        QLM_TRY(fs::replace_file(folder / config::AGENT_FILE_NAME, agent_spec_to_toml(spec)));
        auto const prompt_path = folder / "prompt.md";
        if (prompt)
            QLM_TRY(fs::replace_file(prompt_path, *prompt));
        else if (!exists_entry(prompt_path))
            QLM_TRY(fs::replace_file(prompt_path, fmt::format("You are {}, {}.\n", spec.name, spec.role)));
        auto const memory_path = folder / "memory.md";
        if (!exists_entry(memory_path))
            QLM_TRY(fs::replace_file(memory_path, ""));
        return {};
    }();
    if (!written) {
        // A new agent that could not be written whole (a full disk) leaves no folder behind.
        if (is_new) {
            std::error_code ignored;
            stdfs::remove_all(folder, ignored);
        }
        return fail(std::move(written).error());
    }
    return load_from_folder(folder);
}

Result<stdfs::path> folder_for_save(config::DataPaths const& paths, std::string_view slug)
{
    auto const s = util::slugify(slug);
    if (s.empty())
        return fail("agent slug is empty", ErrorKind::InvalidInput);
    return config::agent_dir(paths, s);
}

std::optional<NameTaken> name_taken_in(
    config::DataPaths const& paths, std::string_view name, std::optional<std::string_view> pass_over)
{
    // A listing that fails counts as no agents, as the name check has always taken it.
    return name_taken(list_agents(paths).value_or(std::vector<AgentEntry> {}), name, pass_over);
}

} // namespace

Result<AgentEntry> write_agent(config::DataPaths const& paths, std::string_view slug, SpecShape const& shape,
    std::optional<std::string_view> prompt)
{
    auto const folder = QLM_TRY(folder_for_save(paths, slug));
    auto const names = lock_names(paths);
    auto const lock = lock_agent(folder);
    return write_locked(folder, shape, prompt);
}

Result<AgentEntry> save_spec(config::DataPaths const& paths, std::string_view slug,
    config::AgentSpec const& spec, std::optional<std::string_view> prompt)
{
    return write_agent(
        paths, slug, [&](auto const&) { return spec; }, prompt);
}

std::optional<NameTaken> name_taken(
    std::vector<AgentEntry> const& agents, std::string_view name, std::optional<std::string_view> pass_over)
{
    auto const wanted = text::to_lower(text::trim(name));
    for (auto const& agent : agents) {
        if (pass_over && agent.slug == *pass_over)
            continue;
        auto const other = text::trim(agent.spec.name);
        if (text::to_lower(other) == wanted)
            return NameTaken {.name = std::string(other), .slug = agent.slug};
    }
    return std::nullopt;
}

Result<Saved> create_agent(config::DataPaths const& paths, std::string_view slug,
    config::AgentSpec const& spec, std::optional<std::string_view> prompt)
{
    auto const names = lock_names(paths);
    if (auto taken = name_taken_in(paths, spec.name, std::nullopt))
        return Saved(std::move(*taken));
    if (load_spec(paths, slug))
        return Saved(SlugTaken {});
    auto const folder = QLM_TRY(folder_for_save(paths, slug));
    auto const lock = lock_agent(folder);
    return Saved(QLM_TRY(write_locked(
        folder, [&](auto const&) { return spec; }, prompt)));
}

Result<Saved> edit_agent(config::DataPaths const& paths, std::string_view slug, SpecShape const& shape)
{
    auto const names = lock_names(paths);
    auto const folder = folder_for_save(paths, slug);
    std::optional<fs::FileLock> lock;
    std::optional<config::AgentSpec> stored;
    if (folder) {
        lock.emplace(lock_agent(*folder));
        stored = QLM_TRY(stored_spec(*folder));
    }
    auto const spec = shape(stored);
    // The name is looked at first, as for a slug that names no folder; the agent edited is passed
    // over by its folder name as the path gave it.
    if (auto taken = name_taken_in(paths, spec.name, slug))
        return Saved(std::move(*taken));
    if (!folder)
        return fail(folder.error());
    return Saved(QLM_TRY(write_locked(
        *folder, [&](auto const&) { return spec; }, std::nullopt)));
}

Result<> update_spec(config::DataPaths const& paths, std::string_view slug, SpecChange const& change)
{
    auto const folder = QLM_TRY(existing_folder(paths, slug));
    auto const lock = QLM_TRY(lock_existing_agent(folder, util::slugify(slug)));
    return fs::update_file(folder / config::AGENT_FILE_NAME,
        [&](std::optional<std::string_view> text) -> Result<std::optional<std::string>> {
            if (!text)
                return std::unexpected(no_such_agent(util::slugify(slug)));
            auto spec = QLM_TRY(toml::decode_document<config::AgentSpec>(*text));
            if (!change(spec))
                return std::nullopt;
            return agent_spec_to_toml(spec);
        });
}

Result<> set_avatar(
    config::DataPaths const& paths, std::string_view slug, std::string_view extension, std::string_view bytes)
{
    auto const folder = QLM_TRY(existing_folder(paths, slug));
    auto const lock = QLM_TRY(lock_existing_agent(folder, util::slugify(slug)));
    for (auto const* name : AVATAR_NAMES) {
        std::error_code ignored;
        stdfs::remove(folder / name, ignored);
    }
    // Through a temporary file and a rename, so that a reader never sees half a picture.
    return fs::replace_file(folder / fmt::format("avatar.{}", extension), bytes);
}

Result<> write_agent_file(
    config::DataPaths const& paths, std::string_view slug, std::string_view name, std::string_view bytes)
{
    auto const folder = QLM_TRY(existing_folder(paths, slug));
    auto const file = QLM_TRY(fs::contained_path(folder, name));
    auto const lock = QLM_TRY(lock_existing_agent(folder, util::slugify(slug)));
    return fs::replace_file(file, bytes);
}

Result<bool> fill_blank_memory(config::DataPaths const& paths, std::string_view slug, std::string_view text)
{
    auto const folder = QLM_TRY(existing_folder(paths, slug));
    auto const lock = QLM_TRY(lock_existing_agent(folder, util::slugify(slug)));
    bool wrote = false;
    QLM_TRY(fs::update_file(folder / "memory.md",
        [&](std::optional<std::string_view> current) -> Result<std::optional<std::string>> {
            // A memory that is not UTF-8 text holds something all the same, and is kept.
            if (current && (!text::is_valid_utf8(*current) || !text::trim(*current).empty()))
                return std::nullopt;
            wrote = true;
            return std::string(text);
        }));
    return wrote;
}

} // namespace qlm::agents
