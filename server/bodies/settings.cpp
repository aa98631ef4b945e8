/*
 * Defines the decoders for the settings bodies. Those of SetSecret, UpsertProvider and DraftTest
 * hold a SecretText, whose own codec keeps a mistyped number out of the error.
 */
#include "server/bodies/settings.hpp"

QLM_BODY_DECODER_DEFINE(qlm::bodies::SetSecret);
QLM_BODY_DECODER_DEFINE(qlm::bodies::UpsertProvider);
QLM_BODY_DECODER_DEFINE(qlm::bodies::DraftTest);
QLM_BODY_DECODER_DEFINE(qlm::bodies::DefaultModel);
QLM_BODY_DECODER_DEFINE(qlm::bodies::DefaultsSet);
QLM_BODY_DECODER_DEFINE(qlm::bodies::CreateKey);
QLM_BODY_DECODER_DEFINE(qlm::bodies::ServerSettings);
QLM_BODY_DECODER_DEFINE(qlm::bodies::JoinBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::SyncConfigBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::UpsertMcp);
