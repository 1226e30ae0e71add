#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "MacVMBaseBuilderRig.h"
#include "MorvaneCore/GuestBases/MacVMBaseBuilder.h"
#include "MorvaneCore/GuestBases/MacVMRestoreImages.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Settings/MacVMSettings.h"

extern char** environ;

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::BaseBuilderRig;

// Python's own file server over a folder, on a free loopback port.
class RestoreImageFileServer {
public:
    explicit RestoreImageFileServer(const fs::path& folder) : folder_(folder) {
        const std::string script =
            "import functools, http.server, os, sys\n"
            "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
            "handler.func.log_message = lambda *a: None\n"
            "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)\n"
            "open(sys.argv[2] + '.tmp', 'w').write(str(server.server_address[1]))\n"
            "os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
            "server.serve_forever()\n";
        const std::string served = (folder / "served").string();
        const std::string portFile = (folder / "port").string();
        fs::create_directories(served);
        std::vector<char*> argv{const_cast<char*>("python3"),        const_cast<char*>("-c"),
                                const_cast<char*>(script.c_str()),   const_cast<char*>(served.c_str()),
                                const_cast<char*>(portFile.c_str()), nullptr};
        if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("python3 did not start");
        if (!testing::eventually([&] { return fs::exists(portFile); }, std::chrono::seconds(60)))
            throw std::runtime_error("the file server did not start");
        std::ifstream(portFile) >> port_;
    }
    ~RestoreImageFileServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    fs::path served() const { return folder_ / "served"; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }

private:
    fs::path folder_;
    pid_t pid_ = 0;
    std::string port_;
};

// This host downloads a configured image for real into the cache, then says it cannot install
// macOS; a missing image leaves nothing under its cache name.
TEST(MacVMRestoreImageDownload, FetchesTheConfiguredImageWholeIntoTheCache) {
    BaseBuilderRig rig;
    RestoreImageFileServer server(rig.dir.path / "web");
    std::string image(3 << 20, '\0');
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 131 % 251);
    std::ofstream(server.served() / "UniversalMac_27.1.ipsw", std::ios::binary) << image;

    MacVMBaseBuilder::Options options;
    options.passes = rig.passes;
    options.restoreImages = std::make_shared<MacVMHostRestoreImageSource>(
        HTTPSClient::create(rig.loop.executor(), HTTPSClient::Options{true}), rig.loop.executor());
    rig.builder = MacVMBaseBuilder::make(rig.loop.executor(), options);
    rig.builder->attach(rig.environment, rig.sink);

    rig.settings().set(MacVMSettings::restoreImageURLKey, server.url("/UniversalMac_27.1.ipsw"));
    try {
        rig.run(rig.builder->buildBaseImage(std::nullopt));
        ADD_FAILURE() << "macOS was installed on this host";
    } catch (const MacVMError& error) {
        EXPECT_EQ(error.payload(), MacVMHostRestoreImageSource::needsMacHost);
    }
    const fs::path cached = rig.root / "restore" / "UniversalMac_27.1.ipsw";
    ASSERT_TRUE(fs::exists(cached));
    std::ifstream in(cached, std::ios::binary);
    EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) == image);
    EXPECT_FALSE(rig.snapshot().building);

    rig.settings().set(MacVMSettings::restoreImageURLKey, server.url("/missing.ipsw"));
    EXPECT_THROW(rig.run(rig.builder->buildBaseImage(std::nullopt)), std::exception);
    EXPECT_FALSE(fs::exists(rig.root / "restore" / "missing.ipsw"));
    for (const auto& entry : fs::directory_iterator(rig.root / "restore"))
        EXPECT_EQ(entry.path().filename(), "UniversalMac_27.1.ipsw") << "no partial file is left";
}

} // namespace
} // namespace morvane
