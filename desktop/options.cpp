/*
 * Turns the command line into Options and builds the help text, which names the data folder when
 * the caller knows it.
 */
#include "desktop/options.hpp"

#include <fmt/format.h>

#include <string_view>

namespace qlm::desktop {

// Each element must be a non-null, null-terminated string, as the loop makes a string_view of it.
Result<Options> parse_options(std::span<char const* const> arguments)
{
    Options options;
    // Arguments are read from left to right and the first unknown one ends the parsing, so "--help
    // --fast" gives an error and not the help flag. Matches are whole and case-sensitive:
    // "--headless=1" and an empty argument are refused, while a repeated option changes nothing.
    for (std::string_view argument : arguments) {
        if (argument == "--headless")
            options.headless = true;
        else if (argument == "--help" || argument == "-h")
            options.help = true;
        else
            return fail(fmt::format("unknown option '{}'", argument));
    }
    return options;
}

std::string usage_text(std::optional<std::filesystem::path> const& data_folder)
{
    // The text brings its own line break and 16 spaces, which put it under the column where the
    // folder's description starts; without a folder it is empty and the list shows no gap.
    std::string here
        = data_folder ? fmt::format("\n                (here: {})", data_folder->string()) : std::string();
    // The raw string is a format string: its one {} after the data folder's path takes `here`, and
    // a literal brace added to the text must be doubled.
    return fmt::format(
        R"(Usage: quillmere [--headless]

Runs a Quillmere node: the HTTP API and the web interface over one data folder, shown in a window
of its own when a display is available.

Options:
  --headless    run the node without a window
  -h, --help    print this text and end

Files:
  data folder   $ZK_DATA_DIR, else $XDG_DATA_HOME/quillmere, else ~/.local/share/quillmere{}
  settings      <data folder>/accounts/<folder>/config.toml: "guest" at the first start, kept by
                the first account that signs in ("guest-2", ... after a sign-out); its [node]
                section (id, name) is required, its [server] section sets the port (7788) and
                the address the node listens on (bind = "0.0.0.0", every address; "127.0.0.1"
                keeps it to this computer)
  log           <data folder>/logs/quillmere.log

Environment:
  ZK_DATA_DIR                  the data folder
  QLM_LOG                      what the log keeps: "info" (the default), or a list such as
                               "warn,zk_core::engine=debug"
  QLM_MDNS=off                 no announcing or finding of the other computers on the network
  QLM_RUNTIME_CHECK_FIRST_MS   milliseconds before the first look at the download service for the
                               model runtime (5000); at most a hundred years
  ZK_WEB_DIR                   serve the interface's files from this folder
  ZK_CHROME                    the browser of the web tools
  ZK_OLLAMA_BIN                the Ollama program
  ZK_TELNYX_BASE               the phone carrier's API address
  QLM_SELFTEST_MIC=1           run the microphone self-test in the window
  NO_COLOR                     log lines on standard output without colour
)",
        here);
}

} // namespace qlm::desktop
