#include "MorvaneCore/GuestBases/MacVMBootstrapScripts.h"

#include "MorvaneCore/Platform/ShellQuoting.h"

namespace morvane::MacVMBootstrapScripts {

namespace {

// Both scripts start with the share and the account name, each written once, in quotes.
std::string prologue(std::string_view user) {
    std::string text = "#!/bin/bash\n";
    text += "SHARE=" + singleQuoted(guestShareDirectory) + "\n";
    text += "AGENT_USER=" + singleQuoted(user) + "\n";
    return text;
}

// The password is read into the shell and taken out of the share at once, so that nothing the
// guest runs later (the provisioner, the user's applications) finds it there.
constexpr std::string_view readPassword = R"SH(/usr/bin/touch "$SHARE/STARTED" 2>/dev/null || true
PW="$(/bin/cat "$SHARE/password")"
/bin/rm -f "$SHARE/password"
)SH";

// The sudo rule. The password reaches sudo on its standard input (printf is a builtin, so it
// never shows up in an argument list) and the account name reaches the root shell as its first
// argument, so no quoting of it happens inside the rule's command.
std::string sudoersCommand(bool createFolder) {
    std::string body = "grep -q \"includedir /private/etc/sudoers.d\" /etc/sudoers || "
                       "echo \"@includedir /private/etc/sudoers.d\" >> /etc/sudoers; ";
    if (createFolder) body += "mkdir -p /etc/sudoers.d && ";
    body += "printf \"%s ALL=(ALL) NOPASSWD: ALL\\n\" \"$1\" > /etc/sudoers.d/morvane-agent && "
            "chmod 0440 /etc/sudoers.d/morvane-agent";
    return "printf '%s\\n' \"$PW\" | sudo -S sh -c " + singleQuoted(body) + " sh \"$AGENT_USER\"";
}

constexpr std::string_view statusProbe = R"SH(SIP=0
/usr/bin/csrutil status 2>/dev/null | /usr/bin/grep -qi disabled && SIP=1
APP=0
[ -d /Applications/MorvaneVMAgent.app ] && APP=1
LA=0
[ -f /Library/LaunchAgents/xyz.ferrowind.morvane.vmagent.plist ] && LA=1
TCC="$(sudo /usr/bin/sqlite3 '/Library/Application Support/com.apple.TCC/TCC.db' "SELECT count(*) FROM access WHERE service IN ('kTCCServiceScreenCapture','kTCCServiceAccessibility','kTCCServicePostEvent') AND auth_value=2;" 2>/dev/null)" || TCC=0
case "$TCC" in '' | *[!0-9]*) TCC=0 ;; esac
)SH";

constexpr std::string_view minimalBody = R"SH(run_required() {
    "$@"
    RESULT=$?
    if [ "$RESULT" -ne 0 ]; then
        echo "✗ minimal-agent command failed (exit $RESULT): $*" >&2
        CODE=1
    fi
    return 0
}

# Agent shell.
run_required sudo /bin/mkdir -p /usr/local/bin
run_required sudo /bin/cp "$SHARE/tolm" /usr/local/bin/tolm
run_required sudo /bin/chmod 0755 /usr/local/bin/tolm
run_required sudo /usr/bin/dscl . -create "/Users/$AGENT_USER" UserShell /usr/local/bin/tolm

# Guest agent.
run_required sudo /bin/rm -rf /Applications/MorvaneVMAgent.app
run_required sudo /bin/cp -R "$SHARE/MorvaneVMAgent.app" /Applications/MorvaneVMAgent.app
sudo /usr/bin/xattr -dr com.apple.quarantine /Applications/MorvaneVMAgent.app 2>/dev/null || true

# Launch agent.
LAUNCH_AGENT=/Library/LaunchAgents/xyz.ferrowind.morvane.vmagent.plist
run_required sudo /bin/cp "$SHARE/xyz.ferrowind.morvane.vmagent.plist" "$LAUNCH_AGENT"
run_required sudo /usr/sbin/chown root:wheel "$LAUNCH_AGENT"
run_required sudo /bin/chmod 0644 "$LAUNCH_AGENT"

# Automatic login. "-password -" makes sysadminctl read the password from its standard input.
if sudo /usr/sbin/sysadminctl -autologin set -userName "$AGENT_USER" -password - <<<"$PW" 2>/dev/null; then
    echo "✓ Auto-login configured for $AGENT_USER."
else
    echo "⚠ Auto-login refresh reported an error; the next-boot agent probe will verify it." >&2
fi

# Start the agent in the account's GUI domain. The bootstrap may race the system's own loading
# of /Library/LaunchAgents, so only the service lookup decides.
AGENT_UID="$(/usr/bin/id -u "$AGENT_USER")"
sudo /bin/launchctl bootout "gui/$AGENT_UID/xyz.ferrowind.morvane.vmagent" 2>/dev/null || true
sudo /bin/launchctl bootstrap "gui/$AGENT_UID" "$LAUNCH_AGENT" 2>/dev/null || true
sleep 2
run_required sudo /bin/launchctl print "gui/$AGENT_UID/xyz.ferrowind.morvane.vmagent"

# Trust in the MDM root. "security add-trusted-cert" would raise an authorisation sheet nobody
# can answer in this boot, so the admin trust-settings file is written directly instead.
CA_CERT="$SHARE/morvane-mdm-ca.cer"
CA_TRUST_PLIST="$SHARE/morvane-mdm-trust-admin.plist"
ADMIN_TRUST="/Library/Security/Trust Settings/Admin.plist"
CA=0
CAFILE=0

run_bounded() {
    SECS="$1"
    shift
    "$@" &
    BOUNDED_PID=$!
    WAITED=0
    while kill -0 "$BOUNDED_PID" 2>/dev/null; do
        if [ "$WAITED" -ge "$SECS" ]; then
            kill -9 "$BOUNDED_PID" 2>/dev/null
            sudo /usr/bin/killall -9 security 2>/dev/null
            echo "  ⚠ timed out after ${SECS}s (likely an unanswerable prompt): $*"
            return 124
        fi
        sleep 1
        WAITED=$((WAITED + 1))
    done
    wait "$BOUNDED_PID"
}

ca_verified() {
    sudo /usr/bin/killall trustd 2>/dev/null || true
    sleep 2
    run_bounded 30 /usr/bin/security verify-cert -c "$CA_CERT" -p ssl
}

if [ ! -f "$CA_CERT" ] || [ ! -f "$CA_TRUST_PLIST" ]; then
    echo "✗ CA trust: the CA root and/or its trust-settings file were never staged."
else
    echo "── importing the CA into the System keychain (no trust change) ──"
    run_bounded 60 sudo /usr/bin/security add-certificates -k /Library/Keychains/System.keychain "$CA_CERT" || true
    echo "── writing the admin trust domain directly ──"
    sudo /bin/mkdir -p "$(/usr/bin/dirname "$ADMIN_TRUST")" 2>/dev/null || true
    if [ -e "$ADMIN_TRUST" ]; then
        echo "  NOTE: an Admin.plist already exists and is being replaced; prior admin trust"
        echo "  settings (there should be none on a fresh base) would be lost."
    fi
    sudo /bin/cp "$CA_TRUST_PLIST" "$ADMIN_TRUST" 2>/dev/null || true
    sudo /usr/sbin/chown root:wheel "$ADMIN_TRUST" 2>/dev/null || true
    sudo /bin/chmod 0644 "$ADMIN_TRUST" 2>/dev/null || true
    [ -s "$ADMIN_TRUST" ] && CAFILE=1
    if run_bounded 30 /usr/bin/security find-certificate -c "Morvane MDM Root CA" /Library/Keychains/System.keychain >/dev/null; then
        echo "  the CA is present in the System keychain"
    else
        echo "  ⚠ the CA is NOT in the System keychain — add-certificates did not import it, so"
        echo "    no trust setting can apply to it"
        CAFILE=0
    fi
    ca_verified && CA=1
fi

if [ "$CA" = 1 ]; then
    echo "✓ CA trust: the Morvane MDM root verifies for SSL in this guest."
elif [ "$CAFILE" = 1 ]; then
    echo "⚠ CA trust: the trust domain is installed and the CA is in the System keychain, but"
    echo "  this running system does not honour it yet. Trust settings are read when trustd"
    echo "  starts, and this boot ends in a shutdown — so the next boot's pre-flight is the"
    echo "  authoritative answer. Continuing rather than failing on a possibly stale verdict."
    echo "── security dump-trust-settings -d ──"
    run_bounded 30 /usr/bin/security dump-trust-settings -d || true
elif [ -f "$CA_CERT" ]; then
    if run_bounded 30 /usr/bin/security verify-cert -c "$CA_CERT" -p basic; then
        echo "✗ CA trust: the root verifies for BASIC but NOT for SSL — an SSL-scoped trust"
        echo "  setting is missing, not the trust record itself."
    else
        echo "✗ CA trust: the root does not verify at all; no admin-domain trust was recorded."
    fi
    echo "── security dump-trust-settings -d ──"
    run_bounded 30 /usr/bin/security dump-trust-settings -d || true
    echo "── $ADMIN_TRUST ──"
    /bin/ls -l "$ADMIN_TRUST" 2>&1 || true
    /usr/bin/plutil -p "$ADMIN_TRUST" 2>&1 | /usr/bin/head -n 40 || true
fi

# Final checks.
if [ ! -x /usr/local/bin/tolm ] || [ ! -d /Applications/MorvaneVMAgent.app ] || [ ! -f "$LAUNCH_AGENT" ]; then
    CODE=1
fi
)SH";

constexpr std::string_view minimalReport =
    R"SH(printf 'CODE=%s SIP=%s APP=%s LA=%s TCC=%s CA=%s CAFILE=%s\n' "$CODE" "$SIP" "$APP" "$LA" "$TCC" "$CA" "$CAFILE" > "$SHARE/STATUS"
sync
if [ "$CODE" -eq 0 ]; then
    echo "✓ Minimal exec agent ready; shutting down for the MDM policy boot."
else
    echo "✗ Minimal exec-agent pass failed; status and log were synced before shutdown." >&2
fi
sudo shutdown -h now
)SH";

// The provisioner gets the password in its environment only: an argument would be readable by
// every process of the guest.
constexpr std::string_view fullRun =
    R"SH(MORVANE_AGENT_PW="$PW" MORVANE_PROVISION_NO_SHUTDOWN=1 MORVANE_PROVISION_SHARE="$SHARE" /bin/bash "$SHARE/provision-macos-guest.sh" "" > "$SHARE/provision.log" 2>&1
CODE=$?
)SH";

constexpr std::string_view fullReport =
    R"SH(printf 'CODE=%s SIP=%s APP=%s LA=%s TCC=%s\n' "$CODE" "$SIP" "$APP" "$LA" "$TCC" > "$SHARE/STATUS"
sync
if [ "$CODE" -eq 0 ]; then
    echo "✓ Full provisioning completed; shutting down cleanly for base publication."
else
    echo "✗ Full provisioning failed (exit $CODE); status and log were synced before shutdown." >&2
fi
)SH";

} // namespace

std::string singleQuoted(std::string_view text) {
    return shellQuoted(text);
}

std::string minimalAgentBootstrapScript(std::string_view user) {
    std::string script = prologue(user);
    // Everything from here on shows in the Terminal and in the log.
    script += "exec > >(/usr/bin/tee \"$SHARE/provision.log\") 2>&1\n";
    script += readPassword;
    script += "CODE=0\n\n# Password-free sudo for the account.\n";
    script += "if ! " + sudoersCommand(true) + "; then\n    CODE=1\nfi\n\n";
    script += minimalBody;
    script += "\n";
    script += statusProbe;
    script += minimalReport;
    return script;
}

std::string provisionBootstrapScript(std::string_view user, const std::optional<std::string>& mountTag,
                                     std::string_view mountPoint) {
    std::string script = prologue(user);
    script += readPassword;
    script += "\n# Password-free sudo for the account; a failure shows in the provisioner's result.\n";
    script += sudoersCommand(false) + " || true\n";
    if (mountTag) {
        // The provisioner runs from a mount point without blanks when the remount takes.
        script += "\nMOUNT_POINT=" + singleQuoted(mountPoint) + "\n";
        script += "if sudo /bin/mkdir -p \"$MOUNT_POINT\" && sudo /sbin/mount_virtiofs " +
                  singleQuoted(*mountTag) +
                  " \"$MOUNT_POINT\" && [ -f \"$MOUNT_POINT/provision-macos-guest.sh\" ]; then\n"
                  "    SHARE=\"$MOUNT_POINT\"\nfi\n";
    }
    script += "\n";
    script += fullRun;
    script += "\n";
    script += statusProbe;
    script += fullReport;
    if (mountTag)
        script += "sudo /sbin/umount \"$MOUNT_POINT\" 2>/dev/null || true\n"
                  "sudo /bin/rmdir \"$MOUNT_POINT\" 2>/dev/null || true\n";
    script += "sudo shutdown -h now\n";
    return script;
}

std::string launchCommand() {
    return " /bin/bash '" + std::string(guestShareDirectory) + "/" + std::string(bootstrapScriptName) + "'";
}

} // namespace morvane::MacVMBootstrapScripts
