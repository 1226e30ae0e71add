#pragma once

// A cloud runner's end of credential sharing. The agent tools on a runner find their sign-ins
// as files under the runner user's home folder and plain tokens and keys in environment
// variables, so the vault names the kinds the runner still lacks, lands each sealed record a
// computer sent it as the kind's file (0600, in a 0700 folder), removes kinds deleted mesh-wide,
// adopts a landed GitHub token as the git credential when nothing else is configured, and seals
// refreshed sign-ins back to a computer.
//
// The variables are never written into this process's own environment (other threads read it
// at any moment): they are kept in a `RunnerCredentialEnvironment` that whatever starts the
// agent tools merges into the environment it hands them.
//
// Synchronous and blocking on file and keychain work; landing, removal and re-export are
// serialised within the process.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Credentials/Keychain.h"
#include "MorvaneProtocol/CredentialManifest.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/SealedCredential.h"

namespace morvane {

class SettingsStore;

// The environment the runner's agent tools are started with: this process's own, with the
// credential variables the vault set or removed laid over it. Any thread.
class RunnerCredentialEnvironment {
public:
    using Lookup = std::function<std::optional<std::string>(const std::string&)>;

    // `process` reads this process's environment; empty reads the real one.
    explicit RunnerCredentialEnvironment(Lookup process = {});

    // Whether the variable is set (with any value, even empty) for the tools.
    bool contains(const std::string& name) const;
    std::optional<std::string> value(const std::string& name) const;
    void set(const std::string& name, std::string value);
    // Removed for the tools, also when this process has it.
    void unset(const std::string& name);
    // The variables set and removed, laid over `environment` (a process's name to value map).
    void applyTo(std::map<std::string, std::string>& environment) const;

private:
    std::optional<std::string> processValue(const std::string& name) const;

    Lookup process_;
    mutable std::mutex mutex_; // guards overlay_
    std::map<std::string, std::optional<std::string>> overlay_;
};

struct RunnerCredentialVaultServices {
    // The sealing key and the GitHub secrets.
    std::shared_ptr<Keychain> keychain;
    // The tombstones and the GitHub settings; must outlive the vault.
    SettingsStore* settings = nullptr;
    // Where the credential variables go; a fresh one over the real environment when empty.
    std::shared_ptr<RunnerCredentialEnvironment> environment;
    // The time of a call; empty is the system clock.
    std::function<Date()> now;
};

class RunnerCredentialVault {
public:
    static constexpr std::string_view sealingKeyAccount = "com.morvane.runner.credential-sealing";

    struct Landing {
        CredentialKind kind;
        std::string relativePath; // under the vault's home
        std::optional<std::string> envVar;
        bool mirrorable = false; // the runner may seal it back after the agent refreshed it
    };
    // The landing kinds in the order `missingKinds` and `exportPersistedTokens` walk them.
    static const std::vector<Landing>& landings();
    // The landing kinds, then the git credential bundle (applied to the GitHub settings).
    static const std::vector<CredentialKind>& supportedKinds();
    static const std::vector<CredentialKind>& mirrorableKinds();

    // A record dated at or before the kind's mesh-wide deletion.
    class SuppressedByTombstone : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    // A record of a kind the runner has nowhere to put.
    class UnsupportedKind : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // HOME when it is set and not empty, else the account's home folder.
    static std::filesystem::path processHome();
    // The vault over `home` with the runner's sealing key (made and stored on first use).
    static std::shared_ptr<RunnerCredentialVault> loadOrCreate(std::filesystem::path home,
                                                               RunnerCredentialVaultServices services);

    RunnerCredentialVault(std::filesystem::path home, std::vector<std::uint8_t> sealingKeyBytes,
                          RunnerCredentialVaultServices services);

    const std::filesystem::path& home() const { return home_; }
    const std::vector<std::uint8_t>& sealingKeyBytes() const { return sealingKeyBytes_; }
    const std::shared_ptr<RunnerCredentialEnvironment>& environment() const { return services_.environment; }
    // The raw public half of the sealing key; empty when the bytes are no key.
    std::vector<std::uint8_t> sealingPublicKey() const;

    // The landing kinds with neither their variable set nor their file present, then the git
    // credential bundle while GitHub access is inactive.
    std::vector<CredentialKind> missingKinds() const;
    // Opens the record and writes the kind's file (or applies a git credential bundle); gives
    // the file's path or a short description. Throws SuppressedByTombstone, UnsupportedKind,
    // the box's error and the file system's.
    std::string land(const SealedCredentialRecord& record) const;
    // Removes the kind's file and variable; true when a file was removed.
    bool remove(const CredentialKind& kind) const;
    // Makes a landed GitHub token the git credential when none is configured; true when it did.
    bool adoptGitHubTokenFallback() const;
    // Sets the variables of the landed files that are not set yet.
    void exportPersistedTokens() const;
    // The lowercase hexadecimal SHA-256 of the kind's landed file, or none.
    std::optional<std::string> digest(const CredentialKind& kind) const;
    std::optional<std::vector<std::uint8_t>> currentPlaintext(const CredentialKind& kind) const;
    // The landed files of `kinds` sealed to `sealingKey`; none when nothing could be sealed.
    std::optional<SealedCredentialEnvelope>
    mirrorBackEnvelope(const std::vector<CredentialKind>& kinds,
                       const std::vector<std::uint8_t>& sealingKey) const;

    static const Landing* landing(const CredentialKind& kind);

private:
    static std::optional<std::string> envValue(const std::vector<std::uint8_t>& bytes);
    Date now() const;

    std::filesystem::path home_;
    std::vector<std::uint8_t> sealingKeyBytes_;
    RunnerCredentialVaultServices services_;
};

} // namespace morvane
