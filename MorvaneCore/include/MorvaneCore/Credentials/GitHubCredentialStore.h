#pragma once

// The GitHub token the user stored, as the container registry clients may offer it. Until GitHub
// sign-in exists the application passes `NoGitHubCredentialStore`.

#include <optional>
#include <string>

namespace morvane {

class GitHubCredentialStore {
public:
    virtual ~GitHubCredentialStore() = default;
    // The stored token; nothing when none is stored or it is not UTF-8 text.
    virtual std::optional<std::string> loadToken() const = 0;
};

// No GitHub sign-in: no token, ever.
class NoGitHubCredentialStore final : public GitHubCredentialStore {
public:
    std::optional<std::string> loadToken() const override { return std::nullopt; }
};

} // namespace morvane
