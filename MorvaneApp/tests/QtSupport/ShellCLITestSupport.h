#pragma once

// The real engine graph on the pinned CLI, answered by a Messages API stand-in: the CLI found
// first on PATH, signed in through an API key helper in a home of its own, and a git project
// with one commit for its chats.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "Backends/ClaudeCode/MessagesAPIStandIn.h"
#include "Git/GitTestSupport.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "QtSupport/ShellTestRig.h"

namespace morvane::testing {

// Points the process's environment at `standIn` for the CLI at `cli`, with `home` as its home.
inline void useStandInForTheCLI(gittest::ScopedEnvironment& environment, MessagesAPIStandIn& standIn,
                                const std::filesystem::path& home, const std::filesystem::path& cli) {
    std::filesystem::create_directories(home / ".claude");
    std::ofstream(home / ".claude" / "settings.json")
        << R"({"apiKeyHelper": "echo )" << MessagesAPIStandIn::dummyAPIKey << R"("})";
    auto variables = standIn.cliEnvironment(home);
    variables.erase("ANTHROPIC_API_KEY");
    for (const auto& [name, value] : variables)
        environment.set(name, value);
    environment.set("PATH", cli.parent_path().string() + ":" + std::getenv("PATH"));
}

// A stored project whose folder is a git repository with one empty commit on "main".
inline Project storeGitProject(ShellTestRig& rig, const std::string& id, const std::string& name) {
    Project project = rig.storeProject(id, name);
    GitRunner git;
    git.checked({"init", "-q", "-b", "main"}, project.rootPath);
    git.checked({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q",
                 "--allow-empty", "-m", "first"},
                project.rootPath);
    return project;
}

// Starts a chat in `project` and reveals it, as the composer's send does.
inline boost::asio::awaitable<void> startRevealedChat(std::shared_ptr<AppStore> store, Project project,
                                                      std::string prompt, std::optional<SessionID>* made) {
    Chats::StartChatOptions options;
    options.reveal = true;
    *made = co_await store->chats().startChat(std::move(project), std::move(prompt), std::move(options));
}

} // namespace morvane::testing
