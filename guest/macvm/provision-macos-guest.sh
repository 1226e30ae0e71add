#!/bin/bash
# The full provisioning of a macOS base, run by the base's bootstrap script as the agent account
# (which has password-free sudo by now) with its output going to the share's provision.log.
#
#   MORVANE_PROVISION_SHARE   the guest path of the shared provisioning folder
#   MORVANE_AGENT_PW          the account's password (read from the environment only)
#   MORVANE_PROVISION_NO_SHUTDOWN=1  the caller powers the guest off after its readback
#
# On success /Applications/MorvaneVMAgent.app and the launch agent are in place; the exit
# status is the pass's result. Applications and packages that fail are reported and skipped.
set -u

SHARE="${MORVANE_PROVISION_SHARE:?the shared provisioning folder is not set}"
AGENT_APP=/Applications/MorvaneVMAgent.app
LAUNCH_AGENT=/Library/LaunchAgents/xyz.ferrowind.morvane.vmagent.plist
FAILED=0

step() { echo "── $* ──"; }
required() {
    if ! "$@"; then
        echo "✗ provisioning command failed: $*" >&2
        FAILED=1
    fi
}

step "agent shell"
if [ -f "$SHARE/tolm" ]; then
    required sudo /bin/mkdir -p /usr/local/bin
    required sudo /bin/cp "$SHARE/tolm" /usr/local/bin/tolm
    required sudo /bin/chmod 0755 /usr/local/bin/tolm
fi

step "guest agent"
required sudo /bin/rm -rf "$AGENT_APP"
required sudo /bin/cp -R "$SHARE/MorvaneVMAgent.app" "$AGENT_APP"
sudo /usr/bin/xattr -dr com.apple.quarantine "$AGENT_APP" 2>/dev/null || true
if [ -f "$SHARE/xyz.ferrowind.morvane.vmagent.plist" ]; then
    required sudo /bin/cp "$SHARE/xyz.ferrowind.morvane.vmagent.plist" "$LAUNCH_AGENT"
fi
if [ -f "$LAUNCH_AGENT" ]; then
    required sudo /usr/sbin/chown root:wheel "$LAUNCH_AGENT"
    required sudo /bin/chmod 0644 "$LAUNCH_AGENT"
else
    echo "✗ no launch agent is installed and none was staged" >&2
    FAILED=1
fi

step "applications"
if [ -d "$SHARE/user-apps" ]; then
    for app in "$SHARE/user-apps"/*.app; do
        [ -d "$app" ] || continue
        name="$(/usr/bin/basename "$app")"
        if sudo /bin/rm -rf "/Applications/$name" && sudo /bin/cp -R "$app" "/Applications/$name"; then
            echo "✓ installed $name"
        else
            echo "⚠ could not install $name; continuing" >&2
        fi
    done
fi

step "packages"
if [ -f "$SHARE/install-packages.sh" ]; then
    # Each package reports its own success marker; a failed package does not fail the base.
    /bin/bash "$SHARE/install-packages.sh" || echo "⚠ the package installer reported a failure" >&2
fi

step "agent"
AGENT_UID="$(/usr/bin/id -u)"
sudo /bin/launchctl bootout "gui/$AGENT_UID/xyz.ferrowind.morvane.vmagent" 2>/dev/null || true
sudo /bin/launchctl bootstrap "gui/$AGENT_UID" "$LAUNCH_AGENT" 2>/dev/null || true

[ -d "$AGENT_APP" ] || FAILED=1
[ -f "$LAUNCH_AGENT" ] || FAILED=1
if [ "$FAILED" -eq 0 ]; then
    echo "✓ provisioning finished"
else
    echo "✗ provisioning finished with failures" >&2
fi
exit "$FAILED"
