/*
 * Builds a fresh list of two starter configurations for locally run programs, both with autostart
 * off and a health address on the loopback interface.
 */
#include "core/runners/runners.hpp"

namespace qlm::runners {

std::vector<config::RunnerConfig> presets()
{
    // ComfyUI's port stands in both `args` and `health_url` and must stay the same in the two;
    // main.py is relative, so it is found through `cwd`. Ollama gets no port argument, so its
    // `health_url` relies on the program's default.
    return {
        {
            .id = "comfyui",
            .name = "ComfyUI you installed yourself (images, video, music)",
            .command = "~/ComfyUI/venv/bin/python",
            .args = {"main.py", "--listen", "127.0.0.1", "--port", "8188"},
            .cwd = "~/ComfyUI",
            .env = {},
            .autostart = false,
            .health_url = "http://127.0.0.1:8188/system_stats",
            .description = "Then set the ComfyUI address under Images, video, music → Advanced.",
        },
        {
            .id = "ollama",
            .name = "Ollama (only if it is not already a system service)",
            .command = "ollama",
            .args = {"serve"},
            .cwd = std::nullopt,
            .env = {},
            .autostart = false,
            .health_url = "http://127.0.0.1:11434/api/tags",
            .description = "Its models then appear under Your models.",
        },
    };
}

} // namespace qlm::runners
