/*
 * Defines the decoders for the shared-chat bodies; which keys are required is set by the header's
 * QLM_RECORD tables.
 */
#include "server/bodies/shared.hpp"

QLM_BODY_DECODER_DEFINE(qlm::bodies::SharedFrom);
QLM_BODY_DECODER_DEFINE(qlm::bodies::SharedAdd);
QLM_BODY_DECODER_DEFINE(qlm::bodies::SharedSend);
QLM_BODY_DECODER_DEFINE(qlm::bodies::SharedRemove);
QLM_BODY_DECODER_DEFINE(qlm::bodies::SharedRelease);
QLM_BODY_DECODER_DEFINE(qlm::bodies::SharedDelete);
QLM_BODY_DECODER_DEFINE(qlm::bodies::SharedFullSend);
