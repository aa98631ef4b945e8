/*
 * Defines the decoders for the two skills bodies in the header.
 */
#include "server/bodies/skills.hpp"

QLM_BODY_DECODER_DEFINE(qlm::bodies::SkillSave);
QLM_BODY_DECODER_DEFINE(qlm::bodies::ImportFolder);
