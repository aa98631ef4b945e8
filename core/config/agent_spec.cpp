#include "core/config/agent_spec.hpp"

#include "core/fs/fs.hpp"
#include "core/toml/toml.hpp"

namespace qlm::agents {

namespace {

Result<std::filesystem::path> agent_file(config::DataPaths const& paths, std::string_view slug)
{
    auto folder = QLM_TRY(config::agent_dir(paths, slug));
    return folder / config::AGENT_FILE_NAME;
}

} // namespace

toml::Decoded<config::AgentSpec> agent_spec_from_toml(toml::Value const& value)
{
    return toml::decode<config::AgentSpec>(value);
}

std::string agent_spec_to_toml(config::AgentSpec const& spec)
{
    // Nothing of the record is beyond TOML, so encoding cannot fail.
    return QLM_MUST(toml::encode_document(spec));
}

Result<config::AgentSpec> load_agent_spec(config::DataPaths const& paths, std::string_view slug)
{
    auto path = QLM_TRY(agent_file(paths, slug));
    auto text = QLM_TRY(fs::read_file(path));
    return toml::decode_document<config::AgentSpec>(text);
}

Result<> save_agent_spec(config::DataPaths const& paths, std::string_view slug, config::AgentSpec const& spec)
{
    auto path = QLM_TRY(agent_file(paths, slug));
    QLM_TRY(fs::create_folders(path.parent_path()));
    return fs::write_file_atomic(path, agent_spec_to_toml(spec));
}

} // namespace qlm::agents

namespace qlm::projects {

namespace {

Result<std::filesystem::path> project_file(
    config::DataPaths const& paths, std::string_view agent_slug, std::string_view project_slug)
{
    auto folder = QLM_TRY(config::project_dir(paths, agent_slug, project_slug));
    return folder / config::PROJECT_FILE_NAME;
}

} // namespace

toml::Decoded<config::ProjectSpec> project_spec_from_toml(toml::Value const& value)
{
    return toml::decode<config::ProjectSpec>(value);
}

std::string project_spec_to_toml(config::ProjectSpec const& spec)
{
    return QLM_MUST(toml::encode_document(spec));
}

Result<config::ProjectSpec> load_project_spec(
    config::DataPaths const& paths, std::string_view agent_slug, std::string_view project_slug)
{
    auto path = QLM_TRY(project_file(paths, agent_slug, project_slug));
    auto text = QLM_TRY(fs::read_file(path));
    return toml::decode_document<config::ProjectSpec>(text);
}

Result<> save_project_spec(config::DataPaths const& paths, std::string_view agent_slug,
    std::string_view project_slug, config::ProjectSpec const& spec)
{
    auto path = QLM_TRY(project_file(paths, agent_slug, project_slug));
    QLM_TRY(fs::create_folders(path.parent_path()));
    return fs::write_file_atomic(path, project_spec_to_toml(spec));
}

} // namespace qlm::projects
