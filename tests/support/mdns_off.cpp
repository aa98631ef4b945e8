// Linked into every test and benchmark program: no node they run, in the process or as a child,
// announces itself on this computer's network. The mDNS tests turn it back on for their own nodes,
// inside the namespaces they make.

#include <cstdlib>

namespace {

struct MdnsSwitchedOff {
    MdnsSwitchedOff() { ::setenv("QLM_MDNS", "off", 1); }
};
MdnsSwitchedOff const mdns_switched_off_for_tests;

} // namespace
