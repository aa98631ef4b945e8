/*
 * Tells where the runtime parts live, what is installed and which program a tool server's command
 * stands for. The part paths all grow from runtime_dir, and the installed state is read from disk
 * on each call, with nothing cached, so a finished install shows at once. One table drives
 * parts_status; another maps command names to the part that provides them, for both
 * part_needed_for_command and resolve_command.
 */
#include "core/runtime/runtime.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/runtime/install_steps.hpp"
#include "core/util/numbers.hpp"
#include "core/util/paths.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace qlm::runtime {

namespace {

namespace stdfs = std::filesystem;

// Folder and program are functions rather than paths because the data root is known only at the
// call.
struct PartEntry {
    char const* id;
    char const* label;
    stdfs::path (*folder)(stdfs::path const&);
    stdfs::path (*program)(stdfs::path const&);
    // Must equal the name the installer uses: install_llama downloads into llama.part, and
    // install_engine_from_wheels writes engine.installing.
    char const* marker; // in the runtime folder
};

// Fixes the program name so that the two-argument node_program fits the table's one-argument
// pointer; uv_main does the same for uv.
stdfs::path node_main(stdfs::path const& root)
{
    return node_program(root, "node");
}
stdfs::path uv_main(stdfs::path const& root)
{
    return uv_program(root, "uv");
}

// Keep the array size equal to the number of rows: a missing row would leave null function
// pointers, which parts_status would call.
constexpr std::array<PartEntry, 4> PARTS {{
    {"llama", "Text model runtime", llama_dir, llama_server_path, "llama.part"},
    {"node", "Node.js (for tool servers)", node_dir, node_main, "node.part"},
    {"uv", "Python runner (for tool servers and the engine)", uv_dir, uv_main, "uv.part"},
    {"engine", "Training, media and voice engine", engine_dir, engine_python, "engine.installing"},
}};

// A missing or unreadable file reads like an empty one, so the callers need no error path.
std::string read_text(stdfs::path const& path)
{
    auto text = fs::read_file(path);
    return text ? *text : std::string();
}

// The tool-server commands that a part provides, by exact file name.
struct CommandEntry {
    std::string_view name;
    // Returned by part_needed_for_command, so it has to match an id in PARTS.
    char const* part;
    bool node; // else uv
};

constexpr std::array<CommandEntry, 5> COMMANDS {{
    {"uv", "uv", false},
    {"uvx", "uv", false},
    {"node", "node", true},
    {"npm", "node", true},
    {"npx", "node", true},
}};

CommandEntry const* command_entry(std::string_view name)
{
    for (auto const& entry : COMMANDS)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

// Both "npx" and "/usr/bin/npx" give "npx".
std::string command_name(std::string_view command)
{
    return util::file_name_text(stdfs::path(std::string(command)));
}

} // namespace

stdfs::path runtime_dir(stdfs::path const& data_root)
{
    auto dir = data_root / "runtime";
    (void)fs::create_folders(dir);
    return dir;
}

stdfs::path llama_dir(stdfs::path const& data_root)
{
    return runtime_dir(data_root) / "llama";
}
stdfs::path node_dir(stdfs::path const& data_root)
{
    return runtime_dir(data_root) / "node";
}
stdfs::path uv_dir(stdfs::path const& data_root)
{
    return runtime_dir(data_root) / "uv";
}
stdfs::path engine_dir(stdfs::path const& data_root)
{
    return runtime_dir(data_root) / "engine";
}

stdfs::path llama_server_path(stdfs::path const& data_root)
{
    return llama_dir(data_root) / PLATFORM.llama_server;
}
stdfs::path quantize_program_path(stdfs::path const& data_root)
{
    return llama_dir(data_root) / PLATFORM.llama_quantize;
}
stdfs::path uv_program(stdfs::path const& data_root, std::string_view name)
{
    return uv_dir(data_root) / name;
}
stdfs::path node_program(stdfs::path const& data_root, std::string_view name)
{
    return node_dir(data_root) / PLATFORM.node_programs / name;
}
stdfs::path engine_python(stdfs::path const& data_root)
{
    return engine_dir(data_root) / PLATFORM.engine_python;
}

std::string part_version(stdfs::path const& part_folder)
{
    return std::string(text::trim(read_text(part_folder / "VERSION")));
}

std::string llama_version(stdfs::path const& data_root)
{
    return part_version(llama_dir(data_root));
}

std::vector<std::string> engine_parts(stdfs::path const& data_root)
{
    std::vector<std::string> keys;
    // Kept in a variable of its own because rest is a view into it throughout the loop.
    auto const whole = read_text(engine_dir(data_root) / "PARTS");
    std::string_view rest = whole;
    while (!rest.empty()) {
        // For "base\n\nmedia" the rounds give base, an empty line that is dropped, and media.
        // Without a further newline the last line runs to the end of the text, and rest becomes
        // empty to stop the loop.
        auto end = rest.find('\n');
        auto key = text::trim(rest.substr(0, end));
        if (!key.empty())
            keys.emplace_back(key);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return keys;
}

std::uint32_t engine_recipe(stdfs::path const& data_root)
{
    auto const whole = read_text(engine_dir(data_root) / "RECIPE");
    auto number = util::parse_u64_opt(text::trim(whole));
    // The range is tested before the cast, which would otherwise wrap: 4294967296 would become 0
    // but gives 1 here.
    if (!number || *number > std::numeric_limits<std::uint32_t>::max())
        return 1;
    return static_cast<std::uint32_t>(*number);
}

std::vector<records::RuntimePart> parts_status(stdfs::path const& data_root)
{
    auto const runtime = runtime_dir(data_root);
    std::vector<records::RuntimePart> parts;
    for (auto const& part : PARTS) {
        auto folder = part.folder(data_root);
        // Installed and downloading are independent: both are true while a new build is fetched
        // over an existing one.
        parts.push_back(records::RuntimePart {
            .id = part.id,
            .label = part.label,
            .installed = entry_exists(part.program(data_root)),
            .version = part_version(folder),
            .path = text::to_valid_utf8(folder.native()),
            .downloading = entry_exists(runtime / part.marker),
        });
    }
    return parts;
}

std::optional<stdfs::path> find_on_path(std::string_view name)
{
    char const* value = std::getenv("PATH");
    if (value == nullptr)
        return std::nullopt;
    std::string_view rest = value;
    while (true) {
        auto colon = rest.find(':');
        // An empty element, as in "/usr/bin::/bin", leaves just the name, which is then looked up
        // in the current folder.
        auto candidate = stdfs::path(std::string(rest.substr(0, colon))) / std::string(name);
        std::error_code code;
        if (stdfs::is_regular_file(candidate, code))
            return candidate;
        // Tested after the candidate so that the last folder, which has no colon behind it, is
        // searched too.
        if (colon == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::optional<std::string> part_needed_for_command(stdfs::path const& data_root, std::string_view command)
{
    auto const name = command_name(command);
    auto const* entry = command_entry(name);
    if (entry == nullptr)
        return std::nullopt;
    // Looks for the part's main program whatever the command was: npm and npx ask for node, uvx
    // asks for uv. The PATH search below uses the command's own name.
    auto program = entry->node ? node_program(data_root, "node") : uv_program(data_root, "uv");
    if (entry_exists(program) || find_on_path(name))
        return std::nullopt;
    return entry->part;
}

std::string resolve_command(stdfs::path const& data_root, std::string_view command)
{
    auto const name = command_name(command);
    // Differs as soon as the command carries a folder, so "./node" and "/usr/bin/node" come back
    // as given.
    if (name.empty() || command != name)
        return std::string(command);
    stdfs::path candidate;
    // Here the named program itself is wanted: npx maps to runtime/node/bin/npx, not to node.
    if (auto const* entry = command_entry(name))
        candidate = entry->node ? node_program(data_root, name) : uv_program(data_root, name);
    else if (name == "python" || name == "python3")
        candidate = engine_python(data_root);
    // Empty for a name that no part provides. A part that is not installed also leaves the bare
    // name as it was.
    if (candidate.empty() || !entry_exists(candidate))
        return std::string(command);
    return text::to_valid_utf8(candidate.native());
}

} // namespace qlm::runtime
