#pragma once

#include <string_view>

#include "MorvaneCore/Platform/UbiquityService.h"

namespace morvane {

// This computer's cloud drive: there is none. A file that looks like a placeholder never
// arrives, so each one reports the download error `noCloudDrive` (and a preparation waiting
// for it gives up as soon as it stops waiting for errored files); nothing has conflict
// versions. Asking for a download does nothing: there is nowhere to ask, and the state says why.
class LinuxUbiquityService final : public UbiquityService {
public:
    static constexpr std::string_view noCloudDrive = "no cloud drive on this computer";

    std::optional<DownloadState> downloadState(const std::string& path) override;
    void startDownloading(const std::string& path) override;
    std::vector<std::string> unresolvedConflictVersions(const std::string& path) override;
    void markResolved(const std::string& path, const std::string& version) override;
    void removeOtherVersions(const std::string& path) override;
};

} // namespace morvane
