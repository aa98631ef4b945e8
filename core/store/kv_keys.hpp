#pragma once

// The prefixes of the key-value table's keys that more than one module, or more than one file of a
// module, reads or writes. A key is its prefix followed by the id of what it marks; a prefix that
// one file alone uses stays there.
namespace qlm::store {

// A person's rating of one reply: "feedback.{chat id}.{message id}" holds its record.
inline constexpr char FEEDBACK_PREFIX[] = "feedback.";
// A person's rating of a whole chat ("1" or "-1"), which the lesson books follow.
inline constexpr char FEEDBACK_SESSION_PREFIX[] = "feedback.session.";
// A person's copy of a chat shared with them: the shared chat's id.
inline constexpr char SHARED_MIRROR_OF_PREFIX[] = "shared_mirror_of.";
// A local chat shared with other people: its shared chat's id.
inline constexpr char SHARED_OF_PREFIX[] = "shared_of.";
// A contact whose safety code the person checked, by account id: the public key checked.
inline constexpr char PEOPLE_VERIFIED_PREFIX[] = "people_verified.";
// A chat in interview mode ("1").
inline constexpr char INTERVIEW_PREFIX[] = "interview.";
// An agent's RO Zezozo chat, whose read-only rule the turn applies: the agent's slug.
inline constexpr char OFFICE_CHAT_PREFIX[] = "office_sid:";
// The agents invited into a chat as earlier versions kept them (now participants.json).
inline constexpr char PARTICIPANTS_OLD_PREFIX[] = "participants.";
// A chat sent to through another computer of the account: that computer's node id.
inline constexpr char VIA_FROM_PREFIX[] = "via.from.";
// A call placed by the phone tool that has not been answered yet, by call id: its agent, purpose
// and number as JSON.
inline constexpr char PHONE_PENDING_PREFIX[] = "phone.pending.";

} // namespace qlm::store
