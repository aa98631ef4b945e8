#pragma once

#include "core/base/result.hpp"
#include "core/providers/provider.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Making models for a local Ollama: the Modelfile of a derived or imported model, and the Ollama
// program's create command run on it in a folder of its own.
namespace qlm::models {

inline constexpr std::chrono::seconds CREATE_LIMIT {3600};

struct ModelfileParts {
    std::string from; // the base model, or the path of a GGUF file
    std::optional<std::string> template_text;
    std::optional<std::string> system;
    std::vector<std::pair<std::string, std::string>> params;
};

// "FROM", then TEMPLATE and SYSTEM in triple quotes when they hold more than white space, then one
// PARAMETER line per entry. Refused: a template or system text holding three quotation marks in a
// row (it would end the quoted text early), and line breaks in parameter names or values.
Result<std::string> compose_modelfile(ModelfileParts const& parts);

// Writes the Modelfile into "qlm-modelfile-{uuid}" under the temporary folder and runs
// "{ollama} create {name} -f {Modelfile}". The program's standard output then its standard error.
// Past the limit the program is killed; the folder goes once the program has ended, failed to
// start or been killed.
Result<std::string> ollama_create(
    std::string_view name, std::string_view modelfile, std::chrono::milliseconds limit = CREATE_LIMIT);

// ZK_OLLAMA_BIN when it is set and valid UTF-8, else "ollama" from the search path.
std::string ollama_bin();

// A client whose every request, from connecting to its last byte, ends after `seconds`.
http::SharedHttp client(unsigned seconds);

} // namespace qlm::models
