#pragma once

#include <functional>
#include <string>

// The moments at which a test ends a process of its own with SIGKILL, counted in the calls that
// change the file system (names made, moved or removed, files and folders synced), so that a test
// can stop a child before each of them in turn and see what a kill there leaves.
namespace qlm::account::test {

// Once, before the first rename of this process whose target's path holds `fragment`, runs
// `meanwhile` (whose own changes go through as they are), as another thread of the program would
// write at that moment.
void before_rename_into(std::string fragment, std::function<void()> meanwhile);

// From now on, the `count`th such call of this process (1 is the next) ends it with SIGKILL before
// it runs; 0 turns that off.
void kill_at_change(long count);

// While it lives, a sync of a file or folder only counts as a change: what a kill leaves is what
// was written into the system's cache, synced or not, so a test of kills needs none of the waits
// for the disk. Without `swaps`, swapping two entries in one step fails as on a file system that
// cannot.
class DiskForKills {
public:
    explicit DiskForKills(bool swaps);
    DiskForKills(DiskForKills const&) = delete;
    DiskForKills& operator=(DiskForKills const&) = delete;
    ~DiskForKills();
};

} // namespace qlm::account::test
