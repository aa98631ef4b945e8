/*
 * Passes each local model record to the codec for its type, so member names, order and defaults
 * come from the QLM_RECORD tables and not from here. Reading can fail and returns a Result;
 * writing returns its text or value directly.
 */
#include "core/records/local_model.hpp"

#include "core/codec/codec.hpp"

namespace qlm::records {

Result<GgufMeta> gguf_meta_from_json(std::string_view text)
{
    return codec::from_json<GgufMeta>(text);
}

Result<Origin> origin_from_json(std::string_view text)
{
    return codec::from_json<Origin>(text);
}

// The text {} is enough, since all three members are defaulted, but a header that is given must
// carry its ten required members.
Result<ModelMeta> model_meta_from_json(std::string_view text)
{
    return codec::from_json<ModelMeta>(text);
}

Result<Variant> variant_from_json(std::string_view text)
{
    return codec::from_json<Variant>(text);
}

json::Value gguf_meta_to_value(GgufMeta const& meta)
{
    return codec::to_value(meta);
}

json::Value origin_to_value(Origin const& origin)
{
    return codec::to_value(origin);
}

json::Value model_meta_to_value(ModelMeta const& meta)
{
    return codec::to_value(meta);
}

json::Value variant_to_value(Variant const& variant)
{
    return codec::to_value(variant);
}

std::string origin_to_pretty_json(Origin const& origin)
{
    return codec::to_pretty_json(origin);
}

std::string model_meta_to_pretty_json(ModelMeta const& meta)
{
    return codec::to_pretty_json(meta);
}

std::string variant_to_pretty_json(Variant const& variant)
{
    return codec::to_pretty_json(variant);
}

} // namespace qlm::records
