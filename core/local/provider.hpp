#pragma once

#include "core/base/result.hpp"
#include "core/local/local.hpp"
#include "core/local/local_state.hpp"
#include "core/local/runner.hpp"
#include "core/providers/openai.hpp"
#include "core/providers/provider.hpp"
#include "core/records/local_model.hpp"
#include "core/records/machine.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The provider "local": chat turns on the models of this computer through the node's own
// llama-server, with model references resolved to a file, a template, settings and a context size.
namespace qlm::local {

// What a model reference of the provider "local" stands for.
struct ResolvedModel {
    std::string file; // loaded by llama-server and the model name sent to it
    std::optional<std::filesystem::path> template_file {}; // none: the model file's own
    std::optional<std::string> system {};
    std::optional<float> temperature {};
    std::uint32_t ctx = 0;
    // The built-in system prompt is left out and the reference brings no text of its own.
    bool blank_system = false;
};

// What a reference stands for, with its file's header as the models folder keeps it (none when the
// record has none): one read of the meta record for callers that need both.
struct ResolvedWithHeader {
    ResolvedModel model;
    std::optional<records::GgufMeta> header;
};
Result<ResolvedWithHeader> resolve_model_and_header(LocalState const& state, std::string_view reference);
// The context for a file whose header is known; `models` is the models folder.
std::uint32_t context_for_header(LocalState const& state, std::filesystem::path const& models,
    std::string_view file, std::optional<records::GgufMeta> const& header);

// "variant:{name}" names a saved variant (fails with "version {} not found"); any other text is
// a model file name, whether or not it is installed.
Result<ResolvedModel> resolve_model(LocalState const& state, std::string_view reference);
// The context llama-server gets for a model file, from the file's header, this computer's facts and
// the bytes of the file and its picture part: at least 8192 tokens (or the whole trained context
// when that is smaller), at most 32768, as much between as half the memory left after the weights
// and 4 GiB can cache.
std::uint32_t fitting_context(
    records::GgufMeta const& header, records::MachineInfo const& machine, std::uint64_t weights);

// One model list entry per installed file, in order: key "local/{file}", its display name.
std::vector<providers::ModelEntry> model_list_entries(
    LocalState const& state, std::vector<InstalledFile> const& files);

// Chat history for templates that cannot take tool traffic: tool calls and results as plain
// text, roles merged into alternating turns, leading system texts moved into the system prompt.
std::vector<providers::ChatMessage> flatten_messages(std::vector<providers::ChatMessage> messages);
void fold_history(providers::ChatRequest& request);
// Folds the history, offers no tools, and when it had some tells the model so.
void drop_tools(providers::ChatRequest& request);
// llama-server refused the conversation or its tools because of the chat template.
bool is_template_error(std::string_view text);
// The chat template llama-server renders: the given file when it reads, else the model file's own
// (empty when its header is not known).
std::string chat_template_text(LocalState const& state, std::string_view file,
    std::optional<std::filesystem::path> const& chat_template);
std::string chat_template_text(
    std::optional<records::GgufMeta> const& header, std::optional<std::filesystem::path> const& chat_template);
// Whether a template text takes tool traffic in llama-server's sense: none, or one naming "tool".
bool template_mentions_tool(std::string_view chat_template);
// The template (the given file when it reads, else the model's own) mentions "tool"; none is yes.
bool template_supports_tools(LocalState const& state, std::string_view file,
    std::optional<std::filesystem::path> const& chat_template);
// Whether a chat on this file failed on its template earlier in this run (then it goes without
// tools until the program ends).
bool is_no_tool_model(std::string_view file);

inline constexpr char NO_TOOLS_NOTICE[]
    = "This model cannot use tools here. If a task needs one, say so in one sentence and do not claim to "
      "have done it.";
inline constexpr char ANSWERED_WITHOUT_TOOLS_NOTE[]
    = "(This model cannot use tools, so it answered without them.)\n\n";
inline constexpr char CHAT_FORMAT_MESSAGE[]
    = "This model's built-in chat format cannot take this conversation. Start a new chat with it, or pick "
      "another model.";
inline constexpr char CONTEXT_SIZE_MARKER[] = "exceeds the available context size";
// "This chat is now longer than {display name} can read at once ({ctx} tokens). ..."
std::string context_size_message(std::string_view display_name, std::uint32_t ctx);

class LocalProvider final : public providers::ModelProvider {
public:
    LocalProvider(std::shared_ptr<LocalState> state, http::SharedHttp http, ReadyWaits waits = ready_waits());

    std::string_view id() const override { return "local"; }
    config::Locality locality() const override { return m_client.locality(); }
    bool is_external() const override { return false; }
    bool supports_images(std::string_view model) const override;
    std::optional<bool> vision(std::string_view model) const override { return supports_images(model); }
    bool supports_tools(std::string_view model) const override;
    Result<std::vector<providers::ModelEntry>> list_models() const override;
    Result<providers::ReplyStreamPtr> chat(providers::ChatRequest const& given) const override;

    LocalState& state() const { return *m_state; }

private:
    std::shared_ptr<LocalState> m_state;
    providers::OpenAiCompatProvider m_client;
    ReadyWaits m_waits;
};

// The provider the registry holds under "local", on the registry's shared client.
providers::SharedProvider local_provider(std::shared_ptr<LocalState> state, http::SharedHttp http);

} // namespace qlm::local
