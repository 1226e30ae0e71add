/*
 * Keeps the progress of a base image as a JSON file inside its bundle directory and words that
 * state for the user. read() parses the file and hands the object to fromJSON(), while write()
 * encodes dictionary() and swaps the result into place, so the two conversions must agree on key
 * names and on what a missing key means. Reading is lenient, and a missing or malformed file gives
 * a default status. Writing throws std::system_error when the file cannot be stored.
 */
#include "MorvaneCore/Guests/MacVMBaseStatus.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "MorvaneCore/Platform/Log.h"

namespace morvane {

namespace {

// A missing key and a value of another type both count as false.
bool statusFlag(const JSONObject& json, std::string_view key) {
    const JSONValue* value = json.find(key);
    return value != nullptr && value->boolValue().value_or(false);
}

std::optional<std::string> statusText(const JSONObject& json, std::string_view key) {
    const JSONValue* value = json.find(key);
    if (value == nullptr || value->stringValue() == nullptr) return std::nullopt;
    return *value->stringValue();
}

// An array holding anything but strings is of the wrong type as a whole.
std::vector<std::string> statusTexts(const JSONObject& json, std::string_view key) {
    const JSONValue* value = json.find(key);
    if (value == nullptr || value->arrayValue() == nullptr) return {};
    std::vector<std::string> result;
    for (const JSONValue& item : *value->arrayValue()) {
        if (item.stringValue() == nullptr) return {};
        result.push_back(*item.stringValue());
    }
    return result;
}

JSONValue statusTextArray(const std::vector<std::string>& items) {
    JSONArray array;
    array.reserve(items.size());
    for (const std::string& item : items)
        array.emplace_back(item);
    return JSONValue(std::move(array));
}

} // namespace

// The first matching test wins, so the order ranks the states. A Linux base is judged by installed
// and provisioned alone. On macOS axAgentReady is tested ahead of provisioned, so with the account
// set up and both true the semantic AX text is returned.
std::string MacVMBaseStatus::summary() const {
    const bool linux = os == GuestOS::linux;
    if (!installed) return linux ? "No Linux base image built yet." : "No base image built yet.";
    if (linux)
        return provisioned ? "Ready — Linux desktop + builds + computer use."
                           : "Installed — provisioning the Linux desktop + toolchain is incomplete.";
    if (!accountProvisioned) return "Installed — account setup incomplete.";
    if (axAgentReady) return "Ready — builds + computer use + semantic AX.";
    if (provisioned) return "Ready — builds + computer use.";
    return "Installed — computer use ready; toolchain provisioning incomplete.";
}

MacVMBaseStatus MacVMBaseStatus::fromJSON(const JSONObject& json) {
    MacVMBaseStatus status;
    status.installed = statusFlag(json, "installed");
    status.accountProvisioned = statusFlag(json, "accountProvisioned");
    status.provisioned = statusFlag(json, "provisioned");
    status.agentInstalled = statusFlag(json, "agentInstalled");
    status.sipDisabled = statusFlag(json, "sipDisabled");
    const JSONValue* axAgent = json.find("axAgentReady");
    // A boolean axAgentReady decides even when it is false; computerUseReady is consulted if that
    // key is missing or holds something else. dictionary() writes axAgentReady alone, so a record
    // that is read and written back moves to that key.
    status.axAgentReady = axAgent != nullptr && axAgent->boolValue() ? *axAgent->boolValue()
                                                                     : statusFlag(json, "computerUseReady");
    const std::optional<std::string> osName = statusText(json, "os");
    // Exactly "linux" selects Linux; a missing name or any other one gives macOS.
    status.os = osName == "linux" ? GuestOS::linux : GuestOS::macOS;
    status.osVersion = statusText(json, "osVersion");
    status.buildVersion = statusText(json, "buildVersion");
    if (const JSONValue* recipe = json.find("provisioningRecipe"))
        status.provisioningRecipe = recipe->intValue();
    status.installedAppPaths = statusTexts(json, "installedAppPaths");
    status.installedPackageIDs = statusTexts(json, "installedPackageIDs");
    status.mdmEnrolled = statusFlag(json, "mdmEnrolled");
    status.profilesInstalled = statusFlag(json, "profilesInstalled");
    return status;
}

JSONObject MacVMBaseStatus::dictionary() const {
    JSONObject json{
        {"installed", installed},
        {"accountProvisioned", accountProvisioned},
        {"provisioned", provisioned},
        {"agentInstalled", agentInstalled},
        {"sipDisabled", sipDisabled},
        {"axAgentReady", axAgentReady},
        {"os", os == GuestOS::linux ? "linux" : "macOS"},
    };
    // Unset optionals, empty lists and the two flags below are left out when they hold nothing;
    // fromJSON() turns their absence back into the same state.
    if (osVersion) json.set("osVersion", *osVersion);
    if (buildVersion) json.set("buildVersion", *buildVersion);
    if (provisioningRecipe) json.set("provisioningRecipe", *provisioningRecipe);
    if (!installedAppPaths.empty()) json.set("installedAppPaths", statusTextArray(installedAppPaths));
    if (!installedPackageIDs.empty()) json.set("installedPackageIDs", statusTextArray(installedPackageIDs));
    if (mdmEnrolled) json.set("mdmEnrolled", true);
    if (profilesInstalled) json.set("profilesInstalled", true);
    return json;
}

MacVMBaseStatus MacVMBaseStatus::read(const std::filesystem::path& bundleDirectory) {
    const std::filesystem::path file = bundleDirectory / fileName;
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened gives the default status without a log entry, unlike one with
    // unusable contents.
    if (!in) return {};
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad()) return {};
    try {
        const JSONValue json = JSONValue::parse(contents.str());
        if (const JSONObject* object = json.objectValue()) return fromJSON(*object);
        logNotice(LogCategory::platform, "base status file holds no JSON object: " + file.string());
    } catch (const JSONError&) {
        logDroppedError(LogCategory::platform, "base status file " + file.string());
    }
    return {};
}

void MacVMBaseStatus::write(const std::filesystem::path& bundleDirectory) const {
    const std::filesystem::path file = bundleDirectory / fileName;
    std::filesystem::path staged = file;
    staged += ".writing";
    // Encoded before the staging file is opened, so a failure to encode leaves the directory
    // untouched.
    const std::string encoded = JSONValue(dictionary()).encodedData();
    {
        std::ofstream out(staged, std::ios::binary | std::ios::trunc);
        out << encoded;
        // Flushing pushes the buffered bytes out now, so that a full disk shows in the test below;
        // the destructor would swallow the error.
        out.flush();
        if (!out) {
            // Saved first, since close() and remove() may overwrite errno.
            const int error = errno;
            out.close();
            std::error_code ignored;
            std::filesystem::remove(staged, ignored);
            throw std::system_error(error != 0 ? error : EIO, std::generic_category(),
                                    "Could not write " + staged.string());
        }
    }
    std::error_code error;
    // The staging file lies beside its target, so the rename stays within one directory and a
    // reader finds either the old status or the new one. The block above has closed the stream by
    // then.
    std::filesystem::rename(staged, file, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(staged, ignored);
        throw std::system_error(error, "Could not replace " + file.string());
    }
}

} // namespace morvane
