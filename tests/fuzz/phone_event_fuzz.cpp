// Feeds the carrier's event JSON, as the events route and the relay's phone box hand it over: a
// document, or a list of items whose "body" texts hold one. Nothing may crash; the pieces of an
// event are taken apart, its client state read, and its numbers routed to an agent of the
// settings; and any value written as client state reads back as itself.
#include "core/config/phone_settings.hpp"
#include "core/json/json.hpp"
#include "core/phone/phone.hpp"
#include "core/util/json_pieces.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using namespace qlm;

// A line with a default agent, a night rule for calls and two texts rules sharing a group.
config::PhoneConfig const& settings()
{
    static config::PhoneConfig const phone = [] {
        auto read = config::phone_config_from_json(R"({"agent":"reception","rules":[
            {"agent":"night","kind":"calls","hours":"22:00-06:30","tz":"Europe/Berlin"},
            {"agent":"texts","kind":"texts","caller_prefixes":["+49"," +1"],"days":[1,2,3,4,5],"group":"g"},
            {"agent":"texts-2","kind":"texts","caller_prefixes":["+49"," +1"],"days":[1,2,3,4,5],"group":"g",
             "weight":0}]})");
        fuzz::check(read.has_value() && read->rules.size() == 3, "the phone settings read");
        return *std::move(read);
    }();
    return phone;
}

bool is_agent(std::optional<std::string> const& agent)
{
    return agent == "reception" || agent == "night" || agent == "texts" || agent == "texts-2";
}

void client_state_reads_back(json::Value const& value)
{
    fuzz::check(phone::decode_client_state(phone::encode_client_state(value)) == value, "client state reads back");
}

void take_event(json::Value const& document)
{
    auto const parts = phone::event_parts(document);
    auto const& payload = parts.payload;
    // Read only to be sure any payload is read safely; the state it gives is not checked.
    (void)phone::call_client_state(std::nullopt, payload);
    auto const from = util::json_text_field(payload, "from");
    auto const to = util::json_text_field(payload, "to");
    fuzz::check(is_agent(phone::route_by_rules(settings(), "calls", from, to)), "a call goes to an agent");
    fuzz::check(is_agent(phone::route_by_rules(settings(), "texts", from, to)), "a text goes to an agent");
    // The other fields are read only to be sure any payload is read safely.
    (void)util::json_text_field(payload, "direction");
    if (auto const* data = payload.find("transcription_data"))
        (void)util::json_text_field(*data, "transcript");
    client_state_reads_back(document);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const document = json::parse(fuzz::text_of(data, size));
    if (!document)
        return 0;
    take_event(*document);
    if (!document->is_array())
        return 0;
    for (auto const& item : document->array())
        if (auto const* body = item.find("body"); body != nullptr && body->is_string())
            if (auto const inner = json::parse(body->string()))
                take_event(*inner);
    return 0;
}
