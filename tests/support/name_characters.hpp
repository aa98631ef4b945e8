#pragma once

#include <string>
#include <vector>

// Characters a name from outside input may not hold, and their neighbours that it may, each as it
// stands (UTF-8) and as a JSON escape, for the tables of every road that makes a name.
namespace qlm::test_support {

struct NameCharacter {
    std::string label;
    std::string raw;
    std::string json;
};

// Controls from C0, DEL and C1, the directional marks, embeddings, overrides and isolates, and the
// byte-order mark.
inline std::vector<NameCharacter> const& forbidden_name_characters()
{
    static std::vector<NameCharacter> const characters = {
        {"start of heading", "\x01", "\\u0001"},
        {"tab", "\t", "\\t"},
        {"line feed", "\n", "\\n"},
        {"carriage return", "\r", "\\r"},
        {"escape", "\x1b", "\\u001b"},
        {"unit separator", "\x1f", "\\u001f"},
        {"DEL", "\x7f", "\\u007f"},
        {"padding character (C1)", "\xc2\x80", "\\u0080"},
        {"next line (C1)", "\xc2\x85", "\\u0085"},
        {"control sequence introducer (C1)", "\xc2\x9b", "\\u009b"},
        {"application program command (C1)", "\xc2\x9f", "\\u009f"},
        {"left-to-right mark", "\u200e", "\\u200e"},
        {"right-to-left mark", "\u200f", "\\u200f"},
        {"left-to-right embedding", "\u202a", "\\u202a"},
        {"right-to-left embedding", "\u202b", "\\u202b"},
        {"pop directional formatting", "\u202c", "\\u202c"},
        {"left-to-right override", "\u202d", "\\u202d"},
        {"right-to-left override", "\u202e", "\\u202e"},
        {"left-to-right isolate", "\u2066", "\\u2066"},
        {"right-to-left isolate", "\u2067", "\\u2067"},
        {"first strong isolate", "\u2068", "\\u2068"},
        {"pop directional isolate", "\u2069", "\\u2069"},
        {"byte-order mark", "\ufeff", "\\ufeff"},
    };
    return characters;
}

// Beside them in the code charts or in use, and no part of the rule: the joiners spell words of
// several scripts and emoji sequences, and none of these splits or reorders a line.
inline std::vector<NameCharacter> const& allowed_name_neighbours()
{
    static std::vector<NameCharacter> const characters = {
        {"space", " ", " "},
        {"no-break space", "\u00a0", "\\u00a0"},
        {"soft hyphen", "\u00ad", "\\u00ad"},
        {"zero-width space", "\u200b", "\\u200b"},
        {"zero-width non-joiner", "\u200c", "\\u200c"},
        {"zero-width joiner", "\u200d", "\\u200d"},
        {"hyphen", "\u2010", "\\u2010"},
        {"narrow no-break space", "\u202f", "\\u202f"},
        {"word joiner", "\u2060", "\\u2060"},
        {"fullwidth exclamation mark", "\uff01", "\\uff01"},
    };
    return characters;
}

} // namespace qlm::test_support
