/*
 * Deletes an agent into the trash after handing on the projects, chats and memory that the choices
 * give to other agents. The choices are checked first, so a bad one stops the deletion with
 * nothing changed. Then come the projects with their chats, the chats outside projects, the
 * memory, and last the agent's own folder, which takes along whatever was not handed over. Running
 * counts feed the summary, which is rebuilt before each chat is kept and once more at the end.
 */
#include "core/trash/trash.hpp"

#include "core/base/ids.hpp"
#include "core/base/text.hpp"
#include "core/fs/fs.hpp"
#include "core/projects/projects.hpp"
#include "core/store/store.hpp"
#include "core/trash/walk.hpp"
#include "core/util/text_pieces.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <system_error>

namespace qlm::trash {

namespace stdfs = std::filesystem;
using detail::step_done;

namespace {

constexpr char OWN_WORK[] = "an agent cannot take its own work";

// Deleting is the default: a missing choice, an empty one and "delete" mean the same. Any other
// text is taken as the agent that receives the work.
bool deletes(std::string const* choice)
{
    return choice == nullptr || choice->empty() || *choice == "delete";
}

// The pointer leads into the map, so it is good only while the map lives unchanged. Null means
// that no choice was made.
std::string const* choice_of(std::map<std::string, std::string> const& choices, std::string const& key)
{
    auto const found = choices.find(key);
    return found == choices.end() ? nullptr : &found->second;
}

// The receiving agent of a choice, refused when it is the agent deleted (as slugs).
Result<agents::AgentEntry> receiver(
    engine::Engine const& engine, agents::AgentEntry const& deleted, std::string_view choice)
{
    if (util::slugify(choice) == deleted.slug)
        return fail(OWN_WORK);
    return agents::load_spec(engine.paths, choice);
}

// Here an absent or empty choice and "none" mean that nobody receives the memory, which then goes
// into the trash with the agent's folder.
bool hands_memory(std::optional<std::string> const& memory_to)
{
    return memory_to && !memory_to->empty() && *memory_to != "none";
}

// "5 Mar 2026" in local time, with English month names whatever the locale.
std::string local_date_today()
{
    static constexpr std::array<char const*, 12> MONTHS
        = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto const now = std::time(nullptr);
    std::tm local {};
    // Fills a local struct instead of the C library's shared one. Months count from 0 and years
    // from 1900, so tm_mon 2 and tm_year 126 print as "Mar 2026".
    localtime_r(&now, &local);
    return fmt::format(
        "{} {} {}", local.tm_mday, MONTHS.at(static_cast<std::size_t>(local.tm_mon)), local.tm_year + 1900);
}

std::string count_part(std::size_t count, std::string_view word)
{
    return fmt::format("{} {}{}", count, word, count == 1 ? "" : "s");
}

// For 2 projects and 1 chat this gives "2 projects and 1 chat". With both at zero it is empty,
// which agent_summary takes as nothing to mention.
std::string joined_parts(std::size_t projects, std::size_t chats)
{
    std::string out;
    if (projects > 0)
        out = count_part(projects, "project");
    if (chats > 0)
        out += (out.empty() ? "" : " and ") + count_part(chats, "chat");
    return out;
}

// The chat counts take in chats inside projects as well as those outside, so one deleted project
// with two chats adds 1 and 2.
struct Counts {
    std::size_t projects_deleted = 0;
    std::size_t chats_deleted = 0;
    std::size_t projects_moved = 0;
    std::size_t chats_moved = 0;
};

// Moves the folder first, then records the old path as moved, then points the chats at the new
// place. The caller already holds the account lock and the lock of the agent being deleted.
Result<> hand_over_project(engine::Engine const& engine, agents::AgentEntry const& agent,
    agents::AgentEntry const& to, projects::ProjectEntry const& project,
    std::vector<records::StoreSession> const& chats)
{
    auto const root = engine.paths.account_dir;
    // The project's new name is found and taken under the receiving agent's lock, which also keeps it
    // from going meanwhile.
    auto const receiving = QLM_TRY(agents::lock_existing_agent(to.dir, to.slug));
    // May differ from the project's old slug, so the chats below are moved to this name and not to
    // the old one.
    auto const new_name = unique_name(projects::projects_dir(to), project.slug);
    auto const old_path = fmt::format("agents/{}/projects/{}", agent.slug, project.slug);
    auto const new_path = fmt::format("agents/{}/projects/{}", to.slug, new_name);
    auto const from = QLM_TRY(detail::join(root, old_path));
    auto const target = QLM_TRY(detail::join(root, new_path));
    QLM_TRY(fs::create_folders(target.parent_path()));
    std::error_code error;
    stdfs::rename(from, target, error);
    if (error)
        return fail(fmt::format("could not move {}: {}", old_path, error.message()));
    step_done();
    // An earlier tombstone for the new path would let housekeeping take files with times up to its
    // own, so the moved files get new times.
    touch_tree(target);
    // With "moved" on the old path, housekeeping removes files found there that were written up to
    // this time.
    QLM_TRY(write_tombstone(root,
        Tomb {.id = ids::new_uuid_v4(),
            .path = old_path,
            .state = "moved",
            .ts = now_millis(),
            .trash = std::nullopt}));
    step_done();
    for (auto const& chat : chats) {
        auto const held = store::lock_chat(engine.store, chat.id);
        // The list of chats was read before this chat was locked. One that has since left the
        // project is passed over.
        if (!QLM_TRY(detail::still_in(engine.store, chat.id, agent.slug, project.slug)))
            continue;
        QLM_TRY(store::move_session(engine.store, chat.id, to.slug, new_name));
        step_done();
    }
    return {};
}

Result<> hand_over_memory(
    config::DataPaths const& paths, agents::AgentEntry const& agent, agents::AgentEntry const& to)
{
    auto const memory = agents::read_memory(agent);
    auto const trimmed = text::trim(memory);
    // Memory of nothing but white space adds no heading to the receiving agent's memory.
    if (trimmed.empty())
        return {};
    QLM_TRY(agents::append_memory(paths, to.slug,
        fmt::format("\n## From {} (deleted {})\n{}\n", agent.spec.name, local_date_today(), trimmed)));
    step_done();
    return {};
}

} // namespace

// For "Ada" with 1 project and 2 chats deleted and 3 chats moved: "Ada and 1 project and 2 chats
// were deleted; 3 chats moved to other agents." With all counts at zero it is "Ada was deleted."
std::string agent_summary(std::string_view name, std::size_t projects_deleted, std::size_t chats_deleted,
    std::size_t projects_moved, std::size_t chats_moved)
{
    std::string summary(name);
    auto const deleted = joined_parts(projects_deleted, chats_deleted);
    summary += deleted.empty() ? std::string(" was deleted") : fmt::format(" and {} were deleted", deleted);
    if (auto const moved = joined_parts(projects_moved, chats_moved); !moved.empty())
        summary += fmt::format("; {} moved to other agents", moved);
    return summary + ".";
}

Result<Item> delete_agent(
    engine::Engine const& engine, std::string_view slug, config::AgentDelete const& choices)
{
    auto const root = engine.paths.account_dir;
    // Locks are taken from the widest inwards: the account, this agent, then a receiving agent
    // where a project moves, then single chats. Code added here should keep that order.
    auto lock = lock_account(root);
    auto const agent = QLM_TRY(agents::load_spec(engine.paths, slug));
    // A change of the agent waits for the move, and then finds no agent to write to.
    auto const agent_lock = QLM_TRY(agents::lock_existing_agent(agent.dir, agent.slug));
    auto const chats = QLM_TRY(store::list_sessions(engine.store, agent.slug));
    auto const projects = QLM_TRY(projects::list_projects(agent));

    // Every choice is checked before anything changes, in the order they are carried out.
    std::map<std::string, agents::AgentEntry> receivers;
    // Receivers are stored under the choice exactly as written, and the lookups with at() below
    // rely on that same text having passed through here.
    auto const check = [&](std::string const* choice) -> Result<> {
        if (deletes(choice))
            return {};
        receivers.insert_or_assign(*choice, QLM_TRY(receiver(engine, agent, *choice)));
        return {};
    };
    for (auto const& project : projects)
        QLM_TRY(check(choice_of(choices.projects, project.slug)));
    // A chat inside a project goes where its project goes, so a choice made for it alone is not
    // looked at.
    for (auto const& chat : chats)
        if (!chat.project)
            QLM_TRY(check(choice_of(choices.chats, chat.id)));
    std::optional<agents::AgentEntry> memory_receiver;
    if (hands_memory(choices.memory_to))
        memory_receiver = QLM_TRY(receiver(engine, agent, *choices.memory_to));

    Counts counts;
    auto const summary = [&] {
        return agent_summary(agent.spec.name, counts.projects_deleted, counts.chats_deleted,
            counts.projects_moved, counts.chats_moved);
    };
    auto item = QLM_TRY(new_item(root, "agent", agent.spec.name, agent.slug, std::nullopt, summary()));
    for (auto const& project : projects) {
        std::vector<records::StoreSession> in_project;
        // A chat without a project has an empty optional, which equals no slug and so never
        // matches.
        for (auto const& chat : chats)
            if (chat.project == project.slug)
                in_project.push_back(chat);
        auto const* choice = choice_of(choices.projects, project.slug);
        // Only the chats are kept one by one. The project's folder lies inside the agent's and
        // goes into the trash with it at the end.
        if (deletes(choice)) {
            ++counts.projects_deleted;
            for (auto const& chat : in_project) {
                auto const held = store::lock_chat(engine.store, chat.id);
                if (!QLM_TRY(detail::still_in(engine.store, chat.id, agent.slug, project.slug)))
                    continue;
                ++counts.chats_deleted;
                item.item.summary = summary();
                QLM_TRY(keep_chat(engine, item, chat.id));
            }
            continue;
        }
        QLM_TRY(hand_over_project(engine, agent, receivers.at(*choice), project, in_project));
        ++counts.projects_moved;
        counts.chats_moved += in_project.size();
    }
    for (auto const& chat : chats) {
        if (chat.project)
            continue;
        auto const held = store::lock_chat(engine.store, chat.id);
        if (!QLM_TRY(detail::still_in(engine.store, chat.id, agent.slug, std::nullopt)))
            continue;
        auto const* choice = choice_of(choices.chats, chat.id);
        if (deletes(choice)) {
            ++counts.chats_deleted;
            item.item.summary = summary();
            QLM_TRY(keep_chat(engine, item, chat.id));
            continue;
        }
        QLM_TRY(store::move_session(engine.store, chat.id, receivers.at(*choice).slug, std::nullopt));
        step_done();
        ++counts.chats_moved;
    }
    // Has to come before the folder is moved away, since the memory is still read from the agent
    // here.
    if (memory_receiver)
        QLM_TRY(hand_over_memory(engine.paths, agent, *memory_receiver));
    // Projects and chats handed over since the last kept chat have changed the counts.
    item.item.summary = summary();
    QLM_TRY(move_into_trash(root, item, fmt::format("agents/{}", agent.slug)));
    return item.item;
}

} // namespace qlm::trash
