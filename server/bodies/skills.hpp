#pragma once

#include "core/codec/record_table.hpp"
#include "server/bodies/decoder.hpp"

#include <optional>
#include <string>
#include <vector>

// The bodies of the skills routes.
namespace qlm::bodies {

// POST /api/skills: a new skill, or an edit of the one named `original`.
struct SkillSave {
    std::optional<std::string> original;
    std::string name;
    std::string description;
    std::string body;
    // The agents that get the skill.
    std::vector<std::string> agents;

    friend bool operator==(SkillSave const&, SkillSave const&) = default;
};
QLM_RECORD(SkillSave, field(&Self::original, "original", defaulted), field(&Self::name, "name", required),
    field(&Self::description, "description", required), field(&Self::body, "body", required),
    field(&Self::agents, "agents", defaulted));

// POST /api/skills/import: the folder to import skills from.
struct ImportFolder {
    std::string path;

    friend bool operator==(ImportFolder const&, ImportFolder const&) = default;
};
QLM_RECORD(ImportFolder, field(&Self::path, "path", required));

} // namespace qlm::bodies

QLM_BODY_DECODER(qlm::bodies::SkillSave);
QLM_BODY_DECODER(qlm::bodies::ImportFolder);
