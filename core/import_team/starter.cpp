#include "core/import_team/import_team.hpp"

#include "core/fs/fs.hpp"

#include <fmt/format.h>

#include <system_error>

namespace qlm::import_team {

namespace stdfs = std::filesystem;

namespace {

constexpr char INSTRUCTIONS[]
    = "# Maya\n"
      "\n"
      "You are Maya, the assistant. You keep track of what the person is working on, answer "
      "plainly, and write anything that will be needed again into your working folder.\n"
      "\n"
      "When a file lands in your Inbox folder, read it and do what it asks; put your answer "
      "in the Shared folder.\n";

constexpr char MEMORIES[]
    = "# Memories\n"
      "\n"
      "What Maya has learned, one line each. The app copies this file in on the first import "
      "only; after that Maya keeps her own memory in the app.\n";

constexpr char READ_ME[]
    = "This folder is a team the app can import (Settings > Agents > Import from a folder, then pick this "
      "folder "
      "and press Scan).\n"
      "\n"
      "Each agent is a sub-folder named NAME - Role, for example \"MAYA - Assistant\".\n"
      "Inside it:\n"
      "  SYSP - Maya.md      the agent's instructions (any file whose name starts with SYSP and ends with "
      ".md)\n"
      "  Maya_Memories.md    what the agent remembers (any .md file with \"memories\" in its name; "
      "optional)\n"
      "  Inbox/               a folder the agent watches: a file dropped here starts the agent (optional)\n"
      "  avatar.png           a picture for the agent (optional; any image with avatar, portrait or headshot "
      "in its "
      "name)\n"
      "\n"
      "Folders without \" - \" in their name, such as Shared, are not agents; every agent may read and write "
      "in the "
      "whole team folder.\n"
      "\n"
      "Add an agent by copying the MAYA folder, renaming it, and changing the files inside. Then import "
      "again: new "
      "agents are added, and changed instructions are refreshed.\n";

} // namespace

Result<stdfs::path> make_starter(std::string_view folder)
{
    auto const target = config::expand_home(folder);
    std::error_code error;
    if (!stdfs::is_directory(target, error))
        return fail(fmt::format("{} is not a folder.", target.string()));
    auto const team = target / "My Team";
    // Claimed in one step: of two starters written at once, one gets the folder and fills it alone.
    if (auto claimed = fs::claim_folder(team); !claimed) {
        if (claimed.error().is(ErrorKind::Exists))
            return fail(
                fmt::format("There is already a folder named My Team in {}. Rename it or pick another place.",
                    target.string()));
        return fail(std::move(claimed).error());
    }
    auto const maya = team / "MAYA - Assistant";
    QLM_TRY(fs::create_folders(maya / "Inbox"));
    QLM_TRY(fs::create_folders(team / "Shared"));
    QLM_TRY(fs::write_unshared_file(maya / "instructions.md", INSTRUCTIONS));
    QLM_TRY(fs::write_unshared_file(maya / "Maya_Memories.md", MEMORIES));
    QLM_TRY(fs::write_unshared_file(team / "READ ME FIRST.txt", READ_ME));
    return team;
}

} // namespace qlm::import_team
