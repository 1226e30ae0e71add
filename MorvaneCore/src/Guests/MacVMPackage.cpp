/*
 * Keeps a fixed catalog of guest packages and builds one shell script that installs a chosen set
 * of them. installShell looks up each requested id, skips what cannot be installed and joins one
 * block per remaining package. A block prints a marker with the package's id once its script has
 * run through, and installedIDs later searches the output for those markers. The marker's format
 * is therefore shared by installBlock and installedIDs and has to change in both together.
 */
#include "MorvaneCore/Guests/MacVMPackage.h"

namespace morvane {

namespace {

// Runs in the guest as the guest account, inside the installer's subshell with `set -e`.
constexpr std::string_view chromeScript =
    R"SCRIPT(dest="/Applications"
url="https://dl.google.com/chrome/mac/universal/stable/GGRO/googlechrome.dmg"
tmp="$(mktemp -d)"
mnt="$tmp/mnt"
# The image is detached and the download removed however the script ends.
trap '/usr/bin/hdiutil detach "$mnt" -quiet >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
echo "  ↓ downloading Google Chrome …"
# The universal build from the vendor's disk image, copied into the destination.
/usr/bin/curl -fL --retry 3 -o "$tmp/googlechrome.dmg" "$url"
mkdir -p "$mnt"
/usr/bin/hdiutil attach "$tmp/googlechrome.dmg" -nobrowse -quiet -noverify -mountpoint "$mnt"
# Nothing downloaded is installed before it proves to be the vendor's own signed, notarized build.
team="EQHXZ8M8AV"
if ! /usr/bin/codesign --verify --deep --strict -R="anchor apple generic and certificate leaf[subject.OU] = \"$team\"" "$mnt/Google Chrome.app" ||
   ! /usr/sbin/spctl --assess --type execute "$mnt/Google Chrome.app"; then
  echo "  ⚠ the downloaded Google Chrome is not signed by its vendor; not installing it." >&2
  exit 1
fi
rm -rf "$dest/Google Chrome.app"
/bin/cp -R "$mnt/Google Chrome.app" "$dest/"
/usr/bin/xattr -dr com.apple.quarantine "$dest/Google Chrome.app" || true
echo "  ✓ Google Chrome installed."
# Mark the browser's first run as done, so that a cloned guest opens it straight to a
# usable window instead of the welcome page and the default-browser question. Only the
# setup state is seeded; signing in stays available.
# The script may run as root (HOME unset, /var/root or /): the account whose data matters
# is then the one that owns the console.
home="${HOME:-}"
case "$home" in
  ""|/var/root|/)
    owner="$(/usr/bin/stat -f%Su /dev/console 2>/dev/null || true)"
    home="/Users/$owner"
    ;;
esac
data="$home/Library/Application Support/Google/Chrome"
# Neither file is worth failing the install for.
if mkdir -p "$data/Default" 2>/dev/null; then
  : >"$data/First Run" 2>/dev/null || true
  printf '%s' '{"browser":{"check_default_browser":false,"has_seen_welcome_page":true},"profile":{"exit_type":"Normal","exited_cleanly":true}}' >"$data/Default/Preferences" 2>/dev/null || true
  echo "  ✓ Chrome first-run pre-completed for $home."
else
  echo "  ⚠ could not seed Chrome first-run state under $home (continuing)." >&2
fi)SCRIPT";

constexpr std::string_view installerHeader =
    "# Morvane common-package installer (generated from Settings → Common packages)\n";

// A package's block. `set -e` has no effect in a subshell whose status a `||` tests (every
// POSIX shell ignores it there), so the status is read on the line after the subshell: a
// failing download then really ends the package before its success marker.
std::string installBlock(const MacVMPackage& package) {
    std::string block;
    block += "echo \"▸ Installing " + package.name + " …\"\n";
    // The subshell confines the script's `set -e`, `exit 1` and EXIT trap to this package, so the
    // blocks after it still run.
    block += "(\n";
    block += "  set -e\n";
    // The package must have a script here, which installShell ensures through isInstallable. The
    // newline is needed because chromeScript ends in a bare "fi", and the marker's echo would
    // otherwise run into it.
    block += *package.installScript + "\n";
    block += "  echo \"" + std::string(MacVMPackage::successMarker) + " " + package.id + "\"\n";
    block += ")\n";
    block += "[ \"$?\" -eq 0 ] || echo \"  ⚠ " + package.name + " install failed — skipping.\" >&2\n";
    return block;
}

} // namespace

bool MacVMPackage::isInstallable() const {
    return available && installScript.has_value();
}

const MacVMPackage& MacVMPackage::chrome() {
    static const MacVMPackage package{"chrome", "Google Chrome", "",
                                      true,     std::nullopt,    std::string(chromeScript)};
    return package;
}

// Listed but not installable: it is marked unavailable and carries a note instead of a script, so
// installShell skips it.
const MacVMPackage& MacVMPackage::xcode() {
    static const MacVMPackage package{
        "xcode",
        "Xcode",
        "Full Xcode with the iOS simulators.",
        false,
        "Coming soon — macOS 27 guests currently require an Apple-ID-gated Xcode beta.",
        std::nullopt,
    };
    return package;
}

const std::vector<MacVMPackage>& MacVMPackage::catalog() {
    // Holds copies of both packages, built on first use. Their order here is the order in which
    // installedIDs reports.
    static const std::vector<MacVMPackage> packages{chrome(), xcode()};
    return packages;
}

std::optional<MacVMPackage> MacVMPackage::named(std::string_view id) {
    for (const MacVMPackage& package : catalog())
        if (package.id == id) return package;
    return std::nullopt;
}

// Blocks follow the order of the ids, and a repeated id gets a block each time. With {"chrome",
// "xcode"} the result is the header and Chrome's block; with {"xcode"} or no ids it is nullopt,
// not a script holding just the header.
std::optional<std::string> MacVMPackage::installShell(const std::vector<std::string>& ids) {
    std::string script(installerHeader);
    bool any = false;
    for (const std::string& id : ids) {
        const std::optional<MacVMPackage> package = named(id);
        if (!package || !package->isInstallable()) continue;
        script += installBlock(*package);
        any = true;
    }
    if (!any) return std::nullopt;
    return script;
}

std::vector<std::string> MacVMPackage::installedIDs(std::string_view output) {
    std::vector<std::string> ids;
    for (const MacVMPackage& package : catalog()) {
        // Spelled as installBlock echoes it: marker, space, id. The match is a substring search,
        // so no catalog id may be the beginning of another.
        const std::string marked = std::string(successMarker) + " " + package.id;
        if (output.find(marked) != std::string_view::npos) ids.push_back(package.id);
    }
    return ids;
}

} // namespace morvane
