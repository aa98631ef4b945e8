// The fake account service as a program of its own, for suites that run outside this process (the
// browser suites): it prints its base address on one line and serves until its input closes.
#include "tests/fakes/fake_account_service.hpp"

#include <cstdio>
#include <iostream>
#include <string>

int main()
{
    qlm::fakes::FakeAccountService service;
    std::cout << service.base_url() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) { }
    return 0;
}
