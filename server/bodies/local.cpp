/*
 * Compiles the JSON readers for the local model and download bodies.
 */
#include "server/bodies/local.hpp"

QLM_BODY_DECODER_DEFINE(qlm::bodies::LocalGet);
QLM_BODY_DECODER_DEFINE(qlm::bodies::LocalFile);
QLM_BODY_DECODER_DEFINE(qlm::bodies::DlKey);
QLM_BODY_DECODER_DEFINE(qlm::bodies::LocalImport);
// Read as an element of GetUrl's parts; its extern declaration still calls for a definition.
QLM_BODY_DECODER_DEFINE(qlm::bodies::GetPart);
QLM_BODY_DECODER_DEFINE(qlm::bodies::GetUrl);
