// The folder-sharing devices of a macOS guest: which mounts get a device of their own and what
// the automount device holds.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/GuestBases/MacVMMacConfiguration.h"

namespace {

using morvane::MacVMShareDevice;
using morvane::MacVMSpec;

// The defaults describe a plain mount, which ends up as a directory of the shared automount
// device. Only `recreate` or a guest path can move a mount to a device of its own, and an empty
// guest path does not count as one.
MacVMSpec::Mount shareDevicesMount(std::string host, std::string name, bool readOnly = false,
                                   bool recreate = false,
                                   std::optional<std::string> guestPath = std::nullopt) {
    return {.host = std::move(host),
            .name = std::move(name),
            .readOnly = readOnly,
            .recreateHostPath = recreate,
            .guestPath = std::move(guestPath)};
}

// `index` is the mount's place in the whole mount list, counted from 0, and not a running count of
// own devices. In the last case "y" is the third mount and the second own device, so its tag is
// "morvane-mount-2". The single directory has an empty name.
MacVMShareDevice shareDevicesOwn(std::size_t index, std::string target, std::string host,
                                 bool readOnly = false) {
    return {.automount = false,
            .tag = "morvane-mount-" + std::to_string(index),
            .guestTarget = std::move(target),
            .directories = {{"", std::move(host), readOnly}}};
}

// The automount device carries neither tag nor target. The directories are compared in order, so
// list them in the order in which their names first appear among the mounts.
MacVMShareDevice shareDevicesAutomount(std::vector<MacVMShareDevice::Directory> directories) {
    return {.automount = true, .tag = "", .guestTarget = "", .directories = std::move(directories)};
}

// Whole device lists are compared, so a case pins the order of devices as well as their contents:
// own devices first, the automount device last, and no automount device when no mount is left for
// it.
TEST(MacVMShareDevices, LaysOutOwnDevicesInMountOrderThenOneAutomount) {
    struct Case {
        const char* what;
        std::vector<MacVMSpec::Mount> mounts;
        std::vector<MacVMShareDevice> devices;
    };
    // For a repeated name the first place and the last values win: "/a" as work, "/r" as ref, then
    // "/b" as work read-only gives work at "/b" first and ref second.
    const std::vector<Case> cases{
        {"no mounts, no devices", {}, {}},
        {"plain mounts share the automount device",
         {shareDevicesMount("/w", "work"), shareDevicesMount("/r", "ref", true)},
         {shareDevicesAutomount({{"work", "/w", false}, {"ref", "/r", true}})}},
        {"a later mount of a name replaces the earlier one in its place",
         {shareDevicesMount("/a", "work"), shareDevicesMount("/r", "ref"),
          shareDevicesMount("/b", "work", true)},
         {shareDevicesAutomount({{"work", "/b", true}, {"ref", "/r", false}})}},
        {"the host path recreated gets a device numbered by its place in the list",
         {shareDevicesMount("/r", "ref"), shareDevicesMount("/Users/me/p", "work", false, true)},
         {shareDevicesOwn(1, "/Users/me/p", "/Users/me/p"), shareDevicesAutomount({{"ref", "/r", false}})}},
        {"a guest path wins over the host path",
         {shareDevicesMount("/h", "work", true, true, "/opt/work")},
         {shareDevicesOwn(0, "/opt/work", "/h", true)}},
        {"a guest path where the automount shows the name anyway",
         {shareDevicesMount("/h", "work", false, false, "/Volumes/My Shared Files/work")},
         {shareDevicesAutomount({{"work", "/h", false}})}},
        {"an empty guest path or host path gets no device of its own",
         {shareDevicesMount("/h", "a", false, false, ""), shareDevicesMount("", "b", false, true)},
         {shareDevicesAutomount({{"a", "/h", false}, {"b", "", false}})}},
        {"own devices keep their numbers around automount entries",
         {shareDevicesMount("/x", "x", false, true), shareDevicesMount("/s", "s"),
          shareDevicesMount("/y", "y", false, false, "/opt/y")},
         {shareDevicesOwn(0, "/x", "/x"), shareDevicesOwn(2, "/opt/y", "/y"),
          shareDevicesAutomount({{"s", "/s", false}})}},
    };
    // `what` is printed on a mismatch, since the loop would otherwise not show which case failed.
    for (const Case& c : cases)
        EXPECT_EQ(morvane::macShareDevices(c.mounts), c.devices) << c.what;
}

} // namespace
