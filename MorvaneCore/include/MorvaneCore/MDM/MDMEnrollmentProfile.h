#pragma once

// The configuration profile that puts a guest under the embedded MDM server: the MDM root
// certificate, the guest's device identity as PKCS#12 and the MDM payload naming the server's
// check-in and command URLs, the push topic and the identity it signs its messages with. An
// unsigned XML property list; a pure function, safe on any thread (the PKCS#12 key derivation is
// the slow part).

#include <cstdint>
#include <string>
#include <vector>

#include "MorvaneCore/MDM/MDMConfiguration.h"
#include "MorvaneCore/MDM/MDMDeviceIdentity.h"

namespace morvane::MDMEnrollmentProfile {

inline constexpr const char* description = "Enrolls this macOS guest in the local Morvane MDM so it can "
                                           "receive privacy (PPPC/FDA) and notification-policy "
                                           "profiles with SIP enabled.";

// The payload UUIDs of one profile, each in canonical upper-case text (makeUUIDString()); every
// staging takes four fresh ones.
struct UUIDs {
    std::string profile;  // the profile's own PayloadUUID
    std::string identity; // the PKCS#12 payload, and the MDM payload's IdentityCertificateUUID
    std::string mdm;      // the MDM payload
    std::string root;     // the root payload, and the single entry of both pinning lists
};

// The profile's bytes. Nothing is validated: an empty DNS name or topic is written as it is.
// Throws what the PKCS#12 export throws, or MDMPlistError::serialization.
std::vector<std::uint8_t> make(const MDMConfiguration& config, const MDMDeviceIdentity& identity,
                               const std::vector<std::uint8_t>& caCertificateDER, const UUIDs& uuids,
                               const std::string& profileIdentifier);

} // namespace morvane::MDMEnrollmentProfile
