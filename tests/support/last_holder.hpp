#pragma once

#include "tests/support/wait_until.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace qlm::test_support {

// A fixture's engine, declared after the folder it works in. Its end waits until no other holder is
// left (a turn's thread, a job's follower, a task of the account loop), so members destroyed
// later, the folder among them, go only after that work. A fixture that must stop such work before
// it puts process-wide services back calls wait_sole_holder itself, first.
template <typename T>
class LastHolder : public std::shared_ptr<T> {
public:
    LastHolder() = default;
    LastHolder(LastHolder const&) = delete;
    LastHolder& operator=(LastHolder const&) = delete;
    LastHolder& operator=(std::shared_ptr<T> shared)
    {
        std::shared_ptr<T>::operator=(std::move(shared));
        return *this;
    }
    ~LastHolder() { EXPECT_TRUE(wait_sole_holder(*this)) << "work of the test still holds it"; }
};

} // namespace qlm::test_support
