/*
 * Learns what a chat template adds on its own by rendering it with marker texts in place of real
 * messages. The text before the user marker, cleared of bracketed tokens and role names, becomes
 * the built-in prompt, and a system marker that survives a second render shows a system role.
 * Stripping works on the template's source instead: it cuts the prompt's lines out, then probes
 * the result again to see which ones still come out.
 */
#include "core/gguf/gguf.hpp"

#include "core/base/text.hpp"

#include <algorithm>

namespace qlm::gguf {

namespace {

// Compares the whole line, so "User" alone matches while "You help the user" does not; only ASCII
// letters are lowered.
bool is_role_word(std::string_view line)
{
    std::string lower(line);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return lower == "user" || lower == "model" || lower == "human" || lower == "system"
        || lower == "assistant";
}

// Drops what templates write in angle or square brackets (their special tokens) with the brackets.
std::string without_bracketed(std::string_view head)
{
    std::string out;
    // Depths rather than flags, so that nested brackets close in pairs. A bracket never closed
    // drops the rest of the text; a closing one with nothing open is kept as text.
    int angle = 0, square = 0;
    for (auto it = text::scalars(head).begin(); it != text::scalars(head).end(); ++it) {
        char32_t c = *it;
        if (c == U'<') {
            ++angle;
            continue;
        }
        if (c == U'>' && angle > 0) {
            --angle;
            continue;
        }
        if (c == U'[') {
            ++square;
            continue;
        }
        if (c == U']' && square > 0) {
            --square;
            continue;
        }
        if (angle == 0 && square == 0)
            out.append(head.substr(it.offset(), it.length()));
    }
    return out;
}

// The trimmed, non-empty lines of a text.
std::vector<std::string> prompt_lines(std::string_view text, bool skip_role_words)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The last line sets start to text.size() + 1, which ends the loop. A text ending in a newline
    // gets one more pass at text.size(), where substr is still valid and gives an empty line.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = text::trim(text.substr(start, end - start));
        if (!line.empty() && !(skip_role_words && is_role_word(line)))
            lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

// A failed compile and a failed render both become an empty text, which holds no marker, so
// probe_template needs no error path.
std::string render_or_empty(jinja::Environment const& env, Result<jinja::Template> const& compiled,
    std::vector<ChatMessage> const& messages)
{
    if (!compiled)
        return {};
    auto rendered = env.render(*compiled, render_variables(messages));
    return rendered ? std::move(*rendered) : std::string();
}

} // namespace

TemplateProbe probe_template(std::string_view source)
{
    // Parsed once for both conversations.
    auto const environment = env();
    auto const compiled = environment.compile(source);
    std::string a = render_or_empty(environment, compiled, {{"user", std::string(USER_TURN_MARKER)}});
    std::string b = render_or_empty(environment, compiled,
        {{"system", std::string(SYSTEM_PROBE_MARKER)}, {"user", std::string(USER_TURN_MARKER)}});
    TemplateProbe probe;
    probe.has_system_role = b.find(SYSTEM_PROBE_MARKER) != std::string::npos;
    std::string_view head(a);
    // Without the marker find gives npos and the whole render counts as head; after a failed
    // render that is empty.
    head = head.substr(0, head.find(USER_TURN_MARKER));
    std::string joined;
    // For example "<|im_start|>system\nBe kind.<|im_end|>\n<|im_start|>user\n" loses its tokens,
    // then the lines "system" and "user", and leaves "Be kind."
    for (auto const& line : prompt_lines(without_bracketed(head), true))
        joined += (joined.empty() ? "" : "\n") + line;
    probe.builtin_prompt = std::move(joined);
    return probe;
}

StrippedTemplate strip_builtin_prompt(std::string_view source, std::string_view builtin_prompt)
{
    StrippedTemplate out;
    out.template_text = std::string(source);
    auto lines = prompt_lines(builtin_prompt, false);
    // Lines are cut one after another, so each is looked for in the text the earlier cuts left.
    for (auto const& line : lines) {
        if (out.template_text.find(line) == std::string::npos) {
            out.not_removed.push_back(line);
            continue;
        }
        std::string replaced;
        std::size_t start = 0;
        // prompt_lines gives no empty line, so start moves forward with every match and the loop
        // ends.
        for (auto at = out.template_text.find(line); at != std::string::npos;
             at = out.template_text.find(line, start)) {
            replaced.append(out.template_text, start, at - start);
            start = at + line.size();
        }
        replaced.append(out.template_text, start);
        out.template_text = std::move(replaced);
    }
    // A template can still put a line together from pieces, so the shortened one is rendered
    // again; the search of not_removed keeps this pass from listing a line already there.
    auto left = probe_template(out.template_text).builtin_prompt;
    for (auto const& line : lines)
        if (left.find(line) != std::string::npos
            && std::find(out.not_removed.begin(), out.not_removed.end(), line) == out.not_removed.end())
            out.not_removed.push_back(line);
    return out;
}

} // namespace qlm::gguf
