// Runs each file given, and each file of each folder given, through the fuzz target once, in name
// order: the regression run over a seed corpus. A crash, a sanitizer's report or a failed check
// ends the run; so does a run that found no input. Flags, for libFuzzer's engine, are passed over.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        // The engine's flags (which a target may add for itself) are the engine's.
        if (argv[i][0] == '-')
            continue;
        std::filesystem::path const given(argv[i]);
        if (!std::filesystem::is_directory(given)) {
            inputs.push_back(given);
            continue;
        }
        for (auto const& entry : std::filesystem::directory_iterator(given))
            if (entry.is_regular_file())
                inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "no input to run\n");
        return 1;
    }
    for (auto const& path : inputs) {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "%s cannot be read\n", path.c_str());
            return 1;
        }
        std::vector<char> const read((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // A copy of exactly the input's size, so that the address sanitizer sees a read past its end.
        auto const bytes = std::make_unique<std::uint8_t[]>(read.size());
        std::copy(read.begin(), read.end(), bytes.get());
        // Named before it runs: a crash's report follows the name of its input.
        std::fprintf(stderr, "%s\n", path.c_str());
        LLVMFuzzerTestOneInput(bytes.get(), read.size());
    }
    std::printf("%zu inputs ran\n", inputs.size());
    return 0;
}
