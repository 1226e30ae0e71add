/*
 * Pins both outcomes of the check macro: a false condition must end the process with a located
 * message, a true one must let execution carry on.
 */
#include <gtest/gtest.h>

#include "MorvaneCore/Platform/Check.h"

namespace morvane {
namespace {

TEST(CheckDeathTest, AFailedCheckNamesTheConditionAndWhereItStands) {
    const int answer = 41;
    EXPECT_DEATH(MORVANE_CHECK(answer == 42, "the answer is known"),
                 "check failed at .*CheckTests.cpp:[0-9]+: the answer is known \\(answer == 42\\)");
}

TEST(CheckDeathTest, AHeldCheckCostsNothingVisible) {
    MORVANE_CHECK(1 + 1 == 2, "arithmetic holds");
}

} // namespace
} // namespace morvane
