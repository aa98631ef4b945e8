/*
 * Carries a chat turn to llama-server on this computer and copes with models whose template cannot
 * take tools. LocalProvider::chat resolves the reference to a file, shapes a copy of the request,
 * has ensure_server bring that file up and sends the turn, then sends it once more without tools
 * if the template refuses it. The refusal is remembered in a process-wide set behind a mutex,
 * which later turns on the same file consult first. supports_images and supports_tools answer from
 * the models folder and the header, without calling ensure_server.
 */
#include "core/local/provider.hpp"

#include "core/base/text.hpp"
#include "core/local/models.hpp"
#include "core/local/phrases.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <set>

namespace qlm::local {

namespace {

// These must stay in lower case, because supports_tools lowers the template text before it
// searches for them.
constexpr std::array<std::string_view, 4> TOOL_HINTS {"tools", "tool_call", "<tool", "function_call"};

// The files whose chat failed on their template in this run: they go without tools from then on.
struct NoToolModels {
    std::mutex mutex;
    // The transparent comparison lets is_no_tool_model look up a string_view without building a
    // string.
    std::set<std::string, std::less<>> files;
};

NoToolModels& no_tool_models()
{
    static NoToolModels models;
    return models;
}

void add_no_tool_model(std::string const& file)
{
    auto& models = no_tool_models();
    std::lock_guard lock(models.mutex);
    models.files.insert(file);
}

// The model's reply with one text piece in front of it.
class NotedReply final : public providers::ReplyStream {
public:
    NotedReply(std::string note, providers::ReplyStreamPtr reply)
        : m_note(std::move(note))
        , m_reply(std::move(reply))
    {
    }

    std::optional<records::TurnEvent> next() override
    {
        // The exchange empties m_note as it hands the text out, so the note comes once and later
        // calls go straight to the reply.
        if (m_note)
            return records::TextEvent {std::exchange(m_note, std::nullopt).value()};
        return m_reply->next();
    }

private:
    std::optional<std::string> m_note;
    providers::ReplyStreamPtr m_reply;
};

// The settings of the given client for llama-server on this computer, which never sends a turn
// elsewhere: with no redirect to follow, a turn over plain http looks up no roots TLS trusts.
http::SharedHttp without_redirects(http::SharedHttp given)
{
    // The change is made on a copy, so other holders of the shared client keep their own redirect
    // setting.
    auto client = *given;
    client.options.follow_redirects = false;
    return std::make_shared<http::HttpClient const>(std::move(client));
}

providers::ReplyStreamPtr answer(providers::ReplyStreamPtr reply, bool noted)
{
    if (!noted)
        return reply;
    return std::make_unique<NotedReply>(ANSWERED_WITHOUT_TOOLS_NOTE, std::move(reply));
}

} // namespace

bool is_no_tool_model(std::string_view file)
{
    auto& models = no_tool_models();
    std::lock_guard lock(models.mutex);
    return models.files.contains(file);
}

LocalProvider::LocalProvider(std::shared_ptr<LocalState> state, http::SharedHttp http, ReadyWaits waits)
    : m_state(std::move(state))
    , m_client(
          providers::new_openai_compat_client("local", fmt::format("http://127.0.0.1:{}/v1", RUNNER_PORT),
              config::Locality::local, {}, std::nullopt, without_redirects(std::move(http))))
    , m_waits(waits)
{
}

bool LocalProvider::supports_images(std::string_view model) const
{
    if (model.starts_with("variant:"))
        return false;
    return path_exists(image_part_path(m_state->models, model));
}

bool LocalProvider::supports_tools(std::string_view model) const
{
    auto resolved = resolve_model_and_header(*m_state, model);
    if (!resolved)
        return false;
    auto const lower = text::to_lower(chat_template_text(resolved->header, resolved->model.template_file));
    // An empty template text counts as taking tools, so a model whose header is not known is not
    // ruled out.
    return lower.empty() || contains_any(lower, TOOL_HINTS);
}

Result<providers::ReplyStreamPtr> LocalProvider::chat(providers::ChatRequest const& given) const
{
    // Changed below for llama-server (its prompt, folded history, no tools).
    auto request = given;
    auto const [resolved, header] = QLM_TRY(resolve_model_and_header(*m_state, request.model));
    // The variant's text goes first: "A" from the variant and "B" from the request become "A", a
    // blank line, "B". With blank_system and no request text, an empty system text is set instead
    // of none.
    if (resolved.system)
        request.system
            = request.system ? fmt::format("{}\n\n{}", *resolved.system, *request.system) : *resolved.system;
    else if (resolved.blank_system && !request.system)
        request.system = std::string();
    if (!request.temperature)
        request.temperature = resolved.temperature;
    if (!template_mentions_tool(chat_template_text(header, resolved.template_file)))
        fold_history(request);
    bool noted = false;
    if (is_no_tool_model(resolved.file)) {
        // Read before drop_tools takes the tools away. A request that offered none gets no note,
        // since nothing was withheld from it.
        noted = !request.tools.empty();
        drop_tools(request);
    }
    QLM_TRY(ensure_server(*m_state, resolved.file, resolved.template_file, resolved.ctx, m_waits));
    // llama-server knows the file, never the variant.
    request.model = resolved.file;

    // The request is not moved here, because a template error below changes it and sends it again.
    auto reply = m_client.chat(request);
    if (reply)
        return answer(std::move(*reply), noted);
    auto error = std::move(reply).error();
    if (is_template_error(error.full_text())) {
        noted = !request.tools.empty();
        // Recorded before the retry, so the file stays marked for this run even if the second
        // attempt fails too.
        add_no_tool_model(resolved.file);
        drop_tools(request);
        auto retried = m_client.chat(std::move(request));
        if (retried)
            return answer(std::move(*retried), noted);
        error = std::move(retried).error();
        // A second template error cannot be cured by leaving out tools, so the person gets a plain
        // message, with the error's kind kept.
        if (is_template_error(error.full_text()))
            error = Error(CHAT_FORMAT_MESSAGE, error.kind());
    }
    if (error.full_text().find(CONTEXT_SIZE_MARKER) != std::string::npos)
        return fail(
            Error(context_size_message(display_name(*m_state, resolved.file), resolved.ctx), error.kind()));
    return fail(std::move(error));
}

providers::SharedProvider local_provider(std::shared_ptr<LocalState> state, http::SharedHttp http)
{
    return std::make_shared<LocalProvider const>(std::move(state), std::move(http));
}

} // namespace qlm::local
