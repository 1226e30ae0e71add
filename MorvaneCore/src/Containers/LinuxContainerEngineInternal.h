#pragma once

// What the engine's sources share: the bodies that run on its strand and the small file
// helpers of its state files.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Containers/ContainerRuntime.h"
#include "MorvaneCore/Containers/LinuxContainerEngine.h"

namespace morvane {

namespace engine_files {

// The text of a small state file, trimmed of white space and newlines; nothing when it cannot
// be read.
std::optional<std::string> readTrimmed(const std::filesystem::path& file);
// Writes the whole text or nothing (a temporary file renamed over the target). Throws
// `std::filesystem::filesystem_error`.
void writeAtomically(const std::filesystem::path& file, std::string_view text);

// Which tree (a folder under rootfs/) and image environment a reference or an instance uses.
struct ImageRecord {
    std::string tree;
    std::vector<std::string> env;
};
// The record at `file` when it parses and its tree is a folder under `rootfsDir`.
std::optional<ImageRecord> readImageRecord(const std::filesystem::path& file,
                                           const std::filesystem::path& rootfsDir);
void writeImageRecord(const std::filesystem::path& file, const ImageRecord& record);
// The folder name of a digest ("sha256:ab" → "sha256_ab"); throws `std::runtime_error` for
// anything that is not an algorithm and hexadecimal digits.
std::string treeNameOfDigest(std::string_view digest);

} // namespace engine_files

using Engine = std::shared_ptr<LinuxContainerEngine>;

struct LinuxContainerEngine::Bodies {
    static LinuxContainerEngine& st(const Engine& self);
    struct Reads;

    // Support and leftovers.
    static boost::asio::awaitable<std::optional<std::string>> runtimeReady(Engine self);
    static boost::asio::awaitable<void> requireRuntime(Engine self);

    // Download brackets (on the strand, synchronous).
    static void beginDownload(LinuxContainerEngine& s, ContainerDownloadProgress::Phase phase);
    static void advanceDownload(LinuxContainerEngine& s, std::int64_t addReceived, std::int64_t addTotal,
                                ContainerDownloadProgress::Phase phase);
    static void setDownloadPhase(LinuxContainerEngine& s, ContainerDownloadProgress::Phase phase);
    static void endDownload(LinuxContainerEngine& s);

    static std::optional<std::string> environmentValue(const LinuxContainerEngine& s,
                                                       const std::string& name);
    static std::optional<RegistryAuth> registryAuth(const LinuxContainerEngine& s,
                                                    std::string_view reference);

    // The root filesystem cache.
    static std::filesystem::path rootfsDir(const LinuxContainerEngine& s);
    static std::filesystem::path instancesDir(const LinuxContainerEngine& s);
    static std::optional<std::string> recordedRootfsDigest(const LinuxContainerEngine& s,
                                                           std::string_view reference);
    static boost::asio::awaitable<engine_files::ImageRecord> ensureCachedRootfs(Engine self,
                                                                                std::string reference);
    static boost::asio::awaitable<void> discardCachedRootfs(Engine self, std::string reference);
    static boost::asio::awaitable<void> pruneObsoleteRootfs(Engine self);
    static boost::asio::awaitable<std::string> remoteImageDigest(Engine self, std::string reference);
    static boost::asio::awaitable<ImageUpdateStatus> checkDefaultImageUpdate(Engine self);
    // Removes the trees that no reference record and no instance names.
    static void removeUnusedTrees(const LinuxContainerEngine& s);
    // Moves a folder out of the way at once and deletes it off the strand.
    static void discardFolder(const LinuxContainerEngine& s, const std::filesystem::path& path);
    // Removes what an earlier run left half made (trees and instances being made).
    static void removeUnfinishedFiles(const LinuxContainerEngine& s);

    // Instances.
    struct Instance {
        engine_files::ImageRecord image;
        std::filesystem::path dir;
        bool freshlyCloned = false;
        bool needsSeed = false;
    };
    static std::filesystem::path instanceDir(const LinuxContainerEngine& s, std::string_view name);
    static std::filesystem::path seedFile(const LinuxContainerEngine& s, std::string_view name);
    static boost::asio::awaitable<Instance> instanceRootfs(Engine self, ContainerSpec spec);
    static std::optional<std::int64_t> recordedSeedRecipe(const LinuxContainerEngine& s,
                                                          std::string_view name);
    static void recordSeedRecipe(const LinuxContainerEngine& s, std::string_view name);
    // Whether the seed script ran and exited 0.
    static boost::asio::awaitable<bool> seed(Engine self, ContainerSpec spec);
    static boost::asio::awaitable<void> verifyControlBridge(Engine self, ContainerSpec spec);
    static boost::asio::awaitable<std::int32_t>
    runToCompletion(Engine self, std::string name, std::vector<std::string> argv, std::uint32_t uid);
    static boost::asio::awaitable<void> reconcileDisk(Engine self, std::set<std::string> keepNames);

    // Containers.
    static boost::asio::awaitable<Started> ensureRunning(Engine self, ContainerSpec spec);
    // What `ensureRunning` does once no other start of the name is under way.
    static boost::asio::awaitable<Started> startContainer(Engine self, ContainerSpec spec);
    static boost::asio::awaitable<std::shared_ptr<ProcessHandle>>
    exec(Engine self, std::string name, std::string workdir, std::map<std::string, std::string> env,
         std::vector<std::string> argv, std::optional<std::int64_t> uid, std::optional<std::int64_t> gid,
         std::optional<std::uint64_t> memoryLimitBytes);
    static boost::asio::awaitable<std::optional<Captured>>
    runCapturing(Engine self, std::string name, std::vector<std::string> argv,
                 std::map<std::string, std::string> env, std::int64_t uid, std::int64_t gid);
    static boost::asio::awaitable<void> stop(Engine self, std::string name);
    static boost::asio::awaitable<bool> restart(Engine self, std::string name);
    static boost::asio::awaitable<bool> remove(Engine self, std::string name);
    static boost::asio::awaitable<std::optional<ContainerResourceSample>>
    sampleResourceUsage(Engine self, std::string name);
    static boost::asio::awaitable<ControlPlaneProbe> probeControlPlane(Engine self, std::string name);
    static boost::asio::awaitable<void> shutdown(Engine self);
    static void updateBackgroundActivity(LinuxContainerEngine& s);
    static RuntimeContainerConfig containerConfig(const LinuxContainerEngine& s, const ContainerSpec& spec,
                                                  const Instance& instance);

    // Memory.
    static void startBalloonLoopIfNeeded(const Engine& self);
    static boost::asio::awaitable<void> balloonLoop(std::weak_ptr<LinuxContainerEngine> weak,
                                                    std::shared_ptr<MonotonicClock> clock,
                                                    std::shared_ptr<boost::asio::cancellation_signal> mine);
    // One pass; the pause before the next in seconds, 0 when the loop must end.
    static boost::asio::awaitable<std::uint64_t> adjustBalloons(Engine self);
    static boost::asio::awaitable<void> reclaimMemoryNow(Engine self);
    static boost::asio::awaitable<ContainerKillDiagnosis> diagnoseKill(Engine self, std::string name);
    static boost::asio::awaitable<std::optional<ContainerStatistics>> statistics(Engine self,
                                                                                 std::string name);
};

// The name the engine's sources define the bodies under.
using Bodies = LinuxContainerEngine::Bodies;

} // namespace morvane
