// Feeds chat templates as a model file carries them to the template engine, which parses and renders
// them with a fixed conversation: nothing may crash, leak or run the stack out, whatever the
// template builds (values that hold themselves, nesting without end); a render ends in an output
// within its bound or an error with a text, and the same template renders the same way again.
#include "core/gguf/gguf.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using namespace qlm;

// The node's environment, with smaller bounds on the work a render may do so that each input is
// quick; the bounds on nesting, which guard the stack, are the node's own.
gguf::jinja::Environment const& environment()
{
    static gguf::jinja::Environment const env = [] {
        auto e = gguf::env();
        e.limits.max_steps = 200'000;
        e.limits.max_output = 1u << 20;
        e.limits.max_made = 8u << 20;
        return e;
    }();
    return env;
}

std::string rendered(gguf::jinja::Template const& compiled)
{
    auto const& env = environment();
    auto result = env.render(compiled,
        gguf::render_variables({{"system", "Be brief."}, {"user", "Hi <b>there</b>"}, {"assistant", "Hello!"},
            {"user", "Bye"}}));
    if (!result) {
        auto const why = result.error().full_text();
        fuzz::check(!why.empty(), "a failed render says why");
        return "error: " + why;
    }
    fuzz::check(result->size() <= env.limits.max_output, "the output stays within its bound");
    return "output: " + *result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto compiled = environment().compile(fuzz::text_of(data, size));
    if (!compiled) {
        fuzz::check(!compiled.error().full_text().empty(), "a refused template says why");
        return 0;
    }
    auto const first = rendered(*compiled);
    fuzz::check(rendered(*compiled) == first, "a template renders the same way twice");
    return 0;
}
