// Feeds pairing codes, as a person pastes one from another computer: nothing may crash, and a code
// that reads is written again and must read to the same code. The first byte chooses whether the
// rest is the pasted text itself or the JSON inside one, so that the search reaches the checks
// behind the base64.
#include "core/base/encoding.hpp"
#include "core/sync/sync.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace qlm;
    if (size == 0)
        return 0;
    auto const rest = fuzz::text_of(data + 1, size - 1);
    std::string const text = data[0] % 2 == 0 ? std::string(rest) : " " + encoding::base64url_encode(rest) + "\n";
    auto const code = sync::read_pair_code(text);
    if (!code) {
        fuzz::check(code.error().is(ErrorKind::InvalidInput), "a code that does not read is the person's error");
        return 0;
    }
    fuzz::check(code->v == 1, "a code that reads is of version 1");
    auto const key = encoding::hex_decode(code->key);
    fuzz::check(key && key->size() == sync::TEAM_KEY_SIZE, "a code that reads holds a whole team key");
    auto const again = sync::read_pair_code(sync::pair_code_text(*code));
    fuzz::check(again && *again == *code, "a code reads again to the same code");
    return 0;
}
