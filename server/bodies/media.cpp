/*
 * Produces the JSON readers for the runtime, media and speech bodies; the lines are explicit
 * template instantiations, not registrations, so their order carries no meaning.
 */
#include "server/bodies/media.hpp"

QLM_BODY_DECODER_DEFINE(qlm::bodies::RuntimeInstall);
QLM_BODY_DECODER_DEFINE(qlm::bodies::CustomAdd);
QLM_BODY_DECODER_DEFINE(qlm::bodies::MediaRemove);
QLM_BODY_DECODER_DEFINE(qlm::bodies::CloudBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::CloudKind);
QLM_BODY_DECODER_DEFINE(qlm::bodies::LocalInspect);
QLM_BODY_DECODER_DEFINE(qlm::bodies::LocalAdd);
QLM_BODY_DECODER_DEFINE(qlm::bodies::CustomDel);
QLM_BODY_DECODER_DEFINE(qlm::bodies::EngineDl);
QLM_BODY_DECODER_DEFINE(qlm::bodies::MediaBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::SpeechBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::SpeakBody);
