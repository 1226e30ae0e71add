#include "MorvaneCore/Credentials/OAuthPKCE.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "OAuthText.h"

namespace morvane {

OAuthPKCE::OAuthPKCE(std::string verifier_, std::string state_)
    : verifier(std::move(verifier_)), challenge(challengeFor(verifier)), state(std::move(state_)) {}

OAuthPKCE OAuthPKCE::generate() {
    std::string verifier = oauth_text::randomBase64URL();
    std::string state = oauth_text::randomBase64URL();
    return OAuthPKCE(std::move(verifier), std::move(state));
}

std::string OAuthPKCE::challengeFor(std::string_view verifier) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is unavailable");
    return oauth_text::base64URL(digest.data(), length);
}

} // namespace morvane
