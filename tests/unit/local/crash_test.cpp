#include "core/json/json.hpp"
#include "core/local/models.hpp"

#include "tests/unit/local/models_folder.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

namespace qlm::local {
namespace {

namespace stdfs = std::filesystem;
using test_support::get;

// Runs `body` in a child process whose files may not grow past `limit` bytes, with SIGXFSZ at its
// default action: the kernel kills the child at the first write that would cross the limit, so the
// child dies in the middle of its copy or record, not at a moment of its own choosing. Answers the
// signal that ended the child, 0 when it ended by itself.
int killed_while_writing(rlim_t limit, std::function<void()> const& body)
{
    pid_t const child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_DFL);
        rlimit bound {};
        ::getrlimit(RLIMIT_FSIZE, &bound);
        bound.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &bound);
        body();
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

class KilledWrites : public testing::ModelsFolder { };

TEST_F(KilledWrites, AnImportCutOffLeavesNoModelUnderItsName)
{
    auto const source = root() / "picked" / "big.gguf";
    stdfs::create_directories(source.parent_path());
    test_support::GgufModel head;
    head.size_bytes = 16 << 20;
    test_support::write_gguf_model(source, head);
    models_dir(*state);

    for (rlim_t limit : {rlim_t(0), rlim_t(100), rlim_t(1 << 20), rlim_t((16 << 20) - 1)}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        // The child is killed part-way through; its outcome is never looked at.
        int const signal = killed_while_writing(limit, [&] { (void)import_model(*state, source.string()); });
        EXPECT_EQ(signal, SIGXFSZ) << "the child was to die in the middle of its copy";
        EXPECT_FALSE(stdfs::exists(models() / "big.gguf"));
        EXPECT_TRUE(installed_files(*state).empty());
        EXPECT_FALSE(stdfs::exists(meta_path(*state, "big.gguf")));
    }
    // The next import does the whole copy.
    EXPECT_EQ(QLM_MUST(import_model(*state, source.string())), "big.gguf");
    EXPECT_EQ(stdfs::file_size(models() / "big.gguf"), 16u << 20);
    EXPECT_FALSE(stdfs::exists(models() / "big.gguf.copying"));
    ASSERT_EQ(installed_files(*state).size(), 1u);
}

TEST_F(KilledWrites, AMetaWriteCutOffLeavesTheRecordBeforeIt)
{
    model("m.gguf");
    records::Origin before;
    before.source = "hub";
    before.hf_repo = "ada/m-GGUF";
    QLM_MUST(save_model_meta(*state, "m.gguf", before, "Before"));
    auto const whole = get(meta_path(*state, "m.gguf"));

    records::Origin after;
    after.source = "import";
    std::string const long_name(64 * 1024, 'n');
    for (rlim_t limit :
        {rlim_t(0), rlim_t(whole.size() / 2), rlim_t(whole.size() + 100), rlim_t(60 * 1024)}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        // The child is killed part-way through; its outcome is never looked at.
        int const signal
            = killed_while_writing(limit, [&] { (void)save_model_meta(*state, "m.gguf", after, long_name); });
        EXPECT_EQ(signal, SIGXFSZ) << "the child was to die in the middle of the record";
        auto const meta = QLM_MUST(records::model_meta_from_json(get(meta_path(*state, "m.gguf"))));
        EXPECT_EQ(meta.origin, before);
        EXPECT_EQ(meta.display_name, "Before");
    }
}

TEST_F(KilledWrites, AFirstRecordCutOffIsNoneOrWhole)
{
    test_support::GgufModel head;
    head.chat_template = std::string(32 * 1024, 'x');
    model("m.gguf", head);
    models_dir(*state);
    for (rlim_t limit : {rlim_t(0), rlim_t(4096), rlim_t(20 * 1024)}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        // The child is killed part-way through; its outcome is never looked at.
        EXPECT_EQ(killed_while_writing(limit, [&] { (void)model_info(*state, "m.gguf"); }), SIGXFSZ);
        EXPECT_FALSE(stdfs::exists(meta_path(*state, "m.gguf")));
    }
    EXPECT_TRUE(model_info(*state, "m.gguf").header);
    EXPECT_TRUE(records::model_meta_from_json(get(meta_path(*state, "m.gguf"))));
}

} // namespace
} // namespace qlm::local
