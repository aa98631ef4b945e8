#include "core/threads/spawn.hpp"

#include "core/log/log.hpp"

#include <pthread.h>

#include <exception>
#include <memory>

namespace qlm {

namespace {

// Linux keeps 16 bytes of a thread's name, the terminating zero included.
constexpr std::size_t THREAD_NAME_BYTES = 15;

// The name as the system keeps it: at most 15 bytes, not cutting a UTF-8 character.
std::string thread_name_for_system(std::string_view name)
{
    if (name.size() <= THREAD_NAME_BYTES)
        return std::string(name);
    auto cut = THREAD_NAME_BYTES;
    // Back off over continuation bytes (10xxxxxx) so the cut falls between characters.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(name.substr(0, cut));
}

struct ThreadStart {
    std::string name;
    std::move_only_function<void()> fn;
};

void run_guarded(ThreadStart& start)
{
    try {
        start.fn();
    } catch (std::exception const& error) {
        log::error("zk_core", "thread {} stopped on an uncaught exception: {}", start.name, error.what());
    } catch (...) {
        log::error("zk_core", "thread {} stopped on an uncaught exception", start.name);
    }
}

void* thread_main(void* argument)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    pthread_setname_np(pthread_self(), thread_name_for_system(start->name).c_str());
    run_guarded(*start);
    return nullptr;
}

// Owns a pthread_attr_t for the length of one start.
class ThreadAttributes {
public:
    ThreadAttributes() { m_rc = pthread_attr_init(&m_attr); }
    ~ThreadAttributes()
    {
        if (m_rc == 0)
            pthread_attr_destroy(&m_attr);
    }
    ThreadAttributes(ThreadAttributes const&) = delete;
    ThreadAttributes& operator=(ThreadAttributes const&) = delete;

    int init_result() const { return m_rc; }
    pthread_attr_t* get() { return &m_attr; }

private:
    pthread_attr_t m_attr {};
    int m_rc {0};
};

} // namespace

Result<> spawn_detached(std::string name, std::move_only_function<void()> fn, std::size_t stack_size)
{
    auto const what = fmt::format("starting thread {}", name);
    ThreadAttributes attributes;
    if (attributes.init_result() != 0)
        return fail(Error::from_errno(attributes.init_result(), what));
    if (int rc = pthread_attr_setdetachstate(attributes.get(), PTHREAD_CREATE_DETACHED); rc != 0)
        return fail(Error::from_errno(rc, what));
    if (stack_size != 0) {
        if (int rc = pthread_attr_setstacksize(attributes.get(), stack_size); rc != 0)
            return fail(Error::from_errno(rc, what));
    }

    auto start = std::make_unique<ThreadStart>(std::move(name), std::move(fn));
    pthread_t thread;
    if (int rc = pthread_create(&thread, attributes.get(), thread_main, start.get()); rc != 0)
        return fail(Error::from_errno(rc, what));
    // The thread owns the start record from here on.
    (void)start.release();
    return {};
}

} // namespace qlm
