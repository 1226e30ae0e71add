#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneCore/Commands/ConflictDetector.h"

namespace morvane {
namespace {

TEST(ConflictDetectorNormalize, TrimsLeadingDotsAndSlashesOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  ./src/main.c/ \t", "src/main.c"},
        {"././a", "a"},
        {"/", ""},
        {"./", ""},
        {"", ""},
        {"   ", ""},
        {"Src/A", "Src/A"},          // case stays
        {"/./a", "./a"},             // a "./" uncovered by removing slashes stays
        {".//a", "a"},               // a slash uncovered by removing "./" goes
        {"a//b/../c/", "a//b/../c"}, // inner segments stay
        {"///a///", "a"},
        {"\u00a0\u3000a\u2009", "a"}, // Unicode spaces are trimmed
        {"\na\n", "\na\n"},           // line breaks are not
        {"..\u00a0/a", "..\u00a0/a"}, // inner space stays
        {"./.", "."},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(ConflictDetector::normalize(path), expected) << '"' << path << '"';
}

} // namespace
} // namespace morvane
