// The JSON forms of the speech, phone line and RO Zezozo line settings.

#include "core/config/office_settings.hpp"
#include "core/config/phone_settings.hpp"
#include "core/config/speech_settings.hpp"

#include "core/json/json.hpp"
#include "tests/unit/config/read_cases.hpp"

#include <gtest/gtest.h>

namespace qlm::config {
namespace {

// Expected output is compared as exact text: keys in alphabetical order, no spaces, and every
// unset option written as null instead of being left out.
constexpr char SPEECH_NONE[]
    = R"({"on_node":null,"stt_command":null,"stt_kind":null,"stt_model":null,"stt_secret":null,"stt_url":null,"tts_kind":null,"tts_model":null,"tts_secret":null,"tts_url":null,"tts_voice":null})";
// What an empty object reads as. Several defaults are not empty or false, such as auto_reply_sms
// being true, so a missing key and an explicit false must stay distinguishable.
constexpr char PHONE_DEFAULTS[]
    = R"({"agent":null,"api_secret":null,"auto_reply_sms":true,"connection_id":null,"enabled":false,"instructions":null,"messaging_profile_id":null,"numbers":[],"outbound_agents":[],"provider":"telnyx","rules":[],"transcription_engine":"Telnyx","voice":"female"})";
// A rule needs only its agent. The weight defaults to 1, while the texts and lists start out
// empty.
constexpr char RULE_AGENT_ONLY[]
    = R"({"agent":"ada","caller_prefixes":[],"days":[],"group":"","hours":"","kind":"","label":"","our_numbers":[],"tz":"","weight":1})";

// Each record can be read from an object or from an array. Array elements follow the field order
// of the record, not the alphabetical order of the output: the single element in ["engine"] lands
// in stt_kind, although on_node is written first. Elements missing at the end take their defaults,
// except a rule's agent, which is required.
TEST(LineJson, ReadsAndWritesEveryForm)
{
    // Pairs a reader with the matching writer, so that one table can hold cases for all four
    // records and check what was read through its written form.
    auto const speech = test::reads(speech_config_from_json, speech_config_to_value);
    auto const phone = test::reads(phone_config_from_json, phone_config_to_value);
    auto const rule = test::reads(phone_rule_from_json, phone_rule_to_value);
    auto const office = test::reads(office_config_from_json, office_config_to_value);
    // A row holds a label, the form, the input and the expected output, or "error: " with the full
    // message. Value errors give the column of the value's last character, and a repeated key is
    // reported at the end of its second occurrence. Surplus array elements are reported where they
    // begin: twelve strings of five columns each after the bracket put the twelfth, one more than
    // the eleven speech fields, at 2 + 11 * 5 = 57. Keys are case-sensitive and unknown ones are
    // skipped, so STT_KIND may hold a number.
    test::ReadCase const cases[] = {
        {"speech: empty object", speech, "{}", SPEECH_NONE},
        {"speech: empty array", speech, "[]", SPEECH_NONE},
        {"speech: null kind", speech, R"({"stt_kind": null, "STT_KIND": 1})", SPEECH_NONE},
        {"speech: empty on_node stays a text", speech, R"({"on_node": "", "tts_kind": "elevenlabs"})",
            R"({"on_node":"","stt_command":null,"stt_kind":null,"stt_model":null,"stt_secret":null,"stt_url":null,"tts_kind":"elevenlabs","tts_model":null,"tts_secret":null,"tts_url":null,"tts_voice":null})"},
        {"speech: one-element array", speech, R"(["engine"])",
            R"({"on_node":null,"stt_command":null,"stt_kind":"engine","stt_model":null,"stt_secret":null,"stt_url":null,"tts_kind":null,"tts_model":null,"tts_secret":null,"tts_url":null,"tts_voice":null})"},
        {"speech: kind as number", speech, R"({"stt_kind": 1})",
            "error: invalid type: integer `1`, expected a string at line 1 column 14"},
        {"speech: key twice", speech, R"({"tts_voice": "a", "tts_voice": "a"})",
            "error: duplicate field `tts_voice` at line 1 column 30"},
        {"speech: twelve strings", speech, R"(["a", "a", "a", "a", "a", "a", "a", "a", "a", "a", "a", "a"])",
            "error: trailing characters at line 1 column 57"},
        {"phone: empty object", phone, "{}", PHONE_DEFAULTS},
        {"phone: empty array", phone, "[]", PHONE_DEFAULTS},
        {"phone: auto_reply_sms false and a rule", phone,
            R"({"auto_reply_sms": false, "agent": null, "numbers": ["+1"], "rules": [{"agent": "ada"}, ["bo", "", "texts"]]})",
            R"({"agent":null,"api_secret":null,"auto_reply_sms":false,"connection_id":null,"enabled":false,"instructions":null,"messaging_profile_id":null,"numbers":["+1"],"outbound_agents":[],"provider":"telnyx","rules":[{"agent":"ada","caller_prefixes":[],"days":[],"group":"","hours":"","kind":"","label":"","our_numbers":[],"tz":"","weight":1},{"agent":"bo","caller_prefixes":[],"days":[],"group":"","hours":"","kind":"texts","label":"","our_numbers":[],"tz":"","weight":1}],"transcription_engine":"Telnyx","voice":"female"})"},
        {"phone: voice null", phone, R"({"voice": null})",
            "error: invalid type: null, expected a string at line 1 column 14"},
        {"phone: a rule without agent", phone, R"({"rules": [{"label": "x"}]})",
            "error: missing field `agent` at line 1 column 25"},
        {"phone: fourteen elements", phone,
            R"([false, "telnyx", null, null, null, [], null, [], [], "female", "Telnyx", true, null, 1])",
            "error: trailing characters at line 1 column 87"},
        {"rule: agent only", rule, R"({"agent": "ada"})", RULE_AGENT_ONLY},
        {"rule: one-element array", rule, R"(["ada"])", RULE_AGENT_ONLY},
        {"rule: every field", rule,
            R"({"weight": 0, "group": "g", "our_numbers": ["+2"], "caller_prefixes": [" +1907 "], "days": [1, 7], "tz": "Europe/Berlin", "hours": "22:00-06:00", "kind": "calls", "label": "night", "agent": "ada"})",
            R"({"agent":"ada","caller_prefixes":[" +1907 "],"days":[1,7],"group":"g","hours":"22:00-06:00","kind":"calls","label":"night","our_numbers":["+2"],"tz":"Europe/Berlin","weight":0})"},
        {"rule: empty array", rule, "[]",
            "error: invalid length 0, expected struct PhoneRule with 10 elements at line 1 column 2"},
        {"rule: no agent", rule, "{}", "error: missing field `agent` at line 1 column 2"},
        {"rule: day 256", rule, R"({"agent": "a", "days": [256]})",
            "error: invalid value: integer `256`, expected u8 at line 1 column 27"},
        {"rule: day -1", rule, R"({"agent": "a", "days": [-1]})",
            "error: invalid value: integer `-1`, expected u8 at line 1 column 26"},
        {"rule: weight -1", rule, R"({"agent": "a", "weight": -1})",
            "error: invalid value: integer `-1`, expected u32 at line 1 column 27"},
        {"rule: label null", rule, R"({"agent": "a", "label": null})",
            "error: invalid type: null, expected a string at line 1 column 28"},
        {"office: empty object", office, "{}", R"({"address":"http://localhost:8080","enabled":false})"},
        {"office: empty array", office, "[]", R"({"address":"http://localhost:8080","enabled":false})"},
        {"office: enabled alone", office, R"({"enabled": true})",
            R"({"address":"http://localhost:8080","enabled":true})"},
        {"office: empty address", office, R"({"address": ""})", R"({"address":"","enabled":false})"},
        {"office: address null", office, R"({"address": null})",
            "error: invalid type: null, expected a string at line 1 column 16"},
        {"office: three elements", office, R"(["a", true, 1])",
            "error: trailing characters at line 1 column 13"},
        {"office: key twice", office, R"({"enabled": true, "enabled": false})",
            "error: duplicate field `enabled` at line 1 column 27"},
    };
    test::run_read_cases(cases);
}

// Keeps apart two kinds of default: those of a PhoneConfig built in code, and those the JSON
// reader fills in for missing keys.
TEST(LineJson, RecordDefaultsAndOtherValues)
{
    // A config.toml without a phone table has the plain empty record, not the key defaults.
    PhoneConfig none;
    EXPECT_EQ(none.provider, "");
    // The opposite of what reading "{}" gives, where this flag comes out true.
    EXPECT_FALSE(none.auto_reply_sms);
    // These functions return the same texts that the empty phone object above is filled with, so a
    // changed default has to be updated in both tests.
    EXPECT_EQ(default_phone_provider(), "telnyx");
    EXPECT_EQ(default_phone_voice(), "female");
    EXPECT_EQ(default_transcription_engine(), "Telnyx");
    // The parentheses around the expected record keep its comma from being taken as a separator
    // between macro arguments.
    EXPECT_EQ(default_office_address(), (OfficeConfig {"http://localhost:8080", false}));

    // The initialisers follow the member order name, state, detail, since, whereas the output is
    // sorted by key.
    office::OfficeLineStatus status {"Ada", "online", "On the office line", "2026-01-02T03:04:05Z"};
    EXPECT_EQ(json::to_string(office::line_status_to_value(status)),
        R"({"detail":"On the office line","name":"Ada","since":"2026-01-02T03:04:05Z","state":"online"})");

    SpeechConfig speech;
    // One field is set and the rest stay unset, so the comparisons below cover both a present and
    // an absent option.
    speech.tts_voice = "v";
    auto copy = speech::clone_speech_config(speech);
    EXPECT_EQ(copy, speech);
    // Goes all the way through text and back, which shows that a null written for an unset option
    // is read as unset again.
    auto back = speech_config_from_json(json::to_string(speech_config_to_value(speech)));
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(*back, speech);
}

// Speech to text and text to speech are judged separately, each by what its own kind needs. The
// engine kind needs nothing more. A command or an address must not be empty, while a secret only
// has to be present: elevenlabs with an empty tts_secret counts as configured, and without the key
// it does not.
TEST(LineJson, SpeechReadiness)
{
    struct Case {
        // Settings are given as JSON and go through the real reader, so a key left out and a key
        // with an empty text reach the check as different values.
        char const* settings;
        bool stt;
        bool tts;
    };
    // Rows that set both kinds also show that one side does not affect the other: in the last one,
    // an empty stt_url leaves stt unready while azure with a tts_url is ready.
    Case const cases[] = {
        {"{}", false, false},
        {R"({"stt_kind": "engine", "tts_kind": "engine"})", true, true},
        {R"({"tts_kind": "elevenlabs", "tts_secret": ""})", false, true},
        {R"({"tts_kind": "elevenlabs"})", false, false},
        {R"({"stt_kind": "command", "stt_command": ""})", false, false},
        {R"({"stt_kind": "command", "stt_command": "whisper {file}"})", true, false},
        {R"({"stt_kind": "azure", "stt_url": "eastus"})", true, false},
        {R"({"stt_kind": "deepgram", "stt_secret": "secret:stt_api_key", "tts_kind": "openai-compat"})", true,
            false},
        {R"({"stt_kind": "openai-compat", "stt_url": "", "tts_kind": "azure", "tts_url": "eastus"})", false,
            true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.settings);
        auto speech = speech_config_from_json(c.settings);
        // Stops here if the settings cannot be read, because the checks below dereference the
        // result.
        ASSERT_TRUE(speech) << speech.error().full_text();
        EXPECT_EQ(speech::stt_configured(*speech), c.stt);
        EXPECT_EQ(speech::tts_configured(*speech), c.tts);
    }
}

} // namespace
} // namespace qlm::config
