/*
 * Instantiates the JSON readers of the account bodies; each type the header declares extern needs
 * exactly one line here, or a handler that reads it can fail to link.
 */
#include "server/bodies/account.hpp"

QLM_BODY_DECODER_DEFINE(qlm::bodies::SignupBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::SignupCodeBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::LoginBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::LoginCodeBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::TotpBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::ResetReq);
QLM_BODY_DECODER_DEFINE(qlm::bodies::ResetBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::Unlock);
QLM_BODY_DECODER_DEFINE(qlm::bodies::DeleteBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::LocalBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::LogLine);
