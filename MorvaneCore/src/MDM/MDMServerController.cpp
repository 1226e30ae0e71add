#include "MorvaneCore/MDM/MDMServerController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "MorvaneCore/MDM/MDMAdminTrustSettings.h"
#include "MorvaneCore/Platform/ShellQuoting.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/JSONCoding.h"

namespace morvane {

MDMServerControllerPersistenceError::MDMServerControllerPersistenceError(std::int64_t version)
    : std::runtime_error("unsupported MDM controller state version " + std::to_string(version)),
      version_(version) {}

namespace {

namespace fs = std::filesystem;

[[noreturn]] void mdmControllerThrowErrno(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Missing folders are made 0700; folders that exist keep their mode.
void mdmControllerMakeFolders(const fs::path& folder) {
    if (folder.empty() || fs::is_directory(folder)) return;
    mdmControllerMakeFolders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) mdmControllerThrowErrno("mkdir", folder);
}

struct MDMControllerFd {
    int fd = -1;
    ~MDMControllerFd() {
        if (fd >= 0) ::close(fd);
    }
};

void mdmControllerWriteAll(int fd, const std::string& bytes, const fs::path& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) mdmControllerThrowErrno("write", path);
        done += static_cast<std::size_t>(n);
    }
}

// A complete new file replaces the old one in one step: readers see the old state or the new,
// never a part; it is 0600 from the moment it exists, so the keys are never readable by others.
void mdmControllerWriteAtomically(const fs::path& target, const std::string& bytes) {
    std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    MDMControllerFd file;
    file.fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (file.fd < 0) mdmControllerThrowErrno("mkostemp", target);
    try {
        if (::fchmod(file.fd, 0600) != 0) mdmControllerThrowErrno("fchmod", temporary);
        mdmControllerWriteAll(file.fd, bytes, temporary);
        if (::fsync(file.fd) != 0) mdmControllerThrowErrno("fsync", temporary);
        if (::rename(temporary.c_str(), target.c_str()) != 0) mdmControllerThrowErrno("rename", target);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    MDMControllerFd folder;
    folder.fd = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd >= 0) ::fsync(folder.fd);
}

bool mdmControllerIsHostName(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '.';
        if (!allowed) return false;
    }
    return name.front() != '-';
}

} // namespace

MDMServerController MDMServerController::makeFresh(const MDMConfiguration& config, Date now) {
    auto ca = MDMCertificateAuthority::generate("Morvane MDM Root CA", "Morvane", 10, now,
                                                {config.serverDNSName, {}});
    auto identity = MDMDeviceIdentity::issue(ca, config.deviceName, now);
    return {std::move(ca), config, std::move(identity), {}, std::make_shared<MDMCommandQueue>()};
}

MDMServerController::Persisted MDMServerController::persisted() const {
    return {1, ca.persisted(), config, deviceIdentity.persisted(), profileIdentifiers};
}

MDMServerController MDMServerController::fromPersisted(const Persisted& persisted,
                                                       std::shared_ptr<MDMCommandQueue> queue) {
    if (persisted.version != 1) throw PersistenceError(persisted.version);
    return {MDMCertificateAuthority(persisted.ca), persisted.config,
            MDMDeviceIdentity::fromPersisted(persisted.deviceIdentity), persisted.profileIdentifiers,
            std::move(queue)};
}

MDMServerController MDMServerController::withProfileIdentifiers(std::vector<std::string> identifiers) const {
    auto copy = *this;
    copy.profileIdentifiers = std::move(identifiers);
    return copy;
}

void MDMServerController::writePersistedState(const fs::path& file) const {
    mdmControllerMakeFolders(file.parent_path());
    const auto text = toJSON(persisted()).prettyString() + "\n";
    mdmControllerWriteAtomically(file, text);
}

MDMServerController MDMServerController::loadPersistedState(const fs::path& file,
                                                            std::shared_ptr<MDMCommandQueue> queue) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw fs::filesystem_error("open", file, std::make_error_code(std::errc::no_such_file_or_directory));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw fs::filesystem_error("read", file, std::make_error_code(std::errc::io_error));
    return fromPersisted(fromJSONText<Persisted>(text.str()), std::move(queue));
}

std::vector<std::uint8_t>
MDMServerController::enrollmentProfile(const MDMEnrollmentProfile::UUIDs& uuids) const {
    return MDMEnrollmentProfile::make(config, deviceIdentity, caCertificateDER(), uuids, profileIdentifier);
}

std::vector<std::uint8_t>
MDMServerController::unsignedEnrollmentProfile(const MDMEnrollmentProfile::UUIDs& uuids) const {
    return enrollmentProfile(uuids);
}

std::vector<std::uint8_t> MDMServerController::adminTrustSettingsPlist(Date now) const {
    return MDMAdminTrustSettings::plist(ca.rootCertificate(), now);
}

std::string MDMServerController::enrollScript() const {
    if (!mdmControllerIsHostName(config.serverDNSName))
        throw std::invalid_argument("the MDM server DNS name is not a host name: \"" + config.serverDNSName +
                                    "\"");
    const std::string& name = config.serverDNSName;
    const char* lines[] = {
        "#!/bin/bash",
        "# Staged and run by provisioning as the console user, with System Integrity Protection on.",
        "# Only the hosts-file pin uses passwordless sudo; the script as a whole does not run under sudo.",
        "set -uo pipefail",
        "SHARE=\"$(cd \"$(dirname \"$0\")\" && pwd)\"",
        nullptr, // HOSTNAME_PIN
        "",
        "# The console user must be the agent account: only then does `open` reach a real System",
        "# Settings and the surface find the enrollment row. A mismatch means automatic login did not",
        "# take; it is reported and the script goes on.",
        "CONSOLE_USER=\"$(/usr/bin/stat -f%Su /dev/console 2>/dev/null || echo unknown)\"",
        "echo \"[mdm-enroll] console user: $CONSOLE_USER (running as $(/usr/bin/id -un))\"",
        "",
        "echo \"[mdm-enroll] discovering vmnet gateway\xE2\x80\xA6\"",
        "GW=\"$(route -n get default 2>/dev/null | awk '/gateway:/{print $2}')\"",
        "if [ -z \"${GW:-}\" ]; then",
        "  echo \"[mdm-enroll] ERROR: no default gateway (vmnet NAT down?)\" >&2; exit 1",
        "fi",
        "# The profile's URLs are fixed while the guest network's subnet differs between clones, so the",
        "# server's name is pinned to the gateway; root may write the hosts file with SIP on.",
        "sudo /usr/bin/sed -i '' \"/[[:space:]]$HOSTNAME_PIN\\$/d\" /etc/hosts 2>/dev/null || true",
        "printf '%s %s\\n' \"$GW\" \"$HOSTNAME_PIN\" | sudo /usr/bin/tee -a /etc/hosts >/dev/null",
        "if ! grep -q \"[[:space:]]$HOSTNAME_PIN\\$\" /etc/hosts; then",
        "  echo \"[mdm-enroll] ERROR: could not pin $HOSTNAME_PIN in /etc/hosts\" >&2; exit 1",
        "fi",
        "echo \"[mdm-enroll] pinned $HOSTNAME_PIN -> $GW\"",
        "",
        "# Nothing else happens here. Trust in the root certificate is set up during the earlier boot",
        "# that installs the minimal agent, in the guest's admin trust domain (the admin trust",
        "# settings), because the command-line trust tool raises a sheet that a root process without a",
        "# window can never focus, and current macOS does not trust for TLS a root that arrives in a",
        "# manually installed profile. The host checks that trust, with the guest's own verdict, before",
        "# it opens the enrollment profile, so this script only has to make the name resolve.",
        "#",
        "echo \"MDM_ENROLL_STAGED\"",
    };
    static_assert(sizeof lines / sizeof lines[0] == 35);
    std::string script;
    for (std::size_t i = 0; i < 35; ++i) {
        if (i > 0) script += '\n';
        script += lines[i] ? std::string(lines[i]) : "HOSTNAME_PIN=\"" + name + "\"";
    }
    return script;
}

std::string MDMServerController::openEnrollmentProfileCommand(const std::string& guestShareDirectory) {
    return "open " + shellQuoted(guestShareDirectory + "/" + Artifact::profile) +
           " && echo MDM_ENROLL_PROFILE_OPENED";
}

fs::path MDMServerController::stageArtifacts(const fs::path& directory,
                                             const MDMEnrollmentProfile::UUIDs& uuids) const {
    mdmControllerMakeFolders(directory);
    // The profile carries the device's key bundle and its password; none of the three is for
    // other users of this computer.
    const auto ca = caCertificateDER();
    mdmControllerWriteAtomically(directory / Artifact::caCert, std::string(ca.begin(), ca.end()));
    const auto profile = enrollmentProfile(uuids);
    mdmControllerWriteAtomically(directory / Artifact::profile, std::string(profile.begin(), profile.end()));
    const auto script = directory / Artifact::enrollScript;
    mdmControllerWriteAtomically(script, enrollScript());
    return script;
}

std::vector<std::string>
MDMServerController::queueInstallProfiles(const std::vector<std::vector<std::uint8_t>>& payloads) const {
    std::vector<std::string> uuids;
    std::vector<MDMCommand> commands;
    for (const auto& payload : payloads) {
        uuids.push_back(makeUUIDString());
        commands.push_back(MDMCommand::installProfile(payload, uuids.back()));
    }
    if (!commands.empty()) queue->enqueue(std::move(commands));
    return uuids;
}

std::unique_ptr<MorvaneMDMServer> MDMServerController::makeServer(bool requireValidSignature,
                                                                  std::shared_ptr<MDMDebugLog> debug,
                                                                  MorvaneMDMServer::LogSink log) const {
    return std::make_unique<MorvaneMDMServer>(config, ca, deviceIdentity, queue, requireValidSignature,
                                              std::move(debug), std::move(log));
}

} // namespace morvane
