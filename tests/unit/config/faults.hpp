#pragma once

#include <cstddef>
#include <string>

// Failures injected below the code under test, at the system calls it makes, so that the real
// file writers are what is tested.
namespace qlm::test_faults {

// While it lives, every rename() whose target's file name is `target_name` fails with EIO; the
// other renames go through. Gives how many it refused.
class FailingRename {
public:
    explicit FailingRename(std::string target_name);
    FailingRename(FailingRename const&) = delete;
    FailingRename& operator=(FailingRename const&) = delete;
    ~FailingRename();

    int refused() const;
};

// While it lives, no file of this process grows beyond `limit` bytes: a write that would pass it
// is cut short, and the next one fails with EFBIG.
class ShortWrites {
public:
    explicit ShortWrites(std::size_t limit);
    ShortWrites(ShortWrites const&) = delete;
    ShortWrites& operator=(ShortWrites const&) = delete;
    ~ShortWrites();

private:
    unsigned long m_old_soft = 0;
    void (*m_old_handler)(int) = nullptr;
};

} // namespace qlm::test_faults
