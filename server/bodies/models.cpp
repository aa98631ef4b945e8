/*
 * Defines the decoders that the header declares for the Ollama model bodies.
 */
#include "server/bodies/models.hpp"

QLM_BODY_DECODER_DEFINE(qlm::bodies::ModelRefBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::ImportBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::DeriveBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::FindBody);
