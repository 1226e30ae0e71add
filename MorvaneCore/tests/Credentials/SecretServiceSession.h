#pragma once

// A Secret Service of the test's own: a private session bus (dbus-daemon) whose HOME and XDG_*
// folders lie in a temporary folder, so nothing reaches the user's real keyrings, and on it a
// gnome-keyring daemon. While the object lives, the test process's DBUS_SESSION_BUS_ADDRESS
// names that bus and libsecret's shared connection is dropped on the way in and out, so the
// Secret Service the code under test finds is this one. Destruction ends every daemon and
// removes the folder.
//
// One at a time: libsecret keeps one service connection for the whole process, which each
// session lets go on the way in and out.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Support/TempDir.h"

namespace morvane::testing {

class SecretServiceSession {
public:
    enum class Kind {
        // gnome-keyring-daemon --unlock with a password: a default "login" collection, unlocked.
        unlocked,
        // A headless session: the bus starts gnome-keyring on demand, which then has no
        // collection at all (creating one would need a prompt that cannot be shown).
        emptyOnDemand,
    };

    // Throws std::runtime_error when a daemon cannot be started or does not come up.
    explicit SecretServiceSession(Kind kind = Kind::unlocked);
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    static constexpr const char* password = "morvane-test-keyring";

    const std::string& busAddress() const { return busAddress_; }
    // The temporary HOME; XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR
    // lie inside it.
    std::filesystem::path home() const { return root_.path / "home"; }
    // What the daemons were given: HOME, XDG_*, PATH and DBUS_SESSION_BUS_ADDRESS.
    const std::map<std::string, std::string>& environment() const { return environment_; }

    struct ToolRun {
        int exitCode = -1;
        std::string output;
        std::string error;
    };
    // Runs `secret-tool <args...>` against this bus with `input` on its standard input.
    ToolRun secretTool(const std::vector<std::string>& args, const std::string& input = {}) const;

    // What the bus and the keyring daemon wrote to standard error so far. gnome-keyring notes
    // there every prompt it tried to show ("couldn't initialize prompt").
    std::string daemonLog() const;

    // Ends the bus and the keyring daemon at once, as a session's end would, without first
    // letting go of the process's connection to it.
    void endBusAbruptly();

    // Locks the "login" collection, as a screen lock would (no prompt is involved).
    void lockDefaultCollection() const;

private:
    void startBus(Kind kind);
    void stop();
    void startUnlockedDaemon();
    void waitForSecretService();
    std::optional<pid_t> secretServiceOwner() const;

    TempDir root_{"morvane-secrets"};
    std::map<std::string, std::string> environment_;
    std::string busAddress_;
    pid_t busProcess_ = -1;
    pid_t keyringProcess_ = -1;
    std::optional<std::string> previousAddress_;
};

} // namespace morvane::testing
