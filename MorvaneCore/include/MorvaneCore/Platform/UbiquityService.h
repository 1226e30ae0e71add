#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morvane {

// The cloud drive that keeps a folder in sync: which of its files are only placeholders on this
// computer, asking for them to be downloaded, and the competing versions of a file that was
// changed in two places. Folder preparation before a project is copied asks these questions;
// a computer without a cloud drive answers them through LinuxUbiquityService.
//
// Threads: the calls block on the file system and may come from any thread, never two at once
// from one preparation.
class UbiquityService {
public:
    enum class DownloadingStatus {
        notDownloaded, // only the placeholder is here
        downloaded,    // here, perhaps not the newest version
        current,       // here and up to date
    };
    // What the drive says about one file: either may be absent.
    struct DownloadState {
        std::optional<DownloadingStatus> status;
        // The description of the error that stopped the file's download.
        std::optional<std::string> error;
        friend bool operator==(const DownloadState&, const DownloadState&) = default;
    };

    virtual ~UbiquityService() = default;

    // The download state of the file at `path` (the real file's path, not its placeholder's),
    // or nothing when it cannot be read.
    virtual std::optional<DownloadState> downloadState(const std::string& path) = 0;
    // Asks the drive to download the file; returns before it has arrived. A refusal raises a
    // std::exception whose `what()` describes it.
    virtual void startDownloading(const std::string& path) = 0;

    // The identifiers of the file's conflict versions that nobody has resolved yet.
    virtual std::vector<std::string> unresolvedConflictVersions(const std::string& path) = 0;
    // Marks one of them resolved.
    virtual void markResolved(const std::string& path, const std::string& version) = 0;
    // Discards every version but the current one; a failure raises a std::exception.
    virtual void removeOtherVersions(const std::string& path) = 0;
};

} // namespace morvane
