#include <gtest/gtest.h>

#include "MorvaneCore/Process/LogCommand.h"
#include "MorvaneCore/Process/ProcessSpec.h"

namespace morvane {

TEST(LogCommand, LogsTheCommandLineWithItsCredentialsRedacted) {
    CapturedLog log;
    logCommand(LogLevel::info, LogCategory::git, "Cloning", "git",
               {"clone", "https://user:hunter2@example.com/repo.git"});
    ProcessSpec spec;
    spec.executable = "gh";
    spec.args = {"auth", "login", "--with-token", "ghp_0123456789abcdefABCDEF0123456789abcd"};
    logCommand(LogLevel::debug, LogCategory::process, "Starting", spec);

    EXPECT_EQ(log.records(),
              (std::vector<LogRecord>{
                  {LogLevel::info, LogCategory::git, "Cloning: git clone 'https://***@example.com/repo.git'"},
                  {LogLevel::debug, LogCategory::process, "Starting: gh auth login --with-token '***'"},
              }));
}

} // namespace morvane
