#pragma once

// The admin trust-settings property list that marks one certificate as a trusted root in a macOS
// guest's administrator trust domain, in the layout its trust daemon reads from
// "/Library/Security/Trust Settings/Admin.plist". The host writes it because installing a root in
// that domain through the guest's own tools asks for interactive authorisation.

#include <cstdint>
#include <vector>

#include "MorvaneCore/MDM/MDMCertificateAuthority.h"
#include "MorvaneProtocol/Date.h"

namespace morvane::MDMAdminTrustSettings {

// The XML property list (version 1.0) trusting `certificate` for every use, keyed by its SHA-1
// fingerprint in upper-case hex, with its issuer name, serial number and `now` as modification
// date. Throws std::runtime_error when the certificate or the list cannot be encoded.
std::vector<std::uint8_t> plist(const MDMCertificate& certificate, Date now);

} // namespace morvane::MDMAdminTrustSettings
