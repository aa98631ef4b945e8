/*
 * Holds the fixed tables of built-in models, hearing models and voices, and merges the person's
 * own models into the catalogue. The built-in list is made once and shared; model_catalog copies
 * it and appends each custom entry, turned into a MediaModel by added_model, unless its repository
 * is already there. What an entry says here steers other code: catalog_entries and model_fit read
 * its sizes, flags, repository name and even its blurb.
 */
#include "core/media/media.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace qlm::media {

namespace {

std::vector<std::string> set_a()
{
    return {"model_index.json", "scheduler/*", "tokenizer/*", "tokenizer_2/*", "text_encoder/*",
        "text_encoder_2/*", "transformer/*", "vae/*"};
}

// For the two MusicGen entries, whose files are named directly and not by part folders as in
// set_a.
std::vector<std::string> set_m()
{
    return {"*.json", "model.safetensors", "spiece.model"};
}

// The general diffusers layout, for models the person added from the model hub.
std::vector<std::string> set_g()
{
    // The pipeline of an added model is not known beforehand, so this names more parts than set_a:
    // a third tokenizer and text encoder, a second transformer, a unet and an image encoder, and
    // both kinds of index file.
    return {"model_index.json", "modular_model_index.json", "scheduler/*", "processor/*",
        "feature_extractor/*", "tokenizer/*", "tokenizer_2/*", "tokenizer_3/*", "text_encoder/*",
        "text_encoder_2/*", "text_encoder_3/*", "transformer/*", "transformer_2/*", "unet/*", "vae/*",
        "image_encoder/*"};
}

// Builds the whole list anew on each call; builtin_catalog calls it once and keeps the result. The
// order here is the order in which catalog_entries lists the models. Repository names must stay
// distinct, since model_catalog tells models apart by them.
std::vector<MediaModel> make_builtin()
{
    // In an entry, size_gb can be well above total_gb: Z-Image shows 32.8 GB but needs 20.5 GB
    // while it runs. model_fit uses only total_gb and part_gb, so on a 16 GB card that model
    // misses "gpu" (1.5 + 20.5 = 22) but reaches "offload" (1.5 + 12.3 = 13.8) with 24.5 GB of
    // RAM. The blurb of a model with terms to accept must contain "accept its terms", or
    // catalog_entries does not mark it as gated. The legacy entries stay so that a setting that
    // still names one finds it.
    return {
        MediaModel {
            .id = "z-image-turbo",
            .kind = "image",
            .label = "Z-Image Turbo",
            .blurb = "It makes photographic pictures with clean text in 8 steps and is the sharpest here. It is a big download.",
            .repo = "Tongyi-MAI/Z-Image-Turbo",
            .license = "Apache-2.0",
            .allow = set_a(),
            .size_gb = 32.8F,
            .total_gb = 20.5F,
            .part_gb = 12.3F,
            .cpu_ok = false,
            .commercial = true,
            .fp16_variant = false,
            .legacy = false,
        },
        MediaModel {
            .id = "flux2-klein-4b",
            .kind = "image",
            .label = "FLUX.2 klein 4B",
            .blurb = "It makes strong all-round pictures in 4 steps and can edit a picture you give it.",
            .repo = "black-forest-labs/FLUX.2-klein-4B",
            .license = "Apache-2.0",
            .allow = set_a(),
            .size_gb = 16.0F,
            .total_gb = 16.0F,
            .part_gb = 8.1F,
            .cpu_ok = false,
            .commercial = true,
            .fp16_variant = false,
            .legacy = false,
        },
        MediaModel {
            .id = "flux3-klein",
            .kind = "image",
            .label = "FLUX.3 klein",
            .blurb = "The newest FLUX, from October 2026, makes pictures from words and edits up to four pictures you give it. Its maker asks you to accept its terms on Hugging Face first.",
            .repo = "black-forest-labs/flux-3-image-klein",
            .license = "FLUX Kommunity licence",
            .allow = {"modular_model_index.json", "config.json", "manifest.json", "text_encoder/*", "transformer/*", "vae/*"},
            .size_gb = 20.3F,
            .total_gb = 20.3F,
            .part_gb = 11.1F,
            .cpu_ok = false,
            .commercial = false,
            .fp16_variant = false,
            .legacy = false,
        },
        MediaModel {
            .id = "qwen-image-21-turbo",
            .kind = "image",
            .label = "Qwen-Image 2.1 Turbo",
            .blurb = "Qwen's picture model works in 8 steps, is strong at text inside pictures, and edits pictures you give it.",
            .repo = "Qwen/Qwen-Image-2.1-Turbo",
            .license = "Qwen Research licence",
            .allow = {"model_index.json", "scheduler/*", "processor/*", "tokenizer/*", "text_encoder/*", "transformer/*", "vae/*"},
            .size_gb = 32.5F,
            .total_gb = 32.4F,
            .part_gb = 17.5F,
            .cpu_ok = false,
            .commercial = false,
            .fp16_variant = false,
            .legacy = false,
        },
        MediaModel {
            .id = "flux2-klein-9b",
            .kind = "image",
            .label = "FLUX.2 klein 9B",
            .blurb = "The bigger FLUX.2 klein gives finer detail and better edits than the 4B. Its maker asks you to accept its terms on Hugging Face first.",
            .repo = "black-forest-labs/FLUX.2-klein-9B",
            .license = "FLUX non-commercial licence",
            .allow = set_a(),
            .size_gb = 34.7F,
            .total_gb = 34.5F,
            .part_gb = 18.2F,
            .cpu_ok = false,
            .commercial = false,
            .fp16_variant = false,
            .legacy = false,
        },
        MediaModel {
            .id = "sdxl",
            .kind = "image",
            .label = "Stable Diffusion XL",
            .blurb = "The dependable 1024 × 1024 model has the most add-ons and is quick on an 8 GB card.",
            .repo = "stabilityai/stable-diffusion-xl-base-1.0",
            .license = "CreativeML OpenRAIL++-M",
            .allow = {"model_index.json", "scheduler/*", "tokenizer/*", "tokenizer_2/*", "text_encoder/config.json", "text_encoder_2/config.json", "unet/config.json", "vae/config.json", "text_encoder/model.fp16.safetensors", "text_encoder_2/model.fp16.safetensors", "unet/diffusion_pytorch_model.fp16.safetensors", "vae/diffusion_pytorch_model.fp16.safetensors"},
            .size_gb = 6.9F,
            .total_gb = 6.9F,
            .part_gb = 5.1F,
            .cpu_ok = false,
            .commercial = true,
            .fp16_variant = true,
            .legacy = false,
        },
        MediaModel {
            .id = "sd15",
            .kind = "image",
            .label = "Stable Diffusion 1.5",
            .blurb = "It is small and old, and it is the one that works without a graphics card (512 × 512, slowly).",
            .repo = "stable-diffusion-v1-5/stable-diffusion-v1-5",
            .license = "CreativeML OpenRAIL-M",
            .allow = {"model_index.json", "scheduler/*", "tokenizer/*", "feature_extractor/*", "text_encoder/config.json", "unet/config.json", "vae/config.json", "safety_checker/config.json", "text_encoder/model.fp16.safetensors", "unet/diffusion_pytorch_model.fp16.safetensors", "vae/diffusion_pytorch_model.fp16.safetensors", "safety_checker/model.fp16.safetensors"},
            .size_gb = 2.7F,
            .total_gb = 2.7F,
            .part_gb = 1.7F,
            .cpu_ok = true,
            .commercial = true,
            .fp16_variant = true,
            .legacy = false,
        },
        MediaModel {
            .id = "wan22-5b",
            .kind = "video",
            .label = "Wan 2.2 (5B)",
            .blurb = "It makes 720p clips from words or a picture. It is very slow below a 24 GB card.",
            .repo = "Wan-AI/Wan2.2-TI2V-5B-Diffusers",
            .license = "Apache-2.0",
            .allow = set_a(),
            .size_gb = 34.2F,
            .total_gb = 23.0F,
            .part_gb = 11.4F,
            .cpu_ok = false,
            .commercial = true,
            .fp16_variant = false,
            .legacy = false,
        },
        MediaModel {
            .id = "wan-1.3b",
            .kind = "video",
            .label = "Wan 2.1 (1.3B)",
            .blurb = "It makes short 480p clips and is the lightest video model. Each clip takes minutes.",
            .repo = "Wan-AI/Wan2.1-T2V-1.3B-Diffusers",
            .license = "Apache-2.0",
            .allow = set_a(),
            .size_gb = 28.9F,
            .total_gb = 14.7F,
            .part_gb = 11.4F,
            .cpu_ok = false,
            .commercial = true,
            .fp16_variant = false,
            .legacy = false,
        },
        MediaModel {
            .id = "ace-step-15",
            .kind = "music",
            .label = "ACE-Step 1.5",
            .blurb = "It makes whole songs with singing from a description and your lyrics, up to 10 minutes long.",
            .repo = "ACE-Step/acestep-v15-xl-turbo-diffusers",
            .license = "MIT",
            .allow = {"model_index.json", "scheduler/*", "tokenizer/*", "text_encoder/*", "transformer/*", "vae/*", "condition_encoder/*"},
            .size_gb = 11.1F,
            .total_gb = 11.1F,
            .part_gb = 8.4F,
            .cpu_ok = false,
            .commercial = true,
            .fp16_variant = false,
            .legacy = false,
        },
        MediaModel {
            .id = "musicgen-small",
            .kind = "music",
            .label = "MusicGen small",
            .blurb = "It makes instrumental clips from a description and runs on the processor. Its licence is non-commercial.",
            .repo = "facebook/musicgen-small",
            .license = "CC-BY-NC 4.0",
            .allow = set_m(),
            .size_gb = 2.4F,
            .total_gb = 2.4F,
            .part_gb = 2.4F,
            .cpu_ok = true,
            .commercial = false,
            .fp16_variant = false,
            .legacy = false,
        },
        MediaModel {
            .id = "flux-schnell",
            .kind = "image",
            .label = "FLUX.1 schnell",
            .blurb = "Older FLUX; FLUX.2 klein replaces it.",
            .repo = "black-forest-labs/FLUX.1-schnell",
            .license = "Apache-2.0",
            .allow = set_a(),
            .size_gb = 33.7F,
            .total_gb = 33.7F,
            .part_gb = 23.8F,
            .cpu_ok = false,
            .commercial = true,
            .fp16_variant = false,
            .legacy = true,
        },
        MediaModel {
            .id = "ltx-video",
            .kind = "video",
            .label = "LTX-Video",
            .blurb = "No longer offered.",
            .repo = "Lightricks/LTX-Video",
            .license = "LTX-Video Open Weights",
            .allow = {"none"},
            .size_gb = 0.0F,
            .total_gb = 99.0F,
            .part_gb = 99.0F,
            .cpu_ok = false,
            .commercial = true,
            .fp16_variant = false,
            .legacy = true,
        },
        MediaModel {
            .id = "musicgen-medium",
            .kind = "music",
            .label = "MusicGen medium",
            .blurb = "Older; ACE-Step replaces it.",
            .repo = "facebook/musicgen-medium",
            .license = "CC-BY-NC 4.0",
            .allow = set_m(),
            .size_gb = 6.1F,
            .total_gb = 6.1F,
            .part_gb = 6.1F,
            .cpu_ok = false,
            .commercial = false,
            .fp16_variant = false,
            .legacy = true,
        },
    };
}

// Ordered by size, which whisper_sizes promises its callers; a new entry has to go in at its
// place. The array length follows from the entries.
constexpr std::array WHISPER_SIZES = {
    WhisperSize {"tiny", "Tiny — fastest, rough", 0.08F},
    WhisperSize {"base", "Base — quick", 0.15F},
    WhisperSize {"small", "Small — good everyday choice", 0.5F},
    WhisperSize {"medium", "Medium — accurate, slower", 1.5F},
    WhisperSize {"large-v3", "Large — best, needs a graphics card", 3.1F},
};

// The two letters before the underscore agree with the label: "a" or "b" for American or British,
// "f" or "m" for female or male. The order is the one in which kokoro_voices offers them.
constexpr std::array VOICES = {
    Voice {"af_heart", "Heart (American, female)"},
    Voice {"af_bella", "Bella (American, female)"},
    Voice {"af_nicole", "Nicole (American, female)"},
    Voice {"af_sarah", "Sarah (American, female)"},
    Voice {"af_sky", "Sky (American, female)"},
    Voice {"af_nova", "Nova (American, female)"},
    Voice {"af_jessica", "Jessica (American, female)"},
    Voice {"af_river", "River (American, female)"},
    Voice {"af_aoede", "Aoede (American, female)"},
    Voice {"af_kore", "Kore (American, female)"},
    Voice {"af_alloy", "Alloy (American, female)"},
    Voice {"am_adam", "Adam (American, male)"},
    Voice {"am_michael", "Michael (American, male)"},
    Voice {"am_eric", "Eric (American, male)"},
    Voice {"am_liam", "Liam (American, male)"},
    Voice {"am_onyx", "Onyx (American, male)"},
    Voice {"am_echo", "Echo (American, male)"},
    Voice {"am_fenrir", "Fenrir (American, male)"},
    Voice {"am_puck", "Puck (American, male)"},
    Voice {"bf_emma", "Emma (British, female)"},
    Voice {"bf_isabella", "Isabella (British, female)"},
    Voice {"bf_alice", "Alice (British, female)"},
    Voice {"bf_lily", "Lily (British, female)"},
    Voice {"bm_george", "George (British, male)"},
    Voice {"bm_lewis", "Lewis (British, male)"},
    Voice {"bm_daniel", "Daniel (British, male)"},
    Voice {"bm_fable", "Fable (British, male)"},
};

// Narrows the free text of a setting to the three known kinds; empty or unknown text becomes
// "image". The result may be a view of the argument, so it must be copied before that text goes
// away, as added_model does.
std::string_view added_kind(std::string_view kind)
{
    if (kind == "video" || kind == "music")
        return kind;
    return "image";
}

// Turns one custom setting into a catalogue model. Fields not set here keep the defaults of
// MediaModel: cpu_ok is false, so model_fit never answers "ram" for it; commercial is false; and
// legacy is false, so it is listed whether or not a setting names it.
MediaModel added_model(config::CustomMedia const& custom)
{
    MediaModel model;
    // The prefix goes on local models as well, so "local/sdxl" gets the id "hf:local/sdxl" while
    // its repo stays "local/sdxl".
    model.id = "hf:" + custom.repo;
    model.kind = std::string(added_kind(custom.kind));
    model.label = custom.label;
    if (is_local_model(custom.repo)) {
        model.blurb = "Added from a file or folder on this computer. It stays where it is; the app never copies or deletes it.";
    } else {
        // The added sentence does more than inform: catalog_entries finds "accept its terms" in it
        // and so marks the model as gated.
        model.blurb = fmt::format("Added from the Hugging Face library ({}).{}", custom.repo,
            custom.gated ? " Its maker asks you to accept its terms on Hugging Face first." : "");
    }
    model.repo = custom.repo;
    model.license = custom.license.empty() ? "see its page" : custom.license;
    model.allow = set_g();
    model.size_gb = custom.size_gb;
    // The settings hold no separate figure for memory in use, so the full size stands for it.
    model.total_gb = custom.size_gb;
    // Without a known part size the whole model counts as one piece. model_fit then has the same
    // limit for "gpu" and "offload", so "offload" cannot come out: a 6 GB picture model is "gpu"
    // from 7.5 GB of graphics memory, and below that at best "split".
    model.part_gb = custom.part_gb > 0 ? custom.part_gb : custom.size_gb;
    return model;
}

} // namespace

std::vector<MediaModel> const& builtin_catalog()
{
    // Made on the first call, which the language guards against threads arriving together. The
    // returned reference stays valid until the program ends, and the list is const, so it can be
    // read without a lock.
    static std::vector<MediaModel> const catalogue = make_builtin();
    return catalogue;
}

std::vector<MediaModel> model_catalog(config::MediaConfig const& media)
{
    // A copy, so that appending leaves the shared built-in list as it is.
    std::vector<MediaModel> catalogue = builtin_catalog();
    for (auto const& custom : media.custom) {
        // The search also covers custom models appended in earlier rounds. A repository entered
        // twice in the settings is therefore listed once, with the first entry's label and sizes,
        // and a built-in model wins over a custom one of the same repository.
        bool const listed = std::ranges::any_of(catalogue, [&](MediaModel const& model) { return model.repo == custom.repo; });
        if (!listed)
            catalogue.push_back(added_model(custom));
    }
    return catalogue;
}

// Matches the names that add_local_model gives. Pass the repository and not the catalogue id:
// "hf:local/sdxl" does not start with "local/".
bool is_local_model(std::string_view repo)
{
    return repo.starts_with("local/");
}

bool pattern_matches(std::string_view pattern, std::string_view path)
{
    if (pattern.size() >= 2 && pattern.ends_with("/*"))
        return path.starts_with(pattern.substr(0, pattern.size() - 1));
    // A star anywhere else is an ordinary character here, and letter case counts.
    return pattern == path;
}

// The span points at a constant array that lives as long as the program, so callers may keep it;
// the same holds for kokoro_voices.
std::span<WhisperSize const> whisper_sizes()
{
    return WHISPER_SIZES;
}

std::span<Voice const> kokoro_voices()
{
    return VOICES;
}

} // namespace qlm::media
