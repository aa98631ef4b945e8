/*
 * Generates the JSON readers for the connection bodies from their record tables, so changing a
 * field or its required or defaulted rule needs no edit here, while adding a type does.
 */
#include "server/bodies/connections.hpp"

QLM_BODY_DECODER_DEFINE(qlm::bodies::NotifyBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::OfficeBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::PhoneBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::CallBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::SmsBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::GoogleCfgBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::GoogleStartBody);
QLM_BODY_DECODER_DEFINE(qlm::bodies::UpsertCalendar);
QLM_BODY_DECODER_DEFINE(qlm::bodies::UpsertEmail);
