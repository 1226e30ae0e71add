#pragma once

#include <string>
#include <string_view>

namespace morvane {

// The proof key of one authorization-code sign-in (S256), for the Claude and the Codex sign-ins
// alike.
struct OAuthPKCE {
    std::string verifier;
    std::string challenge;
    std::string state;

    OAuthPKCE(std::string verifier, std::string state); // computes `challenge`
    // 32 random bytes each for the verifier and the state, URL-safe Base64 without padding.
    static OAuthPKCE generate();
    static std::string challengeFor(std::string_view verifier);
    bool operator==(const OAuthPKCE&) const = default;
};

} // namespace morvane
