/*
 * Emits the JSON readers for the chat bodies; the include has to come first, since it supplies the
 * macro, the records and their field tables.
 */
#include "server/bodies/chat.hpp"

QLM_BODY_DECODER_DEFINE(qlm::bodies::SendBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::CreateSession);
QLM_BODY_DECODER_DEFINE(qlm::bodies::SwitchModel);
QLM_BODY_DECODER_DEFINE(qlm::bodies::TitleBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::MoveBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::Participants);
QLM_BODY_DECODER_DEFINE(qlm::bodies::FilesOn);
QLM_BODY_DECODER_DEFINE(qlm::bodies::InterviewBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::SkillFromChat);
