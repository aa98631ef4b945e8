/*
 * Defines the decoders for the people bodies, one for each QLM_BODY_DECODER in the header.
 */
#include "server/bodies/people.hpp"

QLM_BODY_DECODER_DEFINE(qlm::bodies::PeopleTo);
QLM_BODY_DECODER_DEFINE(qlm::bodies::PeopleAnswer);
QLM_BODY_DECODER_DEFINE(qlm::bodies::PeopleRemove);
QLM_BODY_DECODER_DEFINE(qlm::bodies::PeopleHandle);
QLM_BODY_DECODER_DEFINE(qlm::bodies::PeopleVerify);
