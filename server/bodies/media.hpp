#pragma once

#include "core/codec/record_table.hpp"
#include "core/config/media_settings.hpp"
#include "core/config/speech_settings.hpp"
#include "server/bodies/decoder.hpp"
#include "server/bodies/secret_text.hpp"

#include <optional>
#include <string>
#include <vector>

// The bodies of the runtime, media and speech routes. The decoders take any text; the routes
// refuse the kinds and names they do not know.
namespace qlm::bodies {

// POST /api/runtime/install: "llama", "node", "uv" or "engine".
struct RuntimeInstall {
    std::string component;
    // For the engine: the parts wanted ("training", "media", "hearing", "speaking").
    std::vector<std::string> parts;
    // For the engine: bring an installed one up to date.
    bool upgrade = false;

    friend bool operator==(RuntimeInstall const&, RuntimeInstall const&) = default;
};
QLM_RECORD(RuntimeInstall, field(&Self::component, "component", required),
    field(&Self::parts, "parts", defaulted), field(&Self::upgrade, "upgrade", defaulted));

// POST /api/media/custom: a model of the model library, maker/model.
struct CustomAdd {
    std::string repo;
    std::string kind;

    friend bool operator==(CustomAdd const&, CustomAdd const&) = default;
};
QLM_RECORD(CustomAdd, field(&Self::repo, "repo", required), field(&Self::kind, "kind", required));

// POST /api/media/remove: deletes the model's downloaded files.
struct MediaRemove {
    std::string repo;

    friend bool operator==(MediaRemove const&, MediaRemove const&) = default;
};
QLM_RECORD(MediaRemove, field(&Self::repo, "repo", required));

// POST /api/media/cloud and /api/media/cloud/test.
struct CloudBody {
    std::string kind;
    // "openai", "fal" or "compatible".
    std::string service;
    std::string url;
    std::string model;
    // Stored as media_cloud_<kind>_key; blank keeps the stored one.
    SecretText key;
    bool choose = false;

    friend bool operator==(CloudBody const&, CloudBody const&) = default;
};
QLM_RECORD(CloudBody, field(&Self::kind, "kind", required), field(&Self::service, "service", defaulted),
    field(&Self::url, "url", defaulted), field(&Self::model, "model", defaulted),
    field(&Self::key, "key", defaulted), field(&Self::choose, "choose", defaulted));

// DELETE /api/media/cloud.
struct CloudKind {
    std::string kind;

    friend bool operator==(CloudKind const&, CloudKind const&) = default;
};
QLM_RECORD(CloudKind, field(&Self::kind, "kind", required));

// POST /api/media/local/inspect: a model folder or a checkpoint file.
struct LocalInspect {
    std::string path;

    friend bool operator==(LocalInspect const&, LocalInspect const&) = default;
};
QLM_RECORD(LocalInspect, field(&Self::path, "path", required));

// POST /api/media/local: lists a model on this computer; its files stay where they are.
struct LocalAdd {
    std::string path;
    std::string kind;
    std::string label;

    friend bool operator==(LocalAdd const&, LocalAdd const&) = default;
};
QLM_RECORD(LocalAdd, field(&Self::path, "path", required), field(&Self::kind, "kind", defaulted),
    field(&Self::label, "label", defaulted));

// DELETE /api/media/custom: the entry leaves the list, its files stay.
struct CustomDel {
    std::string repo;

    friend bool operator==(CustomDel const&, CustomDel const&) = default;
};
QLM_RECORD(CustomDel, field(&Self::repo, "repo", required));

// POST /api/media/engine/download.
struct EngineDl {
    std::string kind;
    std::string model;

    friend bool operator==(EngineDl const&, EngineDl const&) = default;
};
QLM_RECORD(EngineDl, field(&Self::kind, "kind", required), field(&Self::model, "model", required));

// POST /api/media/config: the whole media settings, and the images service's key to store.
struct MediaBody {
    config::MediaConfig config;
    std::optional<SecretText> images_key;

    friend bool operator==(MediaBody const&, MediaBody const&) = default;
};
QLM_RECORD(
    MediaBody, field(&Self::config, "config", required), field(&Self::images_key, "images_key", optional));

// POST /api/speech/config: the whole speech settings, and the keys of its two services.
struct SpeechBody {
    config::SpeechConfig config;
    std::optional<SecretText> stt_key;
    std::optional<SecretText> tts_key;

    friend bool operator==(SpeechBody const&, SpeechBody const&) = default;
};
QLM_RECORD(SpeechBody, field(&Self::config, "config", required), field(&Self::stt_key, "stt_key", optional),
    field(&Self::tts_key, "tts_key", optional));

// POST /api/speech/speak.
struct SpeakBody {
    std::string text;
    // Whose voice speaks.
    std::optional<std::string> agent;
    // A voice instead of the agent's; the interface leaves the key out when there is none.
    std::optional<std::string> voice;

    friend bool operator==(SpeakBody const&, SpeakBody const&) = default;
};
QLM_RECORD(SpeakBody, field(&Self::text, "text", required), field(&Self::agent, "agent", optional),
    field(&Self::voice, "voice", defaulted));

} // namespace qlm::bodies

QLM_BODY_DECODER(qlm::bodies::RuntimeInstall);
QLM_BODY_DECODER(qlm::bodies::CustomAdd);
QLM_BODY_DECODER(qlm::bodies::MediaRemove);
QLM_BODY_DECODER(qlm::bodies::CloudBody);
QLM_BODY_DECODER(qlm::bodies::CloudKind);
QLM_BODY_DECODER(qlm::bodies::LocalInspect);
QLM_BODY_DECODER(qlm::bodies::LocalAdd);
QLM_BODY_DECODER(qlm::bodies::CustomDel);
QLM_BODY_DECODER(qlm::bodies::EngineDl);
QLM_BODY_DECODER(qlm::bodies::MediaBody);
QLM_BODY_DECODER(qlm::bodies::SpeechBody);
QLM_BODY_DECODER(qlm::bodies::SpeakBody);
