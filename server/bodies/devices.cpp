/*
 * Provides the compiled JSON readers for the device, approval, report and node bodies.
 */
#include "server/bodies/devices.hpp"

QLM_BODY_DECODER_DEFINE(qlm::bodies::DeviceRename);
QLM_BODY_DECODER_DEFINE(qlm::bodies::NodeForget);
// Has the same single field as NodeForget but is a distinct type, so it needs a reader of its own.
QLM_BODY_DECODER_DEFINE(qlm::bodies::DeviceId);
QLM_BODY_DECODER_DEFINE(qlm::bodies::LocalRestoreBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::ReportBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::SupportBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::OnOff);
QLM_BODY_DECODER_DEFINE(qlm::bodies::Decide);
QLM_BODY_DECODER_DEFINE(qlm::bodies::Code);
QLM_BODY_DECODER_DEFINE(qlm::bodies::PeerBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::OpenUrl);
QLM_BODY_DECODER_DEFINE(qlm::bodies::StorageClear);
