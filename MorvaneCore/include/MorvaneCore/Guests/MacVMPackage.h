#pragma once

// The common packages the user can pick in the settings to be installed into a macOS base
// image or into running guests, the one script that installs a selection, and the reading of
// which packages that script installed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

struct MacVMPackage {
    std::string id;      // stored in the settings, in a base's package list and in the success marker
    std::string name;    // shown, and named in the installer's progress lines
    std::string summary; // one line; may be empty
    bool available = false;
    std::optional<std::string> unavailableNote; // why an unavailable package cannot be installed
    std::optional<std::string> installScript;   // shell commands run in a macOS guest as its account

    // Printed, followed by one space and the package's id, once its whole script succeeded.
    static constexpr std::string_view successMarker = "__MORVANE_PKG_OK__";

    // Available and with an install script.
    bool isInstallable() const;

    // The packages offered, in the order shown: Chrome, then Xcode.
    static const std::vector<MacVMPackage>& catalog();
    static const MacVMPackage& chrome();
    static const MacVMPackage& xcode();
    // The catalogue's package with exactly this id.
    static std::optional<MacVMPackage> named(std::string_view id);

    // One script installing the installable packages among `ids`, in the order given (unknown
    // ids dropped, a repeated id installed twice); none when nothing is left to install. Each
    // package runs in a subshell of its own that stops at its first failing command, says so on
    // standard error and lets the next package run; only a package whose script succeeded
    // prints its success marker.
    static std::optional<std::string> installShell(const std::vector<std::string>& ids);
    // The ids of the catalogue, in catalogue order, whose success marker (with its space) is
    // followed by the id somewhere in `output`; each at most once.
    static std::vector<std::string> installedIDs(std::string_view output);
};
BOOST_DESCRIBE_STRUCT(MacVMPackage, (), (id, name, summary, available, unavailableNote, installScript))

} // namespace morvane
