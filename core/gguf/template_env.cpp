#include "core/gguf/gguf.hpp"

namespace qlm::gguf {

using jinja::Arguments;
using jinja::Renderer;
using jinja::Value;

namespace {

// A function of one text argument that gives the empty text: the message of raise_exception is
// not used (the template renders on), and strftime_now shows no date.
// Alternation checks call raise_exception on every message of a conversation they reject: the
// common call, one positional argument, is answered without binding it and without a new text.
Value one_argument_nothing(std::string name)
{
    char const* parameter = name == "raise_exception" ? "message" : "format";
    return jinja::make_function(
        name, [name, parameter, nothing = Value("")](Renderer&, Arguments& args) -> Result<Value> {
            if (args.positional.size() == 1 && args.named.empty())
                return nothing;
            auto a = QLM_TRY(jinja::bind(args, {parameter}, name));
            if (!a[0])
                return fail(
                    jinja::type_error(fmt::format("{}() missing 1 required positional argument", name)));
            return nothing;
        });
}

} // namespace

jinja::Environment env()
{
    jinja::Environment e;
    e.add_filter("tojson", [](Renderer&, Value const& value, Arguments& args) -> Result<Value> {
        QLM_TRY(jinja::no_arguments(args, "tojson"));
        return Value(jinja::to_json(value).value_or(""));
    });
    e.add_global("raise_exception", one_argument_nothing("raise_exception"));
    e.add_global("strftime_now", one_argument_nothing("strftime_now"));
    return e;
}

std::vector<std::pair<std::string, Value>> render_variables(
    std::vector<ChatMessage> const& messages, bool add_generation_prompt)
{
    std::vector<Value> list;
    for (auto const& m : messages) {
        Value d = jinja::make_dict();
        d.dict().set(Value("role"), Value(m.role));
        d.dict().set(Value("content"), Value(m.content));
        list.push_back(std::move(d));
    }
    return {
        {"messages", jinja::make_list(std::move(list))},
        {"add_generation_prompt", Value(add_generation_prompt)},
        {"bos_token", Value("")},
        {"eos_token", Value("")},
        {"tools", Value(jinja::None {})},
        {"enable_thinking", Value(false)},
    };
}

Result<std::string> render_template(std::string_view source, std::vector<ChatMessage> const& messages)
{
    return env().render(source, render_variables(messages));
}

} // namespace qlm::gguf
