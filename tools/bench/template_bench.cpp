// template-render: real chat templates of @huggingface/ollama-utils (four of loops, conditionals,
// filters and a macro, and that of each family of the built-in model catalogue) and the long forms
// that models publish with their weights (below), each parsed once
// and then rendered on a conversation of 2 and of 200 messages, each on its own line and summed,
// over Debian's python3-jinja2 rendering the same template compiled once
// (Environment().from_string), both in processor time per render, best of five runs in each of three
// rounds that measure the two sides in turn. Every output must be byte-identical to Jinja's, or the
// benchmark fails.
#include "core/gguf/gguf.hpp"
#include "core/json/json.hpp"
#include "tools/bench/bench.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace qlm;

// Hands input to a shell command on its standard input and returns what the command writes to its
// standard output. A pipe from popen carries data one way, so the input travels through a
// temporary file and the pipe carries the answer. If the pipe can't be opened the result is empty,
// and bench_render's checks on the parsed answer are what turn that into a failure.
std::string run(std::string const& command, std::string const& input)
{
    // The process id keeps two benchmarks running at the same time off each other's file. Within
    // one process the path is the same at each call, so calls have to follow one another;
    // bench_render makes them in sequence.
    auto scratch = std::filesystem::temp_directory_path() / ("qlm-bench-in-" + std::to_string(::getpid()));
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file. A named stream still open at popen could leave the tail of the input in its
    // buffer, and the command would read a cut request.
    std::ofstream(scratch, std::ios::binary) << input;
    // The change of folder comes first because bench_render names its scripts relative to the
    // source tree. With && the command doesn't start when that folder can't be entered, and the
    // redirection belongs to the command, not to cd. The single quotes keep a path with spaces in
    // one piece.
    std::string full
        = std::string("cd '") + QLM_SOURCE_DIR + "' && " + command + " < '" + scratch.string() + "'";
    // Mode "r" captures standard output alone; what the script writes to standard error still
    // reaches the terminal, so its own messages are seen beside the benchmark's.
    std::FILE* pipe = ::popen(full.c_str(), "r");
    std::string out;
    char buffer[65536];
    std::size_t n;
    // fread fills the buffer before it returns unless the output ends, so a short count means the
    // last piece and 0 ends the loop. An answer of 100,000 bytes arrives as 65,536, then 34,464,
    // then 0. Appending by count rather than as a C string keeps zero bytes inside the output. A
    // null pipe skips the loop.
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    // pclose waits for the command to exit, so the input file is no longer being read when it is
    // removed below, and no child process still runs when the caller starts to time its own side.
    if (pipe)
        ::pclose(pipe);
    std::filesystem::remove(scratch);
    return out;
}

// The processor time of the fastest of five runs: on a machine other work keeps busy, the time a
// thread spends waiting for a processor says nothing about the code; Jinja's side is timed alike.
template <typename Fn>
double best_cpu_seconds(Fn&& fn)
{
    // A start above any time a run could take, so the first run replaces it without a special
    // case. bench_render fills its tables with the same value for the same reason.
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        // The clock read here counts the processor time of the calling thread, so fn has to do its
        // work on this thread: work handed to another thread would not show in the result.
        timespec start {}, end {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        fn();
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        // Seconds and nanoseconds are subtracted apart, and a negative nanosecond part is fine.
        // From 1 s 900,000,000 ns to 2 s 100,000,000 ns gives 1 + (-800,000,000 * 1e-9) = 0.2 s.
        // The minimum is kept rather than the mean because disturbance, such as caches emptied by
        // another process, adds time and doesn't take it away.
        best = std::min(best, double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) * 1e-9);
    }
    return best;
}

// Ends the benchmark with status 1 and the reason on standard output. Being noreturn, it lets the
// callers use a value straight after the check that it exists. bench_render calls it before it
// reports its first figure, so a failed run leaves a reason and no partial set of ratios.
[[noreturn]] void fail(std::string const& why)
{
    std::printf("template-render: %s\n", why.c_str());
    std::exit(1);
}

// The models whose templates are measured, and the short name each line is reported under: four
// of loops, conditionals, filters and a macro, then the template of each family of the built-in
// catalogue (Qwen 2.5 for its four sizes, Qwen 2.5 Coder, Llama 3.2, Llama 3.1 above, Mistral 7B
// v0.3, Gemma 3). The package holds none of the Qwen 3.5 to 3.8 and Gemma 4 entries' own: their
// nearest, Qwen 3's and Gemma 3's, stand for them.
struct Model {
    // Compared as a whole, tag included, with the "model" text of the entries that the Node script
    // lists. A name that differs in one character finds no template and stops the benchmark.
    char const* model;
    // Goes into the name of the reported line and into failure messages. It has to differ from the
    // other names here and in PUBLISHED, or two lines of the report could not be told apart.
    char const* name;
};
// The order matters: bench_render takes a row's position here as the index of its template in the
// list of sources. A new row needs exactly one entry of that model in the script's list.
Model const MODELS[] = {
    {"library/llama3.1:8b", "llama3.1"},
    {"library/qwen3-next:80b", "qwen3-next"},
    {"library/qwen3-coder:30b", "qwen3-coder"},
    {"library/mixtral:8x22b", "mixtral"},
    {"library/qwen2.5:0.5b", "qwen2.5"},
    {"library/qwen2.5-coder:1.5b", "qwen2.5-coder"},
    {"library/llama3.2:3b", "llama3.2"},
    {"library/mistral:7b-instruct-fp16", "mistral"},
    {"library/gemma3:270m", "gemma3"},
    {"library/qwen3:0.6b", "qwen3"},
};

// The long forms that models publish with their weights, written out here as such templates are
// written: Llama 3.1's header and end-of-turn turns with its tool handling, Llama 3's shorter form,
// Mistral's [INST] blocks with the alternation check and raise_exception (v0.1 over loop.index0, v0.3
// over a namespace counter that skips tool turns), and an alternating-turn check over loop.index
// that compares each message with the one before it; then those of the catalogue's families as their
// model cards publish them, and forms of the same shapes written independently (header and
// end-of-turn turns, [INST] blocks, an alternation check over loop.index0 with a system prefix,
// by a macro, a filtered loop and literal lists and mappings, an offset for the system turn and
// a test of evenness, and filters on every turn).
struct Published {
    // Used as Model's name is, in the reported line and in failure messages. The "published-" and
    // "own-" beginnings keep these lines apart from those of the package's templates, as in
    // "published-qwen3" beside "qwen3".
    char const* name;
    // The template's text as both engines receive it: compiled directly on this side, and sent as
    // a JSON string to the Python side.
    char const* source;
};
// Raw strings keep the templates byte for byte: a \n inside a Jinja literal stays two characters
// for the engine to resolve, while a line break in the source is a real one. The TPL delimiter is
// needed because the templates themselves contain a parenthesis followed by a quote, as in {{- ")"
// }}, which would end a plain raw string. White space counts too, since the outputs are compared
// byte for byte. The conversations carry no tools, and their roles must satisfy the alternation
// checks, because a raise_exception fails the benchmark.
Published const PUBLISHED[] = {
    {"published-llama3.1-tools", R"TPL({{- bos_token }}
{%- if custom_tools is defined %}
    {%- set tools = custom_tools %}
{%- endif %}
{%- if not tools_in_user_message is defined %}
    {%- set tools_in_user_message = true %}
{%- endif %}
{%- if not date_string is defined %}
    {%- set date_string = "26 Jul 2024" %}
{%- endif %}
{%- if not tools is defined %}
    {%- set tools = none %}
{%- endif %}

{#- This block extracts the system message, so we can slot it into the right place. #}
{%- if messages[0]['role'] == 'system' %}
    {%- set system_message = messages[0]['content']|trim %}
    {%- set messages = messages[1:] %}
{%- else %}
    {%- set system_message = "" %}
{%- endif %}

{#- System message + builtin tools #}
{{- "<|start_header_id|>system<|end_header_id|>\n\n" }}
{%- if builtin_tools is defined or tools is not none %}
    {{- "Environment: ipython\n" }}
{%- endif %}
{%- if builtin_tools is defined %}
    {{- "Tools: " + builtin_tools | reject('equalto', 'code_interpreter') | join(", ") + "\n\n"}}
{%- endif %}
{{- "Cutting Knowledge Date: December 2023\n" }}
{{- "Today Date: " + date_string + "\n\n" }}
{%- if tools is not none and not tools_in_user_message %}
    {{- "You have access to the following functions. To call a function, please respond with JSON for a function call." }}
    {{- 'Respond in the format {"name": function name, "parameters": dictionary of argument name and its value}.' }}
    {{- "Do not use variables.\n\n" }}
    {%- for t in tools %}
        {{- t | tojson }}
        {{- "\n\n" }}
    {%- endfor %}
{%- endif %}
{{- system_message }}
{{- "<|eot_id|>" }}

{#- Custom tools are passed in a user message with some extra guidance #}
{%- if tools_in_user_message and not tools is none %}
    {#- Extract the first user message so we can plug it in here #}
    {%- if messages | length != 0 %}
        {%- set first_user_message = messages[0]['content']|trim %}
        {%- set messages = messages[1:] %}
    {%- else %}
        {{- raise_exception("Cannot put tools in the first user message when there's no first user message!") }}
    {%- endif %}
    {{- '<|start_header_id|>user<|end_header_id|>\n\n' -}}
    {{- "Given the following functions, please respond with a JSON for a function call " }}
    {{- "with its proper arguments that best answers the given prompt.\n\n" }}
    {{- 'Respond in the format {"name": function name, "parameters": dictionary of argument name and its value}.' }}
    {{- "Do not use variables.\n\n" }}
    {%- for t in tools %}
        {{- t | tojson }}
        {{- "\n\n" }}
    {%- endfor %}
    {{- first_user_message + "<|eot_id|>"}}
{%- endif %}

{%- for message in messages %}
    {%- if not (message.role == 'ipython' or message.role == 'tool' or 'tool_calls' in message) %}
        {{- '<|start_header_id|>' + message['role'] + '<|end_header_id|>\n\n'+ message['content'] | trim + '<|eot_id|>' }}
    {%- elif 'tool_calls' in message %}
        {%- if not message.tool_calls|length == 1 %}
            {{- raise_exception("This model only supports single tool-calls at once!") }}
        {%- endif %}
        {%- set tool_call = message.tool_calls[0].function %}
        {%- if builtin_tools is defined and tool_call.name in builtin_tools %}
            {{- '<|start_header_id|>assistant<|end_header_id|>\n\n' -}}
            {{- "<|python_tag|>" + tool_call.name + ".call(" }}
            {%- for arg_name, arg_val in tool_call.arguments | items %}
                {{- arg_name + '="' + arg_val + '"' }}
                {%- if not loop.last %}
                    {{- ", " }}
                {%- endif %}
            {%- endfor %}
            {{- ")" }}
        {%- else  %}
            {{- '<|start_header_id|>assistant<|end_header_id|>\n\n' -}}
            {{- '{"name": "' + tool_call.name + '", ' }}
            {{- '"parameters": ' }}
            {{- tool_call.arguments | tojson }}
            {{- "}" }}
        {%- endif %}
        {%- if builtin_tools is defined %}
            {{- "<|eom_id|>" }}
        {%- else %}
            {{- "<|eot_id|>" }}
        {%- endif %}
    {%- elif message.role == "tool" or message.role == "ipython" %}
        {{- "<|start_header_id|>ipython<|end_header_id|>\n\n" }}
        {%- if message.content is mapping or message.content is iterable %}
            {{- message.content | tojson }}
        {%- else %}
            {{- message.content }}
        {%- endif %}
        {{- "<|eot_id|>" }}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|start_header_id|>assistant<|end_header_id|>\n\n' }}
{%- endif %}
)TPL"},
    {"published-llama3",
        R"TPL({% set loop_messages = messages %}{% for message in loop_messages %}{% set content = '<|start_header_id|>' + message['role'] + '<|end_header_id|>

'+ message['content'] | trim + '<|eot_id|>' %}{% if loop.index0 == 0 %}{% set content = bos_token + content %}{% endif %}{{ content }}{% endfor %}{% if add_generation_prompt %}{{ '<|start_header_id|>assistant<|end_header_id|>

' }}{% endif %})TPL"},
    {"published-mistral-v0.1", R"TPL({%- if messages[0]['role'] == 'system' %}
    {%- set system_message = messages[0]['content'] %}
    {%- set loop_messages = messages[1:] %}
{%- else %}
    {%- set loop_messages = messages %}
{%- endif %}

{{- bos_token }}
{%- for message in loop_messages %}
    {%- if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}
        {{- raise_exception('After the optional system message, conversation roles must alternate user/assistant/user/assistant/...') }}
    {%- endif %}
    {%- if message['role'] == 'user' %}
        {%- if loop.first and system_message is defined %}
            {{- ' [INST] ' + system_message + '\n\n' + message['content'] + ' [/INST]' }}
        {%- else %}
            {{- ' [INST] ' + message['content'] + ' [/INST]' }}
        {%- endif %}
    {%- elif message['role'] == 'assistant' %}
        {{- ' ' + message['content'] + eos_token}}
    {%- else %}
        {{- raise_exception('Only user and assistant roles are supported, with the exception of an initial optional system message!') }}
    {%- endif %}
{%- endfor %}
)TPL"},
    {"published-mistral-v0.3", R"TPL({%- if messages[0]["role"] == "system" %}
    {%- set system_message = messages[0]["content"] %}
    {%- set loop_messages = messages[1:] %}
{%- else %}
    {%- set loop_messages = messages %}
{%- endif %}
{%- if not tools is defined %}
    {%- set tools = none %}
{%- endif %}
{%- set user_messages = loop_messages | selectattr("role", "equalto", "user") | list %}

{#- This block checks for alternating user/assistant messages, skipping tool calling messages #}
{%- set ns = namespace() %}
{%- set ns.index = 0 %}
{%- for message in loop_messages %}
    {%- if not (message.role == "tool" or message.role == "tool_results" or (message.tool_calls is defined and message.tool_calls is not none)) %}
        {%- if (message["role"] == "user") != (ns.index % 2 == 0) %}
            {{- raise_exception("After the optional system message, conversation roles must alternate user/assistant/user/assistant/...") }}
        {%- endif %}
        {%- set ns.index = ns.index + 1 %}
    {%- endif %}
{%- endfor %}

{{- bos_token }}
{%- for message in loop_messages %}
    {%- if message["role"] == "user" %}
        {%- if tools is not none and (message == user_messages[-1]) %}
            {{- "[AVAILABLE_TOOLS] [" }}
            {%- for tool in tools %}
                {%- set tool = tool.function %}
                {{- '{"type": "function", "function": {' }}
                {%- for key, val in tool.items() if key != "return" %}
                    {%- if val is string %}
                        {{- '"' + key + '": "' + val + '"' }}
                    {%- else %}
                        {{- '"' + key + '": ' + val|tojson }}
                    {%- endif %}
                    {%- if not loop.last %}
                        {{- ", " }}
                    {%- endif %}
                {%- endfor %}
                {{- "}}" }}
                {%- if not loop.last %}
                    {{- ", " }}
                {%- else %}
                    {{- "]" }}
                {%- endif %}
            {%- endfor %}
            {{- "[/AVAILABLE_TOOLS]" }}
        {%- endif %}
        {%- if loop.last and system_message is defined %}
            {{- "[INST] " + system_message + "\n\n" + message["content"] + "[/INST]" }}
        {%- else %}
            {{- "[INST] " + message["content"] + "[/INST]" }}
        {%- endif %}
    {%- elif message.tool_calls is defined and message.tool_calls is not none %}
        {{- "[TOOL_CALLS] [" }}
        {%- for tool_call in message.tool_calls %}
            {%- set out = tool_call.function|tojson %}
            {{- out[:-1] }}
            {%- if not tool_call.id is defined or tool_call.id|length != 9 %}
                {{- raise_exception("Tool call IDs should be alphanumeric strings with length 9!") }}
            {%- endif %}
            {{- ', "id": "' + tool_call.id + '"}' }}
            {%- if not loop.last %}
                {{- ", " }}
            {%- else %}
                {{- "]" + eos_token }}
            {%- endif %}
        {%- endfor %}
    {%- elif message["role"] == "assistant" %}
        {{- " " + message["content"]|trim + eos_token}}
    {%- elif message["role"] == "tool_results" or message["role"] == "tool" %}
        {%- if message.content is defined and message.content.content is defined %}
            {%- set content = message.content.content %}
        {%- else %}
            {%- set content = message.content %}
        {%- endif %}
        {{- '[TOOL_RESULTS] {"content": ' + content|string + ", " }}
        {%- if not message.tool_call_id is defined or message.tool_call_id|length != 9 %}
            {{- raise_exception("Tool call IDs should be alphanumeric strings with length 9!") }}
        {%- endif %}
        {{- '"call_id": "' + message.tool_call_id + '"}[/TOOL_RESULTS]' }}
    {%- else %}
        {{- raise_exception("Only user and assistant roles are supported, with the exception of an initial optional system message!") }}
    {%- endif %}
{%- endfor %}
)TPL"},
    {"published-alternating", R"TPL({%- for message in messages %}
    {%- if loop.index > 1 and message['role'] == messages[loop.index0 - 1]['role'] %}
        {{- raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}
    {%- endif %}
    {%- if message['role'] == 'system' %}
        {{- message['content'] | trim + '\n\n' }}
    {%- elif message['role'] == 'user' %}
        {%- if (loop.index % 2 == 0) != (messages[0]['role'] == 'system') %}
            {{- raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}
        {%- endif %}
        {{- 'USER: ' + message['content'] | trim + '\n' }}
    {%- else %}
        {{- 'ASSISTANT: ' + message['content'] | trim + eos_token + '\n' }}
    {%- endif %}
    {%- if loop.last and add_generation_prompt %}
        {{- 'ASSISTANT:' }}
    {%- endif %}
{%- endfor %}
)TPL"},
    {"published-qwen2.5-tools", R"TPL({%- if tools %}
    {{- '<|im_start|>system\n' }}
    {%- if messages[0]['role'] == 'system' %}
        {{- messages[0]['content'] }}
    {%- else %}
        {{- 'You are Qwen, created by Alibaba Cloud. You are a helpful assistant.' }}
    {%- endif %}
    {{- "\n\n# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with function signatures within <tools></tools> XML tags:\n<tools>" }}
    {%- for tool in tools %}
        {{- "\n" }}
        {{- tool | tojson }}
    {%- endfor %}
    {{- "\n</tools>\n\nFor each function call, return a json object with function name and arguments within <tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n</tool_call><|im_end|>\n" }}
{%- else %}
    {%- if messages[0]['role'] == 'system' %}
        {{- '<|im_start|>system\n' + messages[0]['content'] + '<|im_end|>\n' }}
    {%- else %}
        {{- '<|im_start|>system\nYou are Qwen, created by Alibaba Cloud. You are a helpful assistant.<|im_end|>\n' }}
    {%- endif %}
{%- endif %}
{%- for message in messages %}
    {%- if (message.role == "user") or (message.role == "system" and not loop.first) or (message.role == "assistant" and not message.tool_calls) %}
        {{- '<|im_start|>' + message.role + '\n' + message.content + '<|im_end|>' + '\n' }}
    {%- elif message.role == "assistant" %}
        {{- '<|im_start|>' + message.role }}
        {%- if message.content %}
            {{- '\n' + message.content }}
        {%- endif %}
        {%- for tool_call in message.tool_calls %}
            {%- if tool_call.function is defined %}
                {%- set tool_call = tool_call.function %}
            {%- endif %}
            {{- '\n<tool_call>\n{"name": "' }}
            {{- tool_call.name }}
            {{- '", "arguments": ' }}
            {{- tool_call.arguments | tojson }}
            {{- '}\n</tool_call>' }}
        {%- endfor %}
        {{- '<|im_end|>\n' }}
    {%- elif message.role == "tool" %}
        {%- if (loop.index0 == 0) or (messages[loop.index0 - 1].role != "tool") %}
            {{- '<|im_start|>user' }}
        {%- endif %}
        {{- '\n<tool_response>\n' }}
        {{- message.content }}
        {{- '\n</tool_response>' }}
        {%- if loop.last or (messages[loop.index0 + 1].role != "tool") %}
            {{- '<|im_end|>\n' }}
        {%- endif %}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|im_start|>assistant\n' }}
{%- endif %}
)TPL"},
    {"published-qwen3", R"TPL({%- if tools %}
    {{- '<|im_start|>system\n' }}
    {%- if messages[0].role == 'system' %}
        {{- messages[0].content + '\n\n' }}
    {%- endif %}
    {{- "# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with function signatures within <tools></tools> XML tags:\n<tools>" }}
    {%- for tool in tools %}
        {{- "\n" }}
        {{- tool | tojson }}
    {%- endfor %}
    {{- "\n</tools>\n\nFor each function call, return a json object with function name and arguments within <tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n</tool_call><|im_end|>\n" }}
{%- else %}
    {%- if messages[0].role == 'system' %}
        {{- '<|im_start|>system\n' + messages[0].content + '<|im_end|>\n' }}
    {%- endif %}
{%- endif %}
{%- set ns = namespace(multi_step_tool=true, last_query_index=messages|length - 1) %}
{%- for message in messages[::-1] %}
    {%- set index = (messages|length - 1) - loop.index0 %}
    {%- if ns.multi_step_tool and message.role == "user" and message.content is string and not(message.content.startswith('<tool_response>') and message.content.endswith('</tool_response>')) %}
        {%- set ns.multi_step_tool = false %}
        {%- set ns.last_query_index = index %}
    {%- endif %}
{%- endfor %}
{%- for message in messages %}
    {%- if message.content is string %}
        {%- set content = message.content %}
    {%- else %}
        {%- set content = '' %}
    {%- endif %}
    {%- if (message.role == "user") or (message.role == "system" and not loop.first) %}
        {{- '<|im_start|>' + message.role + '\n' + content + '<|im_end|>' + '\n' }}
    {%- elif message.role == "assistant" %}
        {%- set reasoning_content = '' %}
        {%- if message.reasoning_content is string %}
            {%- set reasoning_content = message.reasoning_content %}
        {%- else %}
            {%- if '</think>' in content %}
                {%- set reasoning_content = content.split('</think>')[0].rstrip('\n').split('<think>')[-1].lstrip('\n') %}
                {%- set content = content.split('</think>')[-1].lstrip('\n') %}
            {%- endif %}
        {%- endif %}
        {%- if loop.index0 > ns.last_query_index %}
            {%- if loop.last or (not loop.last and reasoning_content) %}
                {{- '<|im_start|>' + message.role + '\n<think>\n' + reasoning_content.strip('\n') + '\n</think>\n\n' + content.lstrip('\n') }}
            {%- else %}
                {{- '<|im_start|>' + message.role + '\n' + content }}
            {%- endif %}
        {%- else %}
            {{- '<|im_start|>' + message.role + '\n' + content }}
        {%- endif %}
        {%- if message.tool_calls %}
            {%- for tool_call in message.tool_calls %}
                {%- if (loop.first and content) or (not loop.first) %}
                    {{- '\n' }}
                {%- endif %}
                {%- if tool_call.function %}
                    {%- set tool_call = tool_call.function %}
                {%- endif %}
                {{- '<tool_call>\n{"name": "' }}
                {{- tool_call.name }}
                {{- '", "arguments": ' }}
                {%- if tool_call.arguments is string %}
                    {{- tool_call.arguments }}
                {%- else %}
                    {{- tool_call.arguments | tojson }}
                {%- endif %}
                {{- '}\n</tool_call>' }}
            {%- endfor %}
        {%- endif %}
        {{- '<|im_end|>\n' }}
    {%- elif message.role == "tool" %}
        {%- if loop.first or (messages[loop.index0 - 1].role != "tool") %}
            {{- '<|im_start|>user' }}
        {%- endif %}
        {{- '\n<tool_response>\n' }}
        {{- content }}
        {{- '\n</tool_response>' }}
        {%- if loop.last or (messages[loop.index0 + 1].role != "tool") %}
            {{- '<|im_end|>\n' }}
        {%- endif %}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|im_start|>assistant\n' }}
    {%- if enable_thinking is defined and enable_thinking is false %}
        {{- '<think>\n\n</think>\n\n' }}
    {%- endif %}
{%- endif %}
)TPL"},
    {"published-llama3.2", R"TPL({{- bos_token }}
{%- if custom_tools is defined %}
    {%- set tools = custom_tools %}
{%- endif %}
{%- if not tools_in_user_message is defined %}
    {%- set tools_in_user_message = true %}
{%- endif %}
{%- if not date_string is defined %}
    {%- if strftime_now is defined %}
        {%- set date_string = strftime_now("%d %b %Y") %}
    {%- else %}
        {%- set date_string = "26 Jul 2024" %}
    {%- endif %}
{%- endif %}
{%- if not tools is defined %}
    {%- set tools = none %}
{%- endif %}

{#- This block extracts the system message, so we can slot it into the right place. #}
{%- if messages[0]['role'] == 'system' %}
    {%- set system_message = messages[0]['content']|trim %}
    {%- set messages = messages[1:] %}
{%- else %}
    {%- set system_message = "" %}
{%- endif %}

{#- System message #}
{{- "<|start_header_id|>system<|end_header_id|>\n\n" }}
{%- if tools is not none %}
    {{- "Environment: ipython\n" }}
{%- endif %}
{{- "Cutting Knowledge Date: December 2023\n" }}
{{- "Today Date: " + date_string + "\n\n" }}
{%- if tools is not none and not tools_in_user_message %}
    {{- "You have access to the following functions. To call a function, please respond with JSON for a function call." }}
    {{- 'Respond in the format {"name": function name, "parameters": dictionary of argument name and its value}.' }}
    {{- "Do not use variables.\n\n" }}
    {%- for t in tools %}
        {{- t | tojson }}
        {{- "\n\n" }}
    {%- endfor %}
{%- endif %}
{{- system_message }}
{{- "<|eot_id|>" }}

{#- Custom tools are passed in a user message with some extra guidance #}
{%- if tools_in_user_message and not tools is none %}
    {#- Extract the first user message so we can plug it in here #}
    {%- if messages | length != 0 %}
        {%- set first_user_message = messages[0]['content']|trim %}
        {%- set messages = messages[1:] %}
    {%- else %}
        {{- raise_exception("Cannot put tools in the first user message when there's no first user message!") }}
    {%- endif %}
    {{- '<|start_header_id|>user<|end_header_id|>\n\n' -}}
    {{- "Given the following functions, please respond with a JSON for a function call " }}
    {{- "with its proper arguments that best answers the given prompt.\n\n" }}
    {{- 'Respond in the format {"name": function name, "parameters": dictionary of argument name and its value}.' }}
    {{- "Do not use variables.\n\n" }}
    {%- for t in tools %}
        {{- t | tojson }}
        {{- "\n\n" }}
    {%- endfor %}
    {{- first_user_message + "<|eot_id|>"}}
{%- endif %}

{%- for message in messages %}
    {%- if not (message.role == 'ipython' or message.role == 'tool' or 'tool_calls' in message) %}
        {{- '<|start_header_id|>' + message['role'] + '<|end_header_id|>\n\n'+ message['content'] | trim + '<|eot_id|>' }}
    {%- elif 'tool_calls' in message %}
        {%- if not message.tool_calls|length == 1 %}
            {{- raise_exception("This model only supports single tool-calls at once!") }}
        {%- endif %}
        {%- set tool_call = message.tool_calls[0].function %}
        {{- '<|start_header_id|>assistant<|end_header_id|>\n\n' -}}
        {{- '{"name": "' + tool_call.name + '", ' }}
        {{- '"parameters": ' }}
        {{- tool_call.arguments | tojson }}
        {{- "}" }}
        {{- "<|eot_id|>" }}
    {%- elif message.role == "tool" or message.role == "ipython" %}
        {{- "<|start_header_id|>ipython<|end_header_id|>\n\n" }}
        {%- if message.content is mapping or message.content is iterable %}
            {{- message.content | tojson }}
        {%- else %}
            {{- message.content }}
        {%- endif %}
        {{- "<|eot_id|>" }}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|start_header_id|>assistant<|end_header_id|>\n\n' }}
{%- endif %}
)TPL"},
    {"published-gemma3", R"TPL({{ bos_token }}
{%- if messages[0]['role'] == 'system' -%}
    {%- if messages[0]['content'] is string -%}
        {%- set first_user_prefix = messages[0]['content'] + '\n\n' -%}
    {%- else -%}
        {%- set first_user_prefix = messages[0]['content'][0]['text'] + '\n\n' -%}
    {%- endif -%}
    {%- set loop_messages = messages[1:] -%}
{%- else -%}
    {%- set first_user_prefix = "" -%}
    {%- set loop_messages = messages -%}
{%- endif -%}
{%- for message in loop_messages -%}
    {%- if (message['role'] == 'user') != (loop.index0 % 2 == 0) -%}
        {{ raise_exception("Conversation roles must alternate user/assistant/user/assistant/...") }}
    {%- endif -%}
    {%- if (message['role'] == 'assistant') -%}
        {%- set role = "model" -%}
    {%- else -%}
        {%- set role = message['role'] -%}
    {%- endif -%}
    {{ '<start_of_turn>' + role + '\n' + (first_user_prefix if loop.first else "") }}
    {%- if message['content'] is string -%}
        {{ message['content'] | trim }}
    {%- elif message['content'] is iterable -%}
        {%- for item in message['content'] -%}
            {%- if item['type'] == 'image' -%}
                {{ '<start_of_image>' }}
            {%- elif item['type'] == 'text' -%}
                {{ item['text'] | trim }}
            {%- endif -%}
        {%- endfor -%}
    {%- else -%}
        {{ raise_exception("Invalid content type") }}
    {%- endif -%}
    {{ '<end_of_turn>\n' }}
{%- endfor -%}
{%- if add_generation_prompt -%}
    {{'<start_of_turn>model\n'}}
{%- endif -%}
)TPL"},
    {"published-phi3",
        R"TPL({% for message in messages %}{% if message['role'] == 'system' %}{{'<|system|>
' + message['content'] + '<|end|>
'}}{% elif message['role'] == 'user' %}{{'<|user|>
' + message['content'] + '<|end|>
'}}{% elif message['role'] == 'assistant' %}{{'<|assistant|>
' + message['content'] + '<|end|>
'}}{% endif %}{% endfor %}{% if add_generation_prompt %}{{ '<|assistant|>
' }}{% else %}{{ eos_token }}{% endif %})TPL"},
    {"own-header-turns", R"TPL({%- set sep = '<|eot_id|>' %}
{{- bos_token }}
{%- if messages and messages[0].role == 'system' %}
    {%- set rest = messages[1:] %}
    {{- '<|start_header_id|>system<|end_header_id|>\n\n' ~ messages[0].content | trim ~ sep }}
{%- else %}
    {%- set rest = messages %}
{%- endif %}
{%- for turn in rest %}
    {%- set head = '<|start_header_id|>' ~ turn.role ~ '<|end_header_id|>\n\n' %}
    {{- head }}{{- turn.content | trim }}{{- sep }}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|start_header_id|>assistant<|end_header_id|>\n\n' }}
{%- endif %}
)TPL"},
    {"own-inst-blocks", R"TPL({%- set system = none %}
{%- if messages[0].role == 'system' %}
    {%- set system = messages[0].content | trim %}
    {%- set turns = messages[1:] %}
{%- else %}
    {%- set turns = messages %}
{%- endif %}
{{- bos_token }}
{%- for m in turns %}
    {%- if m.role == 'user' %}
        {%- if loop.first and system is not none %}
            {{- '[INST] <<SYS>>\n' ~ system ~ '\n<</SYS>>\n\n' ~ m.content | trim ~ ' [/INST]' }}
        {%- else %}
            {{- '[INST] ' ~ m.content | trim ~ ' [/INST]' }}
        {%- endif %}
    {%- elif m.role == 'assistant' %}
        {{- ' ' ~ m.content | trim ~ ' ' ~ eos_token }}
    {%- else %}
        {{- raise_exception('Only user and assistant turns follow the system prompt') }}
    {%- endif %}
{%- endfor %}
)TPL"},
    {"own-alternation", R"TPL({%- if messages[0]['role'] == 'system' %}
    {%- set prefix = messages[0]['content'] | trim ~ '\n\n' %}
    {%- set turns = messages[1:] %}
{%- else %}
    {%- set prefix = '' %}
    {%- set turns = messages %}
{%- endif %}
{{- bos_token }}
{%- for message in turns %}
    {%- if loop.index0 % 2 == 0 and message['role'] != 'user' %}
        {{- raise_exception('Turns must go user, model, user, model...') }}
    {%- elif loop.index0 % 2 == 1 and message['role'] != 'assistant' %}
        {{- raise_exception('Turns must go user, model, user, model...') }}
    {%- endif %}
    {%- set role = 'model' if message['role'] == 'assistant' else 'user' %}
    {{- '<start_of_turn>' ~ role ~ '\n' }}
    {%- if loop.first %}{{ prefix }}{% endif %}
    {{- message['content'] | trim }}
    {{- '<end_of_turn>\n' }}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<start_of_turn>model\n' }}
{%- endif %}
)TPL"},
    {"own-alternation-macro", R"TPL({%- macro turn(role, text) -%}
<start_of_turn>{{ role }}
{{ text | trim }}<end_of_turn>
{% endmacro -%}
{%- set first = messages[0] -%}
{%- set has_system = first['role'] == 'system' -%}
{%- for message in (messages[1:] if has_system else messages) -%}
  {%- if (message['role'] == 'user') != (loop.index0 % 2 == 0) -%}{{ raise_exception("Roles must alternate") }}{%- endif -%}
  {%- if loop.first and has_system -%}
    {{ turn('user', first['content'] + '\n\n' + message['content']) }}
  {%- else -%}
    {{ turn('model' if message['role'] == 'assistant' else message['role'], message['content']) }}
  {%- endif -%}
{%- endfor -%}
{%- if add_generation_prompt %}<start_of_turn>model
{% endif -%}
)TPL"},
    {"own-alternation-filtered",
        R"TPL({%- set system = messages | selectattr('role', 'equalto', 'system') | map(attribute='content') | first | default('') -%}
{%- for message in messages if message.role != 'system' -%}
  {%- if message.role not in ['user', 'assistant'] -%}{{ raise_exception('Unknown role ' + message.role) }}{%- endif -%}
  {%- if (message.role == 'user') != (loop.index0 % 2 == 0) -%}{{ raise_exception('Roles must alternate') }}{%- endif -%}
  {{- '<start_of_turn>' + {'user': 'user', 'assistant': 'model'}[message.role] + '\n' -}}
  {%- if loop.first and system -%}{{ system | trim + '\n\n' }}{%- endif -%}
  {{- message.content.strip() + '<end_of_turn>\n' -}}
{%- endfor -%}
{%- if add_generation_prompt -%}{{ '<start_of_turn>model\n' }}{%- endif -%}
)TPL"},
    {"own-header-filters", R"TPL({%- for message in messages %}
{{- '<|start_header_id|>' + message.role | lower + '<|end_header_id|>\n\n' + message.content | replace('<|eot_id|>', '') | trim + '<|eot_id|>' }}
{%- endfor %}
{%- if add_generation_prompt %}{{- '<|start_header_id|>assistant<|end_header_id|>\n\n' }}{% endif %}
)TPL"},
    {"own-alternation-offset",
        R"TPL({%- for message in messages -%}{%- if message['role'] != 'system' -%}{%- if (message['role'] == 'user') != ((loop.index0 - (1 if messages[0]['role'] == 'system' else 0)) % 2 == 0) -%}{{ raise_exception('alternate') }}{%- endif -%}<start_of_turn>{{ 'model' if message['role'] == 'assistant' else 'user' }}
{% if loop.index0 == 1 and messages[0]['role'] == 'system' %}{{ messages[0]['content'] | trim }}

{% endif %}{{ message['content'] | trim }}<end_of_turn>
{% endif -%}{%- endfor -%}
)TPL"},
    {"own-alternation-even",
        R"TPL({%- set sys = messages[0]['content'] if messages[0]['role'] == 'system' else '' -%}{%- for message in messages if message['role'] != 'system' -%}{%- set content = (sys + '\n\n' + message['content']) if loop.first and sys else message['content'] -%}{%- if (message['role'] == 'user') != (loop.index0 is even) -%}{{ raise_exception('x') }}{%- endif -%}{{ '<start_of_turn>' ~ ('model' if message['role'] == 'assistant' else 'user') ~ '\n' ~ content|trim ~ '<end_of_turn>\n' }}{%- endfor -%}
)TPL"},
};

// A conversation as a person has it: a system prompt, then user and assistant turns in turn,
// ending on the user's; texts of a few hundred bytes with white space at their ends (which the
// templates trim), some non-ASCII text, and the reasoning some assistants write before answering.
std::vector<gguf::ChatMessage> conversation(std::size_t count)
{
    // The system message counts towards count, so a count of 2 gives the system prompt and one
    // user turn, without an assistant turn, and a count of 0 or 1 gives the system prompt alone.
    // The line breaks at its end make a template that trims the system text differ in its output
    // from one that copies it.
    std::vector<gguf::ChatMessage> out {{"system",
        "You are a careful assistant for a small team.\nAnswer briefly, cite the files you read, and say "
        "when you are unsure.\n\n"}};
    // Here i is also the index the message gets in out. Odd indexes are the user's and even ones
    // the assistant's, so the conversation ends on the user only for an even count: with 200 the
    // last index is 199, a user turn. An odd count would end on an assistant turn.
    for (std::size_t i = 1; i < count; ++i) {
        // The number in the text makes the messages differ from one another, and their lengths
        // vary a little as it grows from one digit to three.
        auto n = std::to_string(i);
        // The non-ASCII text is spelled as UTF-8 bytes. A hex escape in C++ takes in all the hex
        // digits that follow it, so an escape followed by a digit or a letter from a to f needs
        // the literal split at that point. The assistant's think block makes published-qwen3 run
        // its split and strip calls: with 200 messages the last query is message 199, so the
        // assistant turns before it are written without their reasoning.
        if (i % 2 == 1)
            out.push_back({"user",
                "  Could you look at the report " + n
                    + " again? The figures for the caf\xc3\xa9 in M\xc3\xbcnchen look off by about 5 "
                      "\xe2\x82\xac, "
                      "and the summary says the opposite of the table. Please check both and tell me which "
                      "one is right \xf0\x9f\x99\x82\n"});
        else
            out.push_back({"assistant",
                "<think>\nThe person asks about report " + n
                    + ". I should compare the table with the summary before answering.\n</think>\n\n"
                      "I checked report "
                    + n
                    + ": the table is right and the summary is wrong. The summary rounds the caf\xc3\xa9's "
                      "costs down twice, which is where the 5 \xe2\x82\xac go missing. I changed the summary "
                      "to match the table and left a note at the top.  \n"});
    }
    // Built the same way at each call, with nothing random in it, so the text sent to Python and
    // the variables rendered here come from the same messages, and results of different runs
    // compare like with like.
    return out;
}

// One size of conversation and how often it is rendered within a timed run. The same rows drive
// the request to Python and the timing loop here, so both sides do the same work.
struct Case {
    // The count given to conversation, system prompt included. It is also part of the reported
    // name, so two cases need different counts. An even number keeps the last turn the user's.
    std::size_t messages;
    int renders; // per timed run
};
// Short conversations are rendered more often, so that a timed run is long against the resolution
// of the clock and the cost of reading it: 400 renders of 2 messages are 800 messages a run, and
// 20 renders of 200 are 4,000. The position of a row is the case index used for the conversations,
// the variables and the result tables.
Case const CASES[] = {{2, 400}, {200, 20}};

// Writes one case of the request for the Python side as a JSON object: the messages with their
// roles and texts, the generation prompt flag and the number of renders. For the first case it
// ends in "renders":400}.
std::string case_json(std::vector<gguf::ChatMessage> const& messages, int renders)
{
    std::string out = "{\"messages\":[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // The comma goes before each message except the first, so the array has none at its end,
        // which JSON doesn't allow.
        out += i ? ",{\"role\":" : "{\"role\":";
        // append_string writes the quotes as well as the escapes, which is why the pieces around
        // it hold none for the value. The line breaks in the contents would make the JSON invalid
        // if they were added as they are.
        json::append_string(out, messages[i].role);
        out += ",\"content\":";
        json::append_string(out, messages[i].content);
        out += '}';
    }
    // The flag has to agree with what render_variables sets for this side. Many of the templates
    // add an opening for the assistant's turn when it is true, so a difference would show as a
    // failed byte comparison.
    return out + "],\"add_generation_prompt\":true,\"renders\":" + std::to_string(renders) + "}";
}

// Collects the templates, builds one request that holds all of them and both conversations, then
// lets Python and this engine measure the same pairs of template and case in turn. Results sit in
// flat tables with the cases of a template side by side. Reading the list, parsing the templates,
// building the variables and comparing the outputs happen outside the timed part. Figures are
// reported after the last round, when each output has matched in each round.
void bench_render()
{
    // The script needs no input, so it gets an empty file. Its answer is read as an array of
    // objects with a "model" and a "gguf" text, the latter being the template.
    auto list = json::parse(run("node tests/unit/gguf/ollama_templates.mjs", ""));
    // The first test has to come first, since the second looks inside the result. Output that is
    // no JSON at all, for example because Node isn't installed, ends here as well as JSON that is
    // no array.
    if (!list || !list->as_array())
        fail("the templates of @huggingface/ollama-utils could not be read");
    // A reference into list, which therefore has to stay alive and unchanged while the entries are
    // searched.
    auto const& entries = *list->as_array();
    // Two parallel lists: names[t] belongs to sources[t]. Both are filled in the order MODELS,
    // then PUBLISHED, and t is the template index from here to the report.
    std::vector<std::string> sources, names;
    for (auto const& m : MODELS) {
        // The search goes on after a match, so that a model listed twice adds two sources and is
        // caught by the check below instead of shifting the templates after it against their
        // names.
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i]["model"].as_string() == m.model)
                sources.emplace_back(entries[i]["gguf"].as_string().value_or(""));
        // After the row at position p there must be p + 1 sources. For the third row, p = 2, so 3
        // are expected: 2 means that the model wasn't found and 4 that it was listed twice. The
        // subtraction of addresses gives p because m is a reference to the array's element, not a
        // copy, and the check holds only while sources starts empty and MODELS is taken first.
        if (sources.size() != std::size_t(&m - MODELS) + 1)
            fail(std::string("no template for ") + m.model);
        names.emplace_back(m.name);
    }
    // These need no search or check, since the text is in the table. They come after MODELS
    // because the check above counts sources from zero.
    for (auto const& p : PUBLISHED) {
        sources.emplace_back(p.source);
        names.emplace_back(p.name);
    }
    // Kept beside the JSON written from them, because render_variables later builds this side's
    // input from the very same messages.
    std::vector<std::vector<gguf::ChatMessage>> conversations;
    // Built once and sent unchanged in each round. Its form is {"templates":[text,
    // ...],"cases":[case, ...]}, and the answer is expected to hold one result per pair, all cases
    // of the first template before those of the second.
    std::string request = "{\"templates\":[";
    for (std::size_t i = 0; i < sources.size(); ++i) {
        request += i ? "," : "";
        json::append_string(request, sources[i]);
    }
    request += "],\"cases\":[";
    for (auto const& c : CASES) {
        // The conversation is stored before the comma is decided, so the test below is for more
        // than one rather than for more than none. With two cases, size 1 adds nothing and size 2
        // adds the comma.
        conversations.push_back(conversation(c.messages));
        request += conversations.size() > 1 ? "," : "";
        request += case_json(conversations.back(), c.renders);
    }
    request += "]}";
    // Both sides are measured in turn, several times, and each keeps its best: on a machine other
    // work keeps busy, a side measured only while the load was high would decide the ratio.
    constexpr int ROUNDS = 3;
    // Renders and python3-jinja2 (which inherits this) on one processor, so that a busier or slower
    // processor under one of them does not read as a difference between the two.
    bench::pin_to({1});
    // One result for each pair of template and case: 10 templates from the package and 18 from
    // PUBLISHED, in 2 cases each, make 56.
    std::size_t const count = sources.size() * std::size(CASES);
    // Both hold seconds per render, at the index t * 2 + c for the two cases. They live outside
    // the rounds so that a pair keeps its best over all of them.
    std::vector<double> ours(count, 1e300), baseline(count, 1e300);
    // One environment compiles and renders all the templates, so the cost of making it isn't part
    // of a measured render.
    auto env = gguf::env();
    // Parsed once before the rounds and used again in each, as Jinja's side compiles once, so the
    // figures are for rendering alone. Its order is that of sources.
    std::vector<gguf::jinja::Template> compiled;
    for (std::size_t t = 0; t < sources.size(); ++t) {
        auto c = env.compile(sources[t]);
        // Stops at the first template that this engine can't parse, with its name and the parser's
        // message. Skipping it instead would shift compiled against names and against Python's
        // answers.
        if (!c)
            fail(names[t] + " does not parse: " + c.error().full_text());
        compiled.push_back(std::move(*c));
    }
    // One set of variables for each case, in the order of CASES, shared by all the templates.
    // Building them here keeps the copying of 200 messages out of the timed renders.
    std::vector<std::vector<std::pair<std::string, gguf::jinja::Value>>> variables;
    for (auto const& conversation : conversations)
        variables.push_back(gguf::render_variables(conversation));
    // Within a round Python measures all the pairs first and this side follows. run returns after
    // the Python process has ended, so the two sides don't compete for the one processor they
    // share.
    for (int round = 0; round < ROUNDS; ++round) {
        // Python is started anew in each round, with the whole request on its standard input. An
        // answer carries "ok", the rendered "text" and the "seconds" that a render took.
        auto jinja = json::parse(run("/usr/bin/python3 tests/unit/gguf/jinja_oracle.py --time", request));
        // The number of results is checked because the loops below find them by position alone: a
        // missing one would set a template against another's text, or read past the end. With the
        // tables as they stand it has to be 56.
        if (!jinja || !jinja->as_array() || jinja->as_array()->size() != count)
            fail("python3-jinja2 gave no answer");
        for (std::size_t t = 0; t < sources.size(); ++t)
            for (std::size_t c = 0; c < std::size(CASES); ++c) {
                // The place of the pair in Python's answer as well as in ours and baseline.
                // Template 3 in the second case is at 3 * 2 + 1 = 7.
                std::size_t at = t * std::size(CASES) + c;
                // Refers into this round's answer, which lives until the round ends. What is
                // needed later is copied into the tables.
                auto const& expected = (*jinja->as_array())[at];
                std::string label = names[t] + " on " + std::to_string(CASES[c].messages) + " messages";
                // A template that raises in Jinja has no output to compare with and no time worth
                // a ratio, so it ends the benchmark. This is how a conversation whose roles break
                // a template's alternation check would show.
                if (expected["ok"].as_bool() != true)
                    fail("python3-jinja2 does not render " + label);
                // An untimed render, done in each round before the pair is timed. It provides the
                // text for the comparison and also brings code and data into the caches before the
                // first timed run.
                auto rendered = env.render(compiled[t], variables[c]);
                // A failed render is caught by the first test, which keeps the second from reading
                // a text that isn't there. If Python's answer has no text, the comparison counts
                // as different, so that ends the benchmark too, even for an empty output.
                if (!rendered || *rendered != expected["text"].as_string())
                    fail(label + " does not render byte for byte as python3-jinja2 renders it");
                // Written in the timed loop so that the compiler can't drop a render whose result
                // nothing else uses. Being volatile, it makes the writes count as visible effects.
                volatile std::size_t sink = 0;
                // best_cpu_seconds times a whole run of renders, and the division after it gives
                // the time of one. If the fastest run of 400 renders takes 0.02 s, took is 0.00005
                // s. In a round the short case is rendered 5 * 400 = 2,000 times here, and the
                // long one 5 * 20 = 100 times.
                double took = best_cpu_seconds([&] {
                    for (int i = 0; i < CASES[c].renders; ++i) {
                        auto r = env.render(compiled[t], variables[c]);
                        // Adding the length makes each render's result count. The test covers a
                        // render that fails, so that r isn't read when it holds no text.
                        sink = sink + (r ? r->size() : 0);
                    }
                }) / CASES[c].renders;
                // Keeps the better of this round and those before it. A slow round on one side
                // doesn't spoil the pair if another of the three was quiet, and the two sides may
                // have their best in different rounds.
                ours[at] = std::min(ours[at], took);
                // The seconds are taken as they come, with no division by the renders, so the
                // Python side has to send the time of one render, not that of a whole run.
                baseline[at] = std::min(baseline[at], expected["seconds"].as_f64().value_or(0));
            }
    }
    // One sum for each case and side. The empty braces set them to zero, which local arrays would
    // not be without them.
    double ours_total[std::size(CASES)] = {}, jinja_total[std::size(CASES)] = {};
    for (std::size_t t = 0; t < sources.size(); ++t)
        for (std::size_t c = 0; c < std::size(CASES); ++c) {
            std::size_t at = t * std::size(CASES) + c;
            // Gives lines such as template-render-200-qwen3, with this engine's time first and
            // Jinja's as the baseline.
            bench::report("template-render-" + std::to_string(CASES[c].messages) + "-" + names[t], ours[at],
                baseline[at], "s");
            // The sums add seconds per render, not ratios, so a slow template weighs more than a
            // fast one: of two that take 10 and 90 microseconds, the second makes up nine tenths
            // of the sum. The number of renders in CASES doesn't change the weights.
            ours_total[c] += ours[at];
            jinja_total[c] += baseline[at];
        }
    // The summed lines come last and carry no template name, as in template-render-2, which sets
    // them apart from the single ones that begin the same way.
    for (std::size_t c = 0; c < std::size(CASES); ++c)
        bench::report(
            "template-render-" + std::to_string(CASES[c].messages), ours_total[c], jinja_total[c], "s");
}

} // namespace

// Reaching the end of main returns 0, so the status is 0 after a full report and also when this
// benchmark wasn't asked for. A failed check ends the process with 1 from within fail.
int main(int argc, char** argv)
{
    // The test stands before all the work, so that a call for another benchmark starts neither
    // Node nor Python and pins nothing to a processor.
    if (bench::selected("template-render", argc, argv))
        bench_render();
}
