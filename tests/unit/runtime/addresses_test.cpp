/*
 * Checks how an address is split into its host, which hosts count as this machine, and which
 * address each remote service ends up with. An override from the environment is taken when it is
 * https, or plain http on a loopback host; otherwise the built-in address stays. The environment
 * is changed through scoped objects, so a value set for one table row does not reach the next.
 */
#include "core/runtime/runtime.hpp"

#include "tests/support/scratch.hpp"

#include <gtest/gtest.h>

namespace qlm::runtime {
namespace {

using test_support::ScopedEnv;

TEST(RuntimeAddresses, HostPartOfAnAddress)
{
    struct Case {
        char const* address;
        char const* host;
    } const cases[] = {
        {"https://github.com/ggml-org/llama.cpp/releases", "github.com"},
        {"http://127.0.0.1:8080/files/a.bin", "127.0.0.1:8080"},
        {"https://example.org", "example.org"},
        {"file.bin", "file.bin"},
        {"a/b", "a/b"},
        {"x:///path", ""},
        {"", ""},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.address);
        EXPECT_EQ(url_host(test.address), test.host);
    }
}

TEST(RuntimeAddresses, LoopbackHosts)
{
    for (auto const* host :
        {"127.0.0.1", "127.0.0.1:80", "127.1.2.3:9", "localhost", "localhost:7788", "[::1]", "[::1]:80",
             "eastus.localhost:8080", "api.groq.com.localhost"}) {
        SCOPED_TRACE(host);
        EXPECT_TRUE(is_loopback_host(host));
    }
    for (auto const* host : {"128.0.0.1", "127.0.0.256", "127.0.0", "127.0.0.1.example.org", "127.0.0.",
             "::1", "10.0.0.1", "localhost.example.org", "evil@", "",
             ".localhost", "xlocalhost", "eastus.localhost.example.org"}) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(is_loopback_host(host));
    }
}

TEST(RuntimeAddresses, BuiltInAddressesAreReplacedOnlyBySafeOnes)
{
    // A null value stands for a variable that is not set; an empty one counts the same. An
    // accepted value loses its trailing slash, so that paths can be appended with one of their
    // own.
    struct Case {
        char const* value;
        char const* address;
    } const cases[] = {
        {nullptr, "https://nodejs.org/dist"},
        {"", "https://nodejs.org/dist"},
        {"https://mirror.example.org/node/", "https://mirror.example.org/node"},
        {"http://127.0.0.1:4000/node", "http://127.0.0.1:4000/node"},
        {"http://localhost:4000", "http://localhost:4000"},
        {"http://[::1]:4000/", "http://[::1]:4000"},
        {"http://{region}.localhost:4000", "http://{region}.localhost:4000"},
        {"http://mirror.example.org/node", "https://nodejs.org/dist"},
        {"http://127.0.0.1.example.org/node", "https://nodejs.org/dist"},
        {"ftp://127.0.0.1/node", "https://nodejs.org/dist"},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.value ? test.value : "(unset)");
        ScopedEnv env("QLM_BASE_NODE", test.value);
        EXPECT_EQ(base_address(Base::Node), test.address);
    }
}

TEST(RuntimeAddresses, EachServiceHasItsOwnVariable)
{
    struct Case {
        Base base;
        char const* variable;
        char const* built_in;
    } const cases[] = {
        {Base::Llama, "QLM_BASE_LLAMA", "https://github.com"},
        {Base::Pypi, "QLM_BASE_PYPI", "https://pypi.org/pypi"},
        {Base::Torch, "QLM_BASE_TORCH", "https://download.pytorch.org/whl/cpu"},
        {Base::Node, "QLM_BASE_NODE", "https://nodejs.org/dist"},
        {Base::Hub, "QLM_BASE_HUB", "https://huggingface.co"},
        {Base::OpenAi, "QLM_BASE_OPENAI", "https://api.openai.com"},
        {Base::Fal, "QLM_BASE_FAL", "https://queue.fal.run"},
        {Base::GoogleStt, "QLM_BASE_GOOGLE_STT", "https://speech.googleapis.com"},
        {Base::GoogleTts, "QLM_BASE_GOOGLE_TTS", "https://texttospeech.googleapis.com"},
        {Base::AzureStt, "QLM_BASE_AZURE_STT", "https://{region}.stt.speech.microsoft.com"},
        {Base::AzureTts, "QLM_BASE_AZURE_TTS", "https://{region}.tts.speech.microsoft.com"},
        {Base::Deepgram, "QLM_BASE_DEEPGRAM", "https://api.deepgram.com"},
        {Base::Cartesia, "QLM_BASE_CARTESIA", "https://api.cartesia.ai"},
        {Base::ElevenLabs, "QLM_BASE_ELEVENLABS", "https://api.elevenlabs.io"},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.variable);
        {
            // A value from the surrounding environment would hide the built-in address, so the
            // variable is removed for this check. The block ends before the override below is set.
            ScopedEnv unset(test.variable, nullptr);
            EXPECT_EQ(base_address(test.base), test.built_in);
        }
        ScopedEnv env(test.variable, "http://127.0.0.1:1/fake");
        // Compares two truths: the fake address must come back for the base whose variable is set
        // and for no other. Two bases reading the same variable would fail here, even if each
        // passed alone.
        for (auto const& other : cases)
            EXPECT_EQ(base_address(other.base) == "http://127.0.0.1:1/fake", other.base == test.base);
    }
}

} // namespace
} // namespace qlm::runtime
