#include "core/uipack/uipack.hpp"

// The test program's key text: the public half of the test key pair in tests/support/pack_signer.hpp.
namespace qlm::uipack {

std::string_view pack_key_text()
{
    return "# The line below is the public key for interface packs: Ed25519, 32 bytes, base64, one line.\n"
           "# An empty line means this build takes no interface packs.\n"
           "# The test key pair; only the test program carries it.\n"
           "6wB8hr0KCkBT+MH4Y1h2RX7o2e0cYfotNvHfBJ+w92g=\n";
}

} // namespace qlm::uipack
