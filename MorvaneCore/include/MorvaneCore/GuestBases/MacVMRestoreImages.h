#pragma once

// The restore images a macOS base is installed from: a file on the host, an image to download
// (kept in `<storage root>/restore/`, one file per source URL, never downloaded twice), or the
// latest image the host supports. What only a Mac host can do (read an image, make the platform
// files, run the installer) goes through `MacVMRestoreImageSource`.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/MacVMHostEngine.h"

namespace morvane {

class HTTPSClient;
class MacVMBaseWorkContext;

// A restore image as it was read.
struct MacVMRestoreImage {
    // The configuration of the image that this host can run, the most featureful one.
    struct Configuration {
        int minimumSupportedCPUs = 1;
        // Whether this host can run the configuration's hardware model.
        bool hardwareModelSupported = true;
        // Opaque to the builder: what `createInstallPlatform` makes the platform files from.
        std::string hardwareModel;
    };

    std::filesystem::path file;
    std::string osVersion; // "major.minor.patch"
    std::string buildVersion;
    std::optional<Configuration> configuration;

    // The leading number of `osVersion`; 0 when it has none.
    int majorVersion() const;
};

class MacVMRestoreImageSource {
public:
    virtual ~MacVMRestoreImageSource();

    // The host system's version, "major.minor.patch".
    virtual std::string hostVersion() const = 0;
    // Where the newest image this host supports is downloaded from.
    virtual boost::asio::awaitable<std::string> latestSupportedImageURL() = 0;
    // Fetches `url` into `destination`; a failed or partial transfer leaves nothing there.
    // `onFraction` may be called from any thread.
    virtual boost::asio::awaitable<void> downloadFile(std::string url, std::filesystem::path destination,
                                                      std::function<void(double)> onFraction) = 0;
    virtual boost::asio::awaitable<MacVMRestoreImage> loadRestoreImage(std::filesystem::path file) = 0;
    // Writes "AuxiliaryStorage" (never over an existing one), "HardwareModel" and a new
    // "MachineIdentifier" into the bundle for the image's configuration.
    virtual void createInstallPlatform(const MacVMBundle& bundle, const MacVMRestoreImage& image) = 0;
    // Installs the image into the machine's guest, which the installer starts itself;
    // `progress` (0 to 1) may be called from any thread.
    virtual boost::asio::awaitable<void> installMacOS(const MacVMMachine& machine,
                                                      std::filesystem::path image,
                                                      std::function<void(double)> progress) = 0;
};

// This host's source: downloads are real (HTTP(S) through `http`, the whole body renamed into
// place); everything else raises MacVMError installFailed, since macOS guests need a Mac host.
class MacVMHostRestoreImageSource final : public MacVMRestoreImageSource {
public:
    static constexpr std::string_view needsMacHost =
        "macOS guests can only be installed on a Mac host with Apple silicon";

    MacVMHostRestoreImageSource(std::shared_ptr<HTTPSClient> http, boost::asio::any_io_executor blocking);

    std::string hostVersion() const override;
    boost::asio::awaitable<std::string> latestSupportedImageURL() override;
    boost::asio::awaitable<void> downloadFile(std::string url, std::filesystem::path destination,
                                              std::function<void(double)> onFraction) override;
    boost::asio::awaitable<MacVMRestoreImage> loadRestoreImage(std::filesystem::path file) override;
    void createInstallPlatform(const MacVMBundle& bundle, const MacVMRestoreImage& image) override;
    boost::asio::awaitable<void> installMacOS(const MacVMMachine& machine, std::filesystem::path image,
                                              std::function<void(double)> progress) override;

private:
    std::shared_ptr<HTTPSClient> http_;
    boost::asio::any_io_executor blocking_;
};

// The cache file name of a source URL: its last path component ("restore" when there is none),
// "/", ":" and "?" replaced by "_", and ".ipsw" appended unless it already ends so.
std::string restoreCacheName(std::string_view url);

// The image file for a build: `localPath`, else the "restoreImagePath" setting (MacVMError
// installFailed "restore image not found at <path>" when no file is there); else the
// "restoreImageURL" setting when it is a URL; else the latest supported image. Downloads show
// their progress through the context.
boost::asio::awaitable<std::filesystem::path>
resolveRestoreImage(std::shared_ptr<MacVMBaseWorkContext> context,
                    std::shared_ptr<MacVMRestoreImageSource> source, std::optional<std::string> localPath);
// The cached file of `url` under `<storage root>/restore/`, downloaded when it is not there.
boost::asio::awaitable<std::filesystem::path>
downloadRestoreImageIfNeeded(std::shared_ptr<MacVMBaseWorkContext> context,
                             std::shared_ptr<MacVMRestoreImageSource> source, std::string url);

} // namespace morvane
