/*
 * Defines the decoders for the training bodies, matching the QLM_BODY_DECODER lines in the header.
 */
#include "server/bodies/training.hpp"

QLM_BODY_DECODER_DEFINE(qlm::bodies::DatasetBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::DatasetImportBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::MergeBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::CheckBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::StopBody);
