#pragma once

#include <filesystem>
#include <fstream>

#include "../../Git/GitTestSupport.h"
#include "MessagesAPIStandIn.h"

namespace morvane::testing {

// The CLI's variables for the stand-in, in the engine's own environment for the test's length:
// the runs the controller builds carry no variables of their own. The API key, which children
// never inherit, comes from the CLI's settings instead.
class StandInEnvironment {
public:
    StandInEnvironment(const MessagesAPIStandIn& standIn, const std::filesystem::path& home) {
        std::filesystem::create_directories(home / ".claude");
        std::ofstream(home / ".claude" / "settings.json")
            << R"({"apiKeyHelper": "echo )" << MessagesAPIStandIn::dummyAPIKey << R"("})";
        auto variables = standIn.cliEnvironment(home);
        variables.erase("ANTHROPIC_API_KEY");
        for (const auto& [name, value] : variables)
            environment_.set(name, value);
    }

private:
    gittest::ScopedEnvironment environment_;
};

} // namespace morvane::testing
