/*
 * Decides whether an agent may use a model: first by its allowed models, then, for a local-only
 * agent, by where the provider runs. The slug overload loads the agent and hands over to the
 * other, so both apply the same rules.
 */
#include "core/engine/model_check.hpp"

#include "core/agents/agents.hpp"
#include "core/engine/engine.hpp"

namespace qlm::engine {

Result<> check_agent_model(Engine const& engine, std::string_view agent_slug, records::ModelRef const& model)
{
    return check_agent_model(engine, QLM_TRY(agents::load_spec(engine.paths, agent_slug)), model);
}

Result<> check_agent_model(
    Engine const& engine, agents::AgentEntry const& agent, records::ModelRef const& model)
{
    auto key = model.provider + "/" + model.model;
    if (!agents::allows_model(agent.spec, key))
        return failf(
            ErrorKind::Permission, "agent '{}' is not allowed to use model {}", agent.spec.name, key);
    if (agent.spec.locality != config::Locality::local)
        return {};
    auto provider = providers::find(*registry(engine), model.provider);
    // A provider the registry does not know is refused too, as nothing shows it to be local.
    if (provider && provider->locality() == config::Locality::local)
        return {};
    return failf(
        ErrorKind::Permission, "agent '{}' is marked local-only; {} runs in the cloud", agent.spec.name, key);
}

} // namespace qlm::engine
