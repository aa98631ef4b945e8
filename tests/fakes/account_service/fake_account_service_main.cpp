// The fake account service as a program of its own, for suites that run outside this process (the
// browser suites): it prints its base address on one line and serves until its input closes. With
// QLM_HOSTED_WEB set to the web folder it also serves the hosted copy of the interface under /app/.
#include "tests/fakes/fake_account_service.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main()
{
    qlm::fakes::FakeAccountService service;
    // The hosted copy of the interface, for the suites that sign in on the web.
    if (auto const* web = std::getenv("QLM_HOSTED_WEB"); web && *web)
        service.serve_web(web);
    std::cout << service.base_url() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) { }
    return 0;
}
