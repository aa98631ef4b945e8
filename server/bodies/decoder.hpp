#pragma once

#include "core/codec/codec.hpp"

#include <string_view>

// Each body record's JSON reader is compiled once, in its family's .cpp, instead of in every
// handler that takes the body: a header declares QLM_BODY_DECODER(Type) after the record, and the
// family's .cpp defines it with QLM_BODY_DECODER_DEFINE(Type).
#define QLM_BODY_DECODER(Type)                                                                               \
    extern template bool ::qlm::codec::read_json<Type>(                                                      \
        std::string_view, ::qlm::json::Utf8, ::qlm::codec::Extent, Type&, ::qlm::json::ReadError&)

#define QLM_BODY_DECODER_DEFINE(Type)                                                                        \
    template bool ::qlm::codec::read_json<Type>(                                                             \
        std::string_view, ::qlm::json::Utf8, ::qlm::codec::Extent, Type&, ::qlm::json::ReadError&)
