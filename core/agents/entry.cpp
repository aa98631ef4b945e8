#include "core/agents/agents.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/log/log.hpp"
#include "core/toml/toml.hpp"
#include "core/util/text_pieces.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <system_error>

namespace qlm::agents {

namespace stdfs = std::filesystem;

namespace {

constexpr char const* AVATAR_NAMES[]
    = {"avatar.png", "avatar.jpg", "avatar.jpeg", "avatar.webp", "avatar.svg"};

bool exists_entry(stdfs::path const& path)
{
    std::error_code code;
    return stdfs::status(path, code).type() != stdfs::file_type::not_found && !code;
}

std::optional<std::uint64_t> millis_since_epoch(stdfs::path const& path)
{
    std::error_code code;
    auto written = stdfs::last_write_time(path, code);
    if (code)
        return std::nullopt;
    auto since = std::chrono::floor<std::chrono::milliseconds>(
        std::chrono::file_clock::to_sys(written).time_since_epoch());
    // A file dated at the epoch (or before) has no version to show.
    if (since.count() <= 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(since.count());
}

std::string folder_name(stdfs::path const& folder)
{
    return text::to_valid_utf8(folder.filename().string());
}

Error no_such_agent(std::string_view slug)
{
    return Error(fmt::format("no such agent: {}", slug), ErrorKind::NotFound);
}

} // namespace

std::optional<stdfs::path> avatar_file(stdfs::path const& folder)
{
    for (auto const* name : AVATAR_NAMES) {
        if (exists_entry(folder / name))
            return folder / name;
    }
    return std::nullopt;
}

Result<AgentEntry> load_from_folder(stdfs::path const& folder)
{
    auto text = QLM_TRY(fs::read_file(folder / config::AGENT_FILE_NAME));
    auto spec = QLM_TRY(toml::decode_document<config::AgentSpec>(text));
    AgentEntry entry;
    entry.slug = folder_name(folder);
    entry.spec = std::move(spec);
    entry.dir = folder;
    if (auto avatar = avatar_file(folder)) {
        entry.has_avatar = true;
        entry.avatar_v = millis_since_epoch(*avatar);
    }
    return entry;
}

Result<AgentEntry> load_spec(config::DataPaths const& paths, std::string_view slug)
{
    auto s = util::slugify(slug);
    // An empty slug names no folder; the check keeps outside text out of the path.
    if (!config::is_valid_slug(s))
        return std::unexpected(no_such_agent(s));
    auto folder = QLM_TRY(config::agent_dir(paths, s));
    if (!exists_entry(folder / config::AGENT_FILE_NAME))
        return std::unexpected(no_such_agent(s));
    return load_from_folder(folder);
}

Result<std::vector<AgentEntry>> list_agents(config::DataPaths const& paths)
{
    auto root = config::agents_dir(paths);
    std::vector<AgentEntry> agents;
    if (!exists_entry(root))
        return agents;
    auto folders = QLM_TRY(sorted_entries(root));
    for (auto const& folder : folders) {
        std::error_code type_code;
        if (!stdfs::is_directory(folder, type_code) || !exists_entry(folder / config::AGENT_FILE_NAME))
            continue;
        auto entry = load_from_folder(folder);
        if (!entry) {
            log::warn(LOG_TARGET, "skipping agent at {}: {}", folder.string(), entry.error().full_text());
            continue;
        }
        agents.push_back(std::move(*entry));
    }
    return agents;
}

Result<AgentEntry> save_spec(config::DataPaths const& paths, std::string_view slug,
    config::AgentSpec const& spec, std::optional<std::string_view> prompt)
{
    auto s = util::slugify(slug);
    if (s.empty())
        return fail("agent slug is empty", ErrorKind::InvalidInput);
    auto folder = QLM_TRY(config::agent_dir(paths, s));
    bool const is_new = !exists_entry(folder);
    QLM_TRY(fs::create_folders(folder));
    auto written = [&]() -> Result<> {
        QLM_TRY(replace_file(folder / config::AGENT_FILE_NAME, agent_spec_to_toml(spec)));
        auto prompt_path = folder / "prompt.md";
        if (prompt)
            QLM_TRY(replace_file(prompt_path, *prompt));
        else if (!exists_entry(prompt_path))
            QLM_TRY(replace_file(prompt_path, fmt::format("You are {}, {}.\n", spec.name, spec.role)));
        auto memory_path = folder / "memory.md";
        if (!exists_entry(memory_path))
            QLM_TRY(replace_file(memory_path, ""));
        return {};
    }();
    if (!written) {
        // A new agent that could not be written whole (a full disk) leaves no folder behind.
        if (is_new) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
        return fail(std::move(written).error());
    }
    return load_from_folder(folder);
}

LoadedAgents::LoadedAgents(
    config::DataPaths paths, std::optional<std::string> first, std::vector<std::string> others)
    : m_paths(std::move(paths))
{
    if (first)
        m_slugs.push_back(std::move(*first));
    for (auto& slug : others)
        m_slugs.push_back(std::move(slug));
}

std::optional<AgentEntry> LoadedAgents::next()
{
    while (m_next < m_slugs.size()) {
        if (auto entry = load_spec(m_paths, m_slugs[m_next++]))
            return std::move(*entry);
    }
    return std::nullopt;
}

LoadedAgents next_loaded_agent(
    config::DataPaths paths, std::optional<std::string> first, std::vector<std::string> others)
{
    return LoadedAgents(std::move(paths), std::move(first), std::move(others));
}

} // namespace qlm::agents
