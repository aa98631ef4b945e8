/*
 * Supplies the text that pack_public_key parses; a key belongs on a line that does not start with
 * "#".
 */
#include "core/uipack/uipack.hpp"

namespace qlm::uipack {

std::string_view pack_key_text()
{
    return "# The line below is the public key for interface packs: Ed25519, 32 bytes, base64, one line.\n"
           "# An empty line means this build takes no interface packs.\n"
           "# Made with tools/pack-keygen; the private half stays with whoever signs packs.\n"
           "\n";
}

} // namespace qlm::uipack
