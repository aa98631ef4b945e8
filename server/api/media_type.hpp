#pragma once

#include <string_view>

namespace qlm::api {

// Whether a Content-Type value names JSON: visible ASCII and tabs only, a media type of token
// characters ("type/subtype", then parameters after ";" that are not looked into beyond their
// form), the type "application" and the subtype "json" or a subtype whose part after its last
// "+" is "json", compared without regard to case. So "application/json; charset=latin1" and
// "application/vnd.api+json" pass, "text/json", "application/json-seq" and "*/*" do not.
bool is_json_media_type(std::string_view value);

} // namespace qlm::api
