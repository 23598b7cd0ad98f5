// The bound of a chain of relaunches, at exactly its value: the instance relaunched for the
// third time in a row updates nothing more. The count is read once per process, so this
// file holds only this test and its executable is its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "application/RelaunchChain.h"
#include "logging/Log.h"

namespace {

TEST(RelaunchBound, TheThirdRelaunchInARowUpdatesNothingAndSaysWhyOnce) {
    std::vector<std::string> lines;
    logging::setLogHandler([&lines](std::string_view line) { lines.emplace_back(line); });
    ASSERT_EQ(::setenv(kRelaunchCountVariable, "3", 1), 0);

    EXPECT_EQ(relaunchCount(), 3);
    EXPECT_FALSE(shouldUpdateInThisChain(true)) << "a needed update is still made at the bound";
    EXPECT_FALSE(shouldUpdateInThisChain(true));
    EXPECT_FALSE(shouldUpdateInThisChain(false));
    logging::setLogHandler([](std::string_view) {});

    ASSERT_EQ(lines.size(), 1u) << "the reason is logged once";
    EXPECT_NE(lines[0].find("relaunched 3 times in a row"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("starting the installed launcher core"), std::string::npos) << lines[0];
}

} // namespace
