#pragma once

#include "core/codec/record_table.hpp"
#include "server/bodies/decoder.hpp"

#include <optional>
#include <string>
#include <vector>

// The bodies of the routes of one chat under /api/sessions.
namespace qlm::bodies {

// POST /api/sessions/:id/send.
struct SendBody {
    std::string text;
    // Names of files already stored in the chat's files folder, in the order sent.
    std::vector<std::string> attachments;
    // The answering agent's slug. A send relayed from another computer carries null when it names
    // no agent, so null reads like a missing key: none, the chat's own agent.
    std::optional<std::string> agent;

    friend bool operator==(SendBody const&, SendBody const&) = default;
};
QLM_RECORD(SendBody, field(&Self::text, "text", required),
    field(&Self::attachments, "attachments", defaulted), field(&Self::agent, "agent", defaulted));

// POST /api/sessions.
struct CreateSession {
    std::string agent;
    std::optional<std::string> project;
    // A model key of the interface's list: provider/model, or @device:provider/model.
    std::optional<std::string> model;
    std::optional<std::string> title;

    friend bool operator==(CreateSession const&, CreateSession const&) = default;
};
QLM_RECORD(CreateSession, field(&Self::agent, "agent", required), field(&Self::project, "project", optional),
    field(&Self::model, "model", optional), field(&Self::title, "title", optional));

// POST /api/sessions/:id/model.
struct SwitchModel {
    std::string model;

    friend bool operator==(SwitchModel const&, SwitchModel const&) = default;
};
QLM_RECORD(SwitchModel, field(&Self::model, "model", required));

// POST /api/sessions/:id/title.
struct TitleBody {
    std::string title;

    friend bool operator==(TitleBody const&, TitleBody const&) = default;
};
QLM_RECORD(TitleBody, field(&Self::title, "title", required));

// POST /api/sessions/:id/move.
struct MoveBody {
    std::string agent;
    // None: the chat belongs to no project.
    std::optional<std::string> project;

    friend bool operator==(MoveBody const&, MoveBody const&) = default;
};
QLM_RECORD(MoveBody, field(&Self::agent, "agent", required), field(&Self::project, "project", optional));

// POST /api/sessions/:id/participants: the whole list, replacing the one before.
struct Participants {
    std::vector<std::string> agents;

    friend bool operator==(Participants const&, Participants const&) = default;
};
QLM_RECORD(Participants, field(&Self::agents, "agents", required));

// POST /api/sessions/:id/files-on: "here", or anything else for the chat's home computer.
struct FilesOn {
    std::string where;

    friend bool operator==(FilesOn const&, FilesOn const&) = default;
};
QLM_RECORD(FilesOn, field(&Self::where, "where", required));

// POST /api/sessions/:id/interview.
struct InterviewBody {
    bool on = false;

    friend bool operator==(InterviewBody const&, InterviewBody const&) = default;
};
QLM_RECORD(InterviewBody, field(&Self::on, "on", required));

// POST /api/sessions/:id/skill.
struct SkillFromChat {
    std::string name;
    // True: a skill for every agent; false: for the chat's agent only.
    bool shared = false;
    std::optional<std::string> notes;

    friend bool operator==(SkillFromChat const&, SkillFromChat const&) = default;
};
QLM_RECORD(SkillFromChat, field(&Self::name, "name", required), field(&Self::shared, "shared", defaulted),
    field(&Self::notes, "notes", optional));

} // namespace qlm::bodies

QLM_BODY_DECODER(qlm::bodies::SendBody);
QLM_BODY_DECODER(qlm::bodies::CreateSession);
QLM_BODY_DECODER(qlm::bodies::SwitchModel);
QLM_BODY_DECODER(qlm::bodies::TitleBody);
QLM_BODY_DECODER(qlm::bodies::MoveBody);
QLM_BODY_DECODER(qlm::bodies::Participants);
QLM_BODY_DECODER(qlm::bodies::FilesOn);
QLM_BODY_DECODER(qlm::bodies::InterviewBody);
QLM_BODY_DECODER(qlm::bodies::SkillFromChat);
