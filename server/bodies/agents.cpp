/*
 * Compiles the JSON readers of the agent, project, folder and team-import bodies.
 */
#include "server/bodies/agents.hpp"

QLM_BODY_DECODER_DEFINE(qlm::bodies::CreateAgent);
QLM_BODY_DECODER_DEFINE(qlm::bodies::CreateProject);
QLM_BODY_DECODER_DEFINE(qlm::bodies::ProjectDelete);
QLM_BODY_DECODER_DEFINE(qlm::bodies::FoldersSet);
QLM_BODY_DECODER_DEFINE(qlm::bodies::ScanBody);
// An alias, so this instantiates the reader for config::ImportTeamBody itself; a second definition
// under that name would be a duplicate.
QLM_BODY_DECODER_DEFINE(qlm::bodies::ImportTeamBody);
