/*
 * Answers cloud-drive requests where there is no such drive: a state query gets an error text
 * without a status, conflict versions come back empty, and the other calls do nothing.
 */
#include "MorvaneCore/Platform/LinuxUbiquityService.h"

namespace morvane {

std::optional<UbiquityService::DownloadState> LinuxUbiquityService::downloadState(const std::string&) {
    return DownloadState{.status = std::nullopt, .error = std::string(noCloudDrive)};
}

void LinuxUbiquityService::startDownloading(const std::string&) {}

std::vector<std::string> LinuxUbiquityService::unresolvedConflictVersions(const std::string&) {
    return {};
}

void LinuxUbiquityService::markResolved(const std::string&, const std::string&) {}

void LinuxUbiquityService::removeOtherVersions(const std::string&) {}

} // namespace morvane
