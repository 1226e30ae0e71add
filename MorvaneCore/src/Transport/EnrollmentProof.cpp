#include "MorvaneCore/Transport/EnrollmentProof.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>

#include "MorvaneProtocol/Base64.h"
#include "MorvaneProtocol/NoisePrimitives.h"

namespace morvane {

namespace {

std::string enrollmentKeyEncoding(std::span<const std::uint8_t> key) {
    std::string text = base64::encode(key.data(), key.size());
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    text.erase(std::remove(text.begin(), text.end(), '='), text.end());
    return text;
}

// The raw shared secret is the HMAC key as it stands: the services recompute exactly this, so a
// derivation step here would only make every proof fail.
EnrollmentProofBytes enrollmentPoP(std::string_view context, const X25519PrivateKey& staticKey,
                                   std::span<const std::uint8_t> ephemeralPublicKey,
                                   std::string_view staticKeyB64) {
    const NoiseKey shared = NoiseDH::agree(staticKey, ephemeralPublicKey);
    std::string message;
    message.reserve(context.size() + staticKeyB64.size());
    message.append(context).append(staticKeyB64);
    EnrollmentProofBytes proof{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), shared.data(), static_cast<int>(shared.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), proof.data(),
             &length) == nullptr ||
        length != proof.size())
        throw CryptoError("The enrolment proof could not be computed.");
    return proof;
}

} // namespace

std::string RelayEnrollment::staticKeyEncoding(std::span<const std::uint8_t> key) {
    return enrollmentKeyEncoding(key);
}

EnrollmentProofBytes RelayEnrollment::proof(const X25519PrivateKey& staticKey,
                                            std::span<const std::uint8_t> ephemeralPublicKey,
                                            std::string_view staticKeyB64) {
    return enrollmentPoP(context, staticKey, ephemeralPublicKey, staticKeyB64);
}

std::string RunnerEnrollment::staticKeyEncoding(std::span<const std::uint8_t> key) {
    return enrollmentKeyEncoding(key);
}

EnrollmentProofBytes RunnerEnrollment::proof(const X25519PrivateKey& staticKey,
                                             std::span<const std::uint8_t> ephemeralPublicKey,
                                             std::string_view staticKeyB64) {
    return enrollmentPoP(context, staticKey, ephemeralPublicKey, staticKeyB64);
}

} // namespace morvane
