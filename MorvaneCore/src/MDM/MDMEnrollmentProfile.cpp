#include "MorvaneCore/MDM/MDMEnrollmentProfile.h"

#include "MorvaneCore/MDM/MDMPKCS12.h"
#include "MorvaneCore/MDM/MDMPlist.h"

namespace morvane::MDMEnrollmentProfile {

std::vector<std::uint8_t> make(const MDMConfiguration& config, const MDMDeviceIdentity& identity,
                               const std::vector<std::uint8_t>& caCertificateDER, const UUIDs& uuids,
                               const std::string& profileIdentifier) {
    using O = MDMPlistObject;
    const MDMPlistDictionary root{
        {"PayloadType", O("com.apple.security.root")},
        {"PayloadVersion", O(1)},
        {"PayloadIdentifier", O(profileIdentifier + ".root")},
        {"PayloadUUID", O(uuids.root)},
        {"PayloadDisplayName", O("Morvane MDM Root CA")},
        {"PayloadCertificateFileName", O("morvane-mdm-ca.cer")},
        {"PayloadContent", O(MDMPlistData{caCertificateDER})},
    };
    const auto pkcs12 =
        MDMPKCS12::exportIdentity(identity.certificate, identity.privateKey, identity.password, 2048);
    const MDMPlistDictionary deviceIdentity{
        {"PayloadType", O("com.apple.security.pkcs12")},
        {"PayloadVersion", O(1)},
        {"PayloadIdentifier", O(profileIdentifier + ".identity")},
        {"PayloadUUID", O(uuids.identity)},
        {"PayloadDisplayName", O("Morvane Device Identity")},
        {"PayloadCertificateFileName", O("morvane-device.p12")},
        {"Password", O(identity.password)},
        {"PayloadContent", O(MDMPlistData{pkcs12})},
    };
    // Rebuilt here rather than read from the configuration's own URLs, so that the profile
    // says exactly what the fields say.
    const std::string base = "https://" + config.serverDNSName + ":" + std::to_string(config.port);
    const MDMPlistDictionary mdm{
        {"PayloadType", O("com.apple.mdm")},
        {"PayloadVersion", O(1)},
        {"PayloadIdentifier", O(profileIdentifier + ".mdm")},
        {"PayloadUUID", O(uuids.mdm)},
        {"PayloadDisplayName", O("Morvane Device Management")},
        {"AccessRights", O(8191)},
        {"CheckInURL", O(base + "/checkin")},
        {"CheckOutWhenRemoved", O(true)},
        {"IdentityCertificateUUID", O(uuids.identity)},
        {"ServerURL", O(base + "/server")},
        {"Topic", O(config.topic)},
        {"SignMessage", O(true)},
        {"ServerCapabilities", O(MDMPlistArray{O("com.apple.mdm.per-user-connections")})},
        {"CheckInURLPinningCertificateUUIDs", O(MDMPlistArray{O(uuids.root)})},
        {"ServerURLPinningCertificateUUIDs", O(MDMPlistArray{O(uuids.root)})},
        {"PinningRevocationCheckRequired", O(false)},
    };
    const MDMPlistDictionary profile{
        {"PayloadType", O("Configuration")},
        {"PayloadVersion", O(1)},
        {"PayloadIdentifier", O(profileIdentifier)},
        {"PayloadUUID", O(uuids.profile)},
        {"PayloadDisplayName", O("Morvane MDM Enrollment")},
        {"PayloadDescription", O(description)},
        {"PayloadOrganization", O(config.organization)},
        {"PayloadScope", O("System")},
        {"PayloadRemovalDisallowed", O(false)},
        {"PayloadContent", O(MDMPlistArray{O(root), O(deviceIdentity), O(mdm)})},
    };
    return MDMPlist::serialize(profile);
}

} // namespace morvane::MDMEnrollmentProfile
