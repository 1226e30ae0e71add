#pragma once

// The durable MDM state of one base image (its CA, configuration, the guest's device identity
// and the profiles recorded as pushed) and the factory of what an enrollment run needs from it:
// the staged artifacts, the command that opens the profile in the guest, queued commands and the
// server. A value; copies share one command queue, and so does the server made from it. The
// operations are synchronous and run on the caller's thread (the engine's executor); the state
// file holds the CA's and the device's private keys in clear, so it is written 0600, atomically,
// and any folder created for it is 0700.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "MorvaneCore/MDM/MDMCertificateAuthority.h"
#include "MorvaneCore/MDM/MDMCommandQueue.h"
#include "MorvaneCore/MDM/MDMConfiguration.h"
#include "MorvaneCore/MDM/MDMDebugLog.h"
#include "MorvaneCore/MDM/MDMDeviceIdentity.h"
#include "MorvaneCore/MDM/MDMEnrollmentProfile.h"
#include "MorvaneCore/MDM/MDMServer.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"

namespace morvane {

// The state file "mdm-state.json", keys sorted at every level.
struct MDMServerControllerPersisted {
    std::int64_t version = 1;
    MDMCertificateAuthorityPersisted ca;
    MDMConfiguration config;
    MDMDeviceIdentityPersisted deviceIdentity;
    std::vector<std::string> profileIdentifiers;
};
BOOST_DESCRIBE_STRUCT(MDMServerControllerPersisted, (),
                      (version, ca, config, deviceIdentity, profileIdentifiers))

// "unsupported MDM controller state version " + the version found.
class MDMServerControllerPersistenceError : public std::runtime_error {
public:
    explicit MDMServerControllerPersistenceError(std::int64_t version);
    std::int64_t version() const { return version_; }

private:
    std::int64_t version_;
};

struct MDMServerController {
    using Persisted = MDMServerControllerPersisted;
    using PersistenceError = MDMServerControllerPersistenceError;

    // The staged files' names in the share directory.
    struct Artifact {
        static constexpr const char* caCert = "morvane-mdm-ca.cer";
        static constexpr const char* profile = "morvane-mdm-enroll.mobileconfig";
        static constexpr const char* enrollScript = "mdm-enroll.sh";
    };
    static constexpr const char* profileIdentifier = "xyz.ferrowind.morvane.mdm.enroll";
    static constexpr const char* stateFileName = "mdm-state.json";

    MDMCertificateAuthority ca;
    MDMConfiguration config;
    MDMDeviceIdentity deviceIdentity;
    std::vector<std::string> profileIdentifiers;
    std::shared_ptr<MDMCommandQueue> queue;

    // A new root ("Morvane MDM Root CA", organization "Morvane", 10 years, limited to the
    // configured DNS name), a device identity for the configured device name and an empty
    // queue. Two RSA keys: slow. Throws what the CA or the identity throws.
    static MDMServerController makeFresh(const MDMConfiguration& config, Date now);

    Persisted persisted() const;
    // Throws PersistenceError for a version other than 1, and what the CA and the identity
    // throw for their PEM material.
    static MDMServerController fromPersisted(const Persisted& persisted,
                                             std::shared_ptr<MDMCommandQueue> queue);
    MDMServerController withProfileIdentifiers(std::vector<std::string> identifiers) const;

    // Writes the state file atomically, mode 0600, creating any missing folders 0700. Throws
    // std::filesystem::filesystem_error or the serialisation's error.
    void writePersistedState(const std::filesystem::path& file) const;
    // Throws the read error, the JSON parser's or decoder's error (every key is required), or
    // PersistenceError.
    static MDMServerController loadPersistedState(const std::filesystem::path& file,
                                                  std::shared_ptr<MDMCommandQueue> queue);

    std::vector<std::uint8_t> caCertificateDER() const { return ca.rootCertificateDER(); }
    // Both the same unsigned profile (MDMEnrollmentProfile::make with profileIdentifier).
    std::vector<std::uint8_t> enrollmentProfile(const MDMEnrollmentProfile::UUIDs& uuids) const;
    std::vector<std::uint8_t> unsignedEnrollmentProfile(const MDMEnrollmentProfile::UUIDs& uuids) const;
    std::vector<std::uint8_t> adminTrustSettingsPlist(Date now) const;

    // The script that pins the server's DNS name to the guest's gateway. The name goes into a
    // root command, so only a host name (letters, digits, "-" and ".") is accepted: throws
    // std::invalid_argument for anything else.
    std::string enrollScript() const;
    // "open '<dir>/morvane-mdm-enroll.mobileconfig' && echo MDM_ENROLL_PROFILE_OPENED", the path
    // single-quoted for the shell (a quote inside it written as '\'').
    static std::string openEnrollmentProfileCommand(const std::string& guestShareDirectory);
    // Writes the root certificate, the profile and the script into `directory` (created when
    // missing); returns the script's path. Files written before a failure stay.
    std::filesystem::path stageArtifacts(const std::filesystem::path& directory,
                                         const MDMEnrollmentProfile::UUIDs& uuids) const;

    // One "InstallProfile" command per payload, each with a fresh upper-case UUID, appended to
    // the queue in one step; returns the UUIDs in payload order.
    std::vector<std::string>
    queueInstallProfiles(const std::vector<std::vector<std::uint8_t>>& payloads) const;

    // A stopped server over this state and queue.
    std::unique_ptr<MorvaneMDMServer> makeServer(bool requireValidSignature,
                                                 std::shared_ptr<MDMDebugLog> debug,
                                                 MorvaneMDMServer::LogSink log) const;
};

} // namespace morvane
