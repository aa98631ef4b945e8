// The node's own account crypto for suites outside this process (the browser's Web Crypto check):
//     account_keys_tool derive PASSWORD ACCOUNT_ID      -> wrap key hex, line feed, backup key hex
//     account_keys_tool seal KEY_HEX PLAIN              -> sealed text
//     account_keys_tool open KEY_HEX SEALED             -> plain text, or the error on stderr (exit 1)
#include "core/account/account.hpp"
#include "core/base/encoding.hpp"

#include <algorithm>
#include <iostream>
#include <string>

namespace {

qlm::account::Key key_from_hex(std::string const& text)
{
    qlm::account::Key key {};
    auto bytes = qlm::encoding::hex_decode(text);
    if (bytes && bytes->size() == key.size())
        std::ranges::copy(*bytes, key.begin());
    return key;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: account_keys_tool derive|seal|open ARG ARG\n";
        return 2;
    }
    std::string const what = argv[1];
    if (what == "derive") {
        using qlm::account::KeyPurpose;
        std::cout << qlm::encoding::hex_encode(qlm::account::derive_key(argv[2], argv[3], KeyPurpose::Wrap))
                  << "\n"
                  << qlm::encoding::hex_encode(qlm::account::derive_key(argv[2], argv[3], KeyPurpose::Backup))
                  << "\n";
        return 0;
    }
    auto const key = key_from_hex(argv[2]);
    if (what == "seal") {
        auto sealed = qlm::account::seal(key, std::string_view(argv[3]));
        if (!sealed) {
            std::cerr << sealed.error().message() << "\n";
            return 1;
        }
        std::cout << *sealed << "\n";
        return 0;
    }
    if (what == "open") {
        auto opened = qlm::account::open_sealed(key, argv[3]);
        if (!opened) {
            std::cerr << opened.error().message() << "\n";
            return 1;
        }
        std::cout << std::string(opened->begin(), opened->end()) << "\n";
        return 0;
    }
    std::cerr << "unknown command\n";
    return 2;
}
