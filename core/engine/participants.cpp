#include "core/engine/participants.hpp"

#include "core/agents/agents.hpp"
#include "core/attachments/chat_folder.hpp"
#include "core/codec/codec.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/ids.hpp"
#include "core/fs/fs.hpp"
#include "core/live/live.hpp"
#include "core/store/kv_keys.hpp"

#include <algorithm>
#include <optional>

namespace qlm::engine {

namespace {

std::string old_key(std::string_view chat_id)
{
    return store::PARTICIPANTS_OLD_PREFIX + std::string(chat_id);
}

std::optional<std::vector<std::string>> parse_list(std::string_view text)
{
    auto list = codec::from_json<std::vector<std::string>>(text);
    if (!list)
        return std::nullopt;
    return std::move(*list);
}

} // namespace

Result<std::filesystem::path> participants_path(Engine const& engine, std::string_view chat_id)
{
    auto folder = QLM_TRY(chat_folder(engine, chat_id));
    return folder / "participants.json";
}

namespace {

// `old_entry` gives the old key's entry, asked for only when the file is missing.
template <typename OldEntry>
std::vector<std::string> participants_of(Engine const& engine, std::string_view chat_id, OldEntry&& old_entry)
{
    auto path = participants_path(engine, chat_id);
    if (!path)
        return {};
    // Kept with its stamp, as the agents' files are: a send in a chat in use reads it only when
    // it changed.
    if (auto text = agents::read_text_kept(*path))
        return parse_list(*text).value_or(std::vector<std::string> {});
    Result<std::optional<std::string>> const& stored = old_entry();
    if (!stored || !*stored)
        return {};
    auto list = parse_list(**stored);
    if (!list)
        return {};
    // Moved into the file once; a failed write leaves the old key to try again next time.
    if (!list->empty())
        (void)write_participants(engine, chat_id, *list);
    return std::move(*list);
}

} // namespace

std::vector<std::string> chat_participants(Engine const& engine, std::string_view chat_id)
{
    Result<std::optional<std::string>> stored;
    return participants_of(engine, chat_id, [&]() -> Result<std::optional<std::string>> const& {
        stored = store::kv_get(engine.store, old_key(chat_id));
        return stored;
    });
}

std::vector<std::string> chat_participants(
    Engine const& engine, std::string_view chat_id, Result<std::optional<std::string>> const& old_entry)
{
    return participants_of(
        engine, chat_id, [&]() -> Result<std::optional<std::string>> const& { return old_entry; });
}

namespace {

constexpr char CHAT_NOT_FOUND[] = "That chat was not found.";

Result<> write_list(
    Engine const& engine, attachments::ChatFolder const& held, std::vector<std::string> const& slugs)
{
    QLM_TRY(fs::create_folders(held.folder()));
    QLM_TRY(fs::replace_file(held.folder() / "participants.json", codec::to_json(slugs)));
    // A key left behind is only moved into the file again next time.
    (void)store::kv_set(engine.store, old_key(held.chat_id()), "[]");
    live::bump_changes();
    return {};
}

} // namespace

Result<> set_chat_participants(
    Engine const& engine, std::string_view chat_id, std::vector<std::string> const& slugs)
{
    // Held from the look-up to the write, so the list lands with the chat and its own agent.
    auto held = attachments::ChatFolder::hold(engine.store, engine.paths.account_dir, chat_id);
    if (!held) {
        if (held.error().kind() == ErrorKind::NotFound)
            return fail(CHAT_NOT_FOUND, ErrorKind::NotFound);
        return fail(std::move(held).error());
    }
    auto chat = QLM_TRY(store::get_session(engine.store, chat_id));
    if (!chat)
        return fail(CHAT_NOT_FOUND, ErrorKind::NotFound);
    std::vector<std::string> list;
    for (auto const& given : slugs) {
        // A name as written ("Sales Bot") is kept as the agent's slug, so each agent counts once.
        auto slug = QLM_TRY(agents::load_spec(engine.paths, given)).slug;
        if (slug == chat->agent || std::ranges::find(list, slug) != list.end())
            continue;
        list.push_back(std::move(slug));
    }
    return write_list(engine, *held, list);
}

Result<> write_participants(
    Engine const& engine, std::string_view chat_id, std::vector<std::string> const& slugs)
{
    QLM_TRY(participants_path(engine, chat_id));
    auto const held = QLM_TRY(attachments::ChatFolder::hold(engine.store, engine.paths.account_dir, chat_id));
    return write_list(engine, held, slugs);
}

std::map<std::string, std::string> participant_names(
    std::vector<ParticipantInfo> const& participants, std::map<std::string, std::string> names)
{
    for (auto const& participant : participants)
        names.insert_or_assign(participant.slug, participant.name);
    return names;
}

std::string participant_label(ParticipantInfo const& participant)
{
    if (participant.role.empty())
        return participant.name;
    return participant.name + " (" + participant.role + ")";
}

} // namespace qlm::engine
