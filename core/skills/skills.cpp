#include "core/skills/skills.hpp"

#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/fs/stamp.hpp"
#include "core/util/paths.hpp"
#include "core/util/text_pieces.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>

namespace qlm::skills {

namespace stdfs = std::filesystem;

namespace {

constexpr char SKILL_FILE_NAME[] = "SKILL.md";

stdfs::path shared_dir(stdfs::path const& account_dir)
{
    return account_dir / "skills";
}

bool is_folder(stdfs::path const& path)
{
    std::error_code code;
    return stdfs::is_directory(path, code);
}

bool is_plain_file(stdfs::path const& path)
{
    std::error_code code;
    return stdfs::is_regular_file(path, code);
}

bool exists_entry(stdfs::path const& path)
{
    std::error_code code;
    return stdfs::symlink_status(path, code).type() != stdfs::file_type::not_found && !code;
}

// Compared part by part, so that "a/b" and "a//b/" are one folder.
bool same_folder(stdfs::path const& a, stdfs::path const& b)
{
    return a.lexically_normal() == b.lexically_normal();
}

std::string folder_name(stdfs::path const& folder)
{
    return text::to_valid_utf8(folder.filename().string());
}

std::atomic<std::uint64_t> g_folder_reads {0};

// Skills folders found missing, each with the stamp its parent had then. Most agents have no
// skills of their own and most accounts no shared ones, and every send looks for both: while the
// parent's stamp stays the same no entry was made in it, so the folder is still missing.
class MissingFolders {
public:
    bool still_missing(stdfs::path const& folder, std::optional<fs::FileStamp> const& parent)
    {
        if (!parent)
            return false;
        std::lock_guard lock(m_mutex);
        auto kept = m_folders.find(folder.native());
        return kept != m_folders.end() && kept->second == *parent;
    }

    void found_missing(
        stdfs::path const& folder, std::optional<fs::FileStamp> const& parent, timespec read_at)
    {
        std::lock_guard lock(m_mutex);
        // A parent changed in the clock tick of the look could keep its stamp through the change.
        if (!parent || !fs::settled(*parent, read_at)) {
            m_folders.erase(folder.native());
            return;
        }
        if (m_folders.size() >= MAX_KEPT)
            m_folders.clear();
        m_folders.insert_or_assign(folder.native(), *parent);
    }

    void found(stdfs::path const& folder)
    {
        std::lock_guard lock(m_mutex);
        m_folders.erase(folder.native());
    }

private:
    // Two for each agent that sends; past it the folders are looked for again.
    static constexpr std::size_t MAX_KEPT = 4096;

    std::mutex m_mutex;
    std::map<std::string, fs::FileStamp, std::less<>> m_folders;
};

// Never destroyed: turns may still list skills while the process exits.
MissingFolders& missing_folders()
{
    static auto* folders = new MissingFolders();
    return *folders;
}

} // namespace

std::uint64_t folder_reads()
{
    return g_folder_reads.load(std::memory_order_relaxed);
}

namespace {

// Each skill folder of a folder in byte order of their names, with its SKILL.md read once and
// parsed (a file that cannot be read counts as empty), until `take` says it has what it wants.
void visit_skills(
    stdfs::path const& folder, std::function<bool(stdfs::path const& entry, SkillText parsed)> const& take)
{
    // The parent is stamped before the folder is looked for, so that a folder made after it
    // changes the stamp kept with its absence.
    auto const read_at = fs::stamp_clock_now();
    auto const parent = fs::stamp_of(folder.parent_path());
    auto& missing = missing_folders();
    if (missing.still_missing(folder, parent))
        return;
    g_folder_reads.fetch_add(1, std::memory_order_relaxed);
    auto entries = agents::sorted_entries(folder);
    if (!entries) {
        if (!exists_entry(folder))
            missing.found_missing(folder, parent, read_at);
        return;
    }
    missing.found(folder);
    for (auto const& entry : *entries) {
        if (!is_folder(entry) || !exists_entry(entry / SKILL_FILE_NAME))
            continue;
        auto text = agents::read_text(entry / SKILL_FILE_NAME).value_or("");
        if (take(entry, parse_skill(text, folder_name(entry))))
            return;
    }
}

} // namespace

std::vector<SkillInfo> scan_folder(stdfs::path const& folder, std::string_view scope)
{
    std::vector<SkillInfo> skills;
    visit_skills(folder, [&](stdfs::path const& entry, SkillText parsed) {
        skills.push_back({.name = std::move(parsed.name),
            .description = std::move(parsed.description),
            .dir = entry,
            .scope = std::string(scope)});
        return false;
    });
    return skills;
}

std::vector<SkillInfo> shared_skills(stdfs::path const& account_dir)
{
    return scan_folder(shared_dir(account_dir), "shared");
}

std::vector<SkillInfo> all_for_agent(stdfs::path const& account_dir, agents::AgentEntry const& agent)
{
    auto skills = shared_skills(account_dir);
    std::ranges::move(scan_folder(agent.dir / "skills", "agent"), std::back_inserter(skills));
    return skills;
}

std::vector<SkillInfo> skills_for_agent(stdfs::path const& account_dir, agents::AgentEntry const& agent)
{
    auto skills = all_for_agent(account_dir, agent);
    auto const& tools = agent.spec.tools;
    if (std::ranges::find(tools, "*") != tools.end() || std::ranges::find(tools, "skill:*") != tools.end())
        return skills;
    std::erase_if(skills, [&](SkillInfo const& skill) {
        return skill.scope != "agent" && std::ranges::find(tools, "skill:" + skill.name) == tools.end();
    });
    return skills;
}

Result<std::string> load_for_agent(
    stdfs::path const& account_dir, agents::AgentEntry const& agent, std::string_view name)
{
    auto skills = skills_for_agent(account_dir, agent);
    auto found = std::ranges::find(skills, name, &SkillInfo::name);
    if (found == skills.end())
        return failf(ErrorKind::NotFound, "no skill named '{}' is available to this agent", name);
    auto text = QLM_TRY(fs::read_file(found->dir / SKILL_FILE_NAME));
    std::vector<std::string> others;
    if (auto entries = agents::sorted_entries(found->dir)) {
        for (auto const& entry : *entries) {
            auto entry_name = folder_name(entry);
            if (entry_name != SKILL_FILE_NAME)
                others.push_back(std::move(entry_name));
        }
    }
    if (others.empty())
        return text;
    return fmt::format(
        "{}\n\n[Skill folder {} also contains: {}]", text, found->dir.string(), fmt::join(others, ", "));
}

Result<SkillText> read_skill(stdfs::path const& account_dir, std::string_view name)
{
    // The name, the description and the body come from one read, so that a save meanwhile
    // never gives one of its parts beside another save's.
    std::optional<SkillText> found;
    visit_skills(shared_dir(account_dir), [&](stdfs::path const&, SkillText parsed) {
        if (parsed.name != name)
            return false;
        found = std::move(parsed);
        return true;
    });
    if (!found)
        return failf(ErrorKind::NotFound, "There is no shared skill named {}.", name);
    return std::move(*found);
}

std::string clean_name(std::string_view name)
{
    auto cleaned = std::string(text::trim(name));
    std::ranges::replace(cleaned, '\n', ' ');
    std::ranges::replace(cleaned, '\r', ' ');
    return cleaned;
}

Result<> save_skill(stdfs::path const& account_dir, std::optional<std::string_view> former_name,
    std::string_view name_text, std::string_view description_text, std::string_view body_text)
{
    auto name = clean_name(name_text);
    auto description = std::string(text::trim(description_text));
    std::ranges::replace(description, '\n', ' ');
    auto body = std::string(text::trim(body_text));
    if (name.empty())
        return fail("Give the skill a name.", ErrorKind::InvalidInput);
    if (description.empty())
        return fail("Say in one line what the skill is for; agents choose skills by this line.",
            ErrorKind::InvalidInput);
    if (body.empty())
        return fail("Write the steps the agent should follow.", ErrorKind::InvalidInput);
    auto slug = util::slugify(name);
    if (slug.empty())
        return fail("The name needs at least one letter or number.", ErrorKind::InvalidInput);

    // The names are looked at and the folder claimed or moved in one step.
    auto const names = lock_shared_skills(account_dir);
    auto skills = shared_skills(account_dir);
    bool renaming_itself = former_name && *former_name == name;
    if (std::ranges::find(skills, name, &SkillInfo::name) != skills.end() && !renaming_itself)
        return failf(ErrorKind::Exists, "A skill named {} already exists.", name);

    auto target = shared_dir(account_dir) / slug;
    auto folder_taken
        = [&] { return failf(ErrorKind::Exists, "A skill folder named {} already exists.", slug); };
    auto former = former_name ? std::ranges::find(skills, *former_name, &SkillInfo::name) : skills.end();
    if (former != skills.end()) {
        if (!same_folder(former->dir, target)) {
            if (exists_entry(target))
                return folder_taken();
            QLM_TRY(fs::move_entry(former->dir, target));
        }
    }
    bool const is_new = former == skills.end();
    QLM_TRY(fs::create_folders(target));
    return fs::update_file(target / SKILL_FILE_NAME,
        [&](std::optional<std::string_view> current) -> Result<std::optional<std::string>> {
            // A new skill never overwrites another skill that lives in its folder, one saved
            // since the look above included.
            if (is_new && current)
                return folder_taken();
            return fmt::format("---\nname: {}\ndescription: {}\n---\n\n{}\n", skills::quoted(name),
                skills::quoted(description), body);
        });
}

fs::FileLock lock_shared_skills(stdfs::path const& account_dir)
{
    return fs::FileLock(shared_dir(account_dir));
}

namespace {

Result<stdfs::path> write_skill_file(stdfs::path const& folder, std::string_view text)
{
    QLM_TRY(fs::create_folders(folder));
    auto const file = folder / SKILL_FILE_NAME;
    QLM_TRY(fs::replace_file(file, text));
    return file;
}

} // namespace

Result<stdfs::path> write_shared_skill_file(
    stdfs::path const& account_dir, std::string_view name, std::string_view text)
{
    auto const folder = QLM_TRY(fs::contained_path(shared_dir(account_dir), name));
    auto const names = lock_shared_skills(account_dir);
    return write_skill_file(folder, text);
}

Result<stdfs::path> write_agent_skill_file(
    agents::AgentEntry const& agent, std::string_view name, std::string_view text)
{
    auto const folder = QLM_TRY(fs::contained_path(agent.dir / "skills", name));
    // An agent deleted while the skill was made gets no folder back.
    auto const lock = QLM_TRY(agents::lock_existing_agent(agent.dir, agent.slug));
    return write_skill_file(folder, text);
}

Result<> copy_folder(stdfs::path const& source, stdfs::path const& target)
{
    QLM_TRY(fs::create_folders(target));
    auto entries = QLM_TRY(agents::sorted_entries(source));
    for (auto const& entry : entries) {
        std::error_code type_code;
        auto type = stdfs::symlink_status(entry, type_code).type();
        if (type_code)
            continue;
        auto to = target / entry.filename();
        if (type == stdfs::file_type::directory) {
            QLM_TRY(copy_folder(entry, to));
        } else if (type == stdfs::file_type::regular) {
            QLM_TRY(fs::copy_regular_file(entry, to));
        }
    }
    return {};
}

namespace {

// Whether a name that copy_folder would make in the folder's tree holds a character that no file
// name may hold.
bool holds_hidden_name(stdfs::path const& folder)
{
    auto entries = agents::sorted_entries(folder);
    if (!entries)
        return false;
    for (auto const& entry : *entries) {
        std::error_code code;
        auto const type = stdfs::symlink_status(entry, code).type();
        if (code || (type != stdfs::file_type::directory && type != stdfs::file_type::regular))
            continue;
        if (fs::has_forbidden_name_character(entry.filename().native()))
            return true;
        if (type == stdfs::file_type::directory && holds_hidden_name(entry))
            return true;
    }
    return false;
}

// A source given with a trailing slash has its name one part up.
std::string slug_of_folder(stdfs::path const& folder)
{
    return util::slugify(folder_name(folder.filename().empty() ? folder.parent_path() : folder));
}

} // namespace

Result<std::vector<std::string>> import_skills(stdfs::path const& account_dir, stdfs::path const& source)
{
    if (!is_folder(source))
        return fail("That is not a folder.", ErrorKind::InvalidInput);
    std::vector<stdfs::path> folders;
    if (is_plain_file(source / SKILL_FILE_NAME)) {
        folders.push_back(source);
    } else if (auto entries = agents::sorted_entries(source)) {
        for (auto const& entry : *entries) {
            if (is_folder(entry) && is_plain_file(entry / SKILL_FILE_NAME))
                folders.push_back(entry);
        }
    }
    if (folders.empty())
        return fail(
            "No skill was found there. A skill is a folder holding a SKILL.md file; pick that folder, or a "
            "folder of such folders.",
            ErrorKind::NotFound);
    // Every name is looked at before anything is copied, so that a refused folder leaves nothing.
    for (auto const& folder : folders) {
        auto const slug = slug_of_folder(folder);
        if (!slug.empty() && holds_hidden_name(folder))
            return failf(ErrorKind::InvalidInput,
                "The skill folder {} holds a file whose name has a control character, a direction mark or "
                "a byte-order mark. Rename it first.",
                slug);
    }
    std::vector<std::string> names;
    auto const lock = lock_shared_skills(account_dir);
    for (auto const& folder : folders) {
        auto slug = slug_of_folder(folder);
        if (slug.empty())
            continue;
        auto target = shared_dir(account_dir) / slug;
        // Claimed before the copy, so that two imports of one name never fill one folder.
        if (auto claimed = fs::claim_folder(target); !claimed) {
            if (claimed.error().is(ErrorKind::Exists))
                return failf(ErrorKind::Exists,
                    "A skill folder named {} is already here. Rename one of them first.", slug);
            return fail(std::move(claimed).error());
        }
        QLM_TRY(copy_folder(folder, target));
        auto found = find_by_folder(shared_skills(account_dir), target);
        names.push_back(found ? found->name : slug);
    }
    return names;
}

std::optional<SkillInfo> find_by_folder(std::vector<SkillInfo> const& skills, stdfs::path const& folder)
{
    for (auto const& skill : skills) {
        if (same_folder(skill.dir, folder))
            return skill;
    }
    return std::nullopt;
}

} // namespace qlm::skills
