// Runs f, which must throw E, and hands the exception to check.
#pragma once

#include <gtest/gtest.h>

namespace kstvsync::testing {

template <typename E, typename F, typename Check>
void expect_throw(F&& f, Check&& check) {
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const E& e) {
        check(e);
    }
}

}  // namespace kstvsync::testing
