// The host folders an emulated guest is given: which of a guest's mounts become 9p shares, and
// how they reach the emulator's command line.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "MorvaneCore/Guests/QemuMachine.h"
#include "Support/TempDir.h"

namespace {

using morvane::MacVMSpec;
using morvane::QemuAccel;
using morvane::QemuMachineConfig;

bool qemuSharesContain(const std::vector<std::string>& argv, const std::vector<std::string>& run) {
    return std::search(argv.begin(), argv.end(), run.begin(), run.end()) != argv.end();
}

TEST(QemuMachineShares, SharesEachExistingFolderUnderAPlainNameOnly) {
    morvane::testing::TempDir folder("qemu-shares");
    const std::string tree = (folder.path / "tree, with a comma").string();
    std::filesystem::create_directory(tree);
    const auto mount = [](std::string host, std::string name, bool readOnly = false) {
        return MacVMSpec::Mount{.host = std::move(host), .name = std::move(name), .readOnly = readOnly};
    };
    const std::vector<QemuMachineConfig::Share> shares = morvane::qemuSharesOf({
        mount(tree, "workspace"),
        mount(folder.path.string(), "ref-1.2_x", true),
        // Nothing the guest's root would make a folder of outside the share root, and no folder
        // the emulator would refuse to start without.
        mount(tree, ".."),
        mount(tree, "a/b"),
        mount(tree, ""),
        mount(tree, "two words"),
        mount(tree, std::string(65, 'n')),
        mount((folder.path / "missing").string(), "missing"),
        mount("", "empty"),
    });
    EXPECT_EQ(shares, (std::vector<QemuMachineConfig::Share>{
                          {tree, "morvane-workspace", false},
                          {folder.path, "morvane-ref-1.2_x", true},
                      }));

    QemuMachineConfig config;
    config.runtimeDirectory = folder.path / "run";
    config.shares = shares;
    const std::vector<std::string> argv = morvane::qemuCommandLine(config, QemuAccel::tcg);
    // A comma in a path cannot add options of its own.
    EXPECT_TRUE(qemuSharesContain(
        argv, {"-fsdev",
               "local,id=share0,path=" + folder.path.string() + "/tree,, with a comma,security_model=none",
               "-device", "virtio-9p-pci,fsdev=share0,mount_tag=morvane-workspace"}));
    EXPECT_TRUE(qemuSharesContain(
        argv, {"-fsdev", "local,id=share1,path=" + folder.path.string() + ",security_model=none,readonly=on",
               "-device", "virtio-9p-pci,fsdev=share1,mount_tag=morvane-ref-1.2_x"}));

    config.shares.clear();
    const std::vector<std::string> bare = morvane::qemuCommandLine(config, QemuAccel::tcg);
    EXPECT_EQ(std::count(bare.begin(), bare.end(), "-fsdev"), 0);
}

// The guest mounts every share it is given at boot, and the emulator will not save a guest with a
// 9p share mounted: such a machine says it cannot save, so that the engine keeps it paused in
// memory instead of trying.
TEST(QemuMachineShares, AMachineWithSharesCannotSaveItsState) {
    morvane::testing::TempDir folder("qemu-shares-save");
    boost::asio::io_context context;
    QemuMachineConfig config;
    config.runtimeDirectory = folder.path / "run";
    EXPECT_TRUE(morvane::QemuMachine(context.get_executor(), config, "bare").canSaveState());
    config.shares = {{folder.path, "morvane-workspace", false}};
    EXPECT_FALSE(morvane::QemuMachine(context.get_executor(), config, "shared").canSaveState());
}

} // namespace
