/*
 * Turns Defaults into JSON text and back through the codec, handing a parse error to the caller.
 */
#include "core/engine/models.hpp"

#include "core/codec/codec.hpp"

namespace qlm::engine {

Result<Defaults> defaults_from_json(std::string_view text)
{
    return codec::from_json<Defaults>(text);
}

std::string defaults_to_pretty_json(Defaults const& defaults)
{
    return codec::to_pretty_json(defaults);
}

} // namespace qlm::engine
