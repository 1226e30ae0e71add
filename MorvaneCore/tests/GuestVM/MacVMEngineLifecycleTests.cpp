// Parking guests in memory and on disk, bringing them back, restarting, removing, and the
// screens the engine serves meanwhile; the guests are the real guest agent as local processes.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "MacVMEngineRig.h"

namespace {

using morvane::GuestOS;
using morvane::MacVMEntry;
using morvane::MacVMHostEngine;
using morvane::engine_rig::EngineRig;
using morvane::engine_rig::EngineRigGuest;
using morvane::engine_rig::EngineRigSurface;

// Drives a whole engine through a rig that finishes each operation before the next starts, so the
// order of the lines is the order of events. A plain rig guest is suspended by stopping its
// process in memory and keeps its slot. A guest made as savingAgent is suspended to a state file
// in its instance folder and gives the slot up. The tests follow the guest through the engine's
// answers, the files under the rig's storage folder and the calls its surface records.
std::vector<std::uint8_t> lifecycleTestsBytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Gives the one-letter state of a process from /proc, where T means stopped, or a question mark
// when the process is gone and the text is empty.
char lifecycleTestsProcessState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold blanks or a closing parenthesis,
    // so the last one is searched. In "42 (a b) T 1" it is at index 7 and the state at index 9.
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST(MacVMEngineLifecycle, PausesInMemoryKeepingTheFrameItShowedThenResumes) {
    EngineRig rig;
    auto surface = std::make_shared<EngineRigSurface>();
    surface->setFrame("before");
    rig.run(rig.engine().setSurfaceHost(surface));
    rig.run(rig.engine().ensureRunning(EngineRig::spec("paused")));
    EXPECT_TRUE(rig.run(rig.engine().hasCaptureSurface("paused")));
    // A surface alone allows captures. Computer actions also need computerUse in the spec, as the
    // next test sets it.
    EXPECT_FALSE(rig.run(rig.engine().hasComputerSurface("paused")));

    // A local guest's state cannot be saved: it stays paused in memory, holding its slot.
    EXPECT_TRUE(rig.run(rig.engine().suspend("paused")));
    const pid_t pid = *rig.lastPid("paused");
    // The stop may show in /proc a moment after suspend has returned, so the state is polled and
    // not read once.
    EXPECT_TRUE(
        morvane::engine_rig::engineRigEventually([&] { return lifecycleTestsProcessState(pid) == 'T'; }));
    // Paused and live together mark a guest held in memory. One suspended to disk is paused but
    // not live.
    EXPECT_TRUE(rig.run(rig.engine().isPaused("paused")));
    EXPECT_TRUE(rig.run(rig.engine().isLive("paused")));
    // The first flag after the system is paused. The third one is false here and true for a guest
    // whose state went to disk.
    EXPECT_EQ(rig.run(rig.engine().runningVMs()),
              (std::vector<MacVMEntry>{{"paused", std::nullopt, GuestOS::linux, true, false, false, false}}));
    // Suspending a guest that is already paused succeeds again and changes nothing.
    EXPECT_TRUE(rig.run(rig.engine().suspend("paused")));

    // While paused the screen is the frame from before the pause, whatever the surface shows.
    surface->setFrame("after");
    EXPECT_EQ(rig.run(rig.engine().captureScreenData("paused")), lifecycleTestsBytes("before"));
    // The same kept frame, this time as Base64 text.
    EXPECT_EQ(rig.run(rig.engine().captureScreen("paused")), "YmVmb3Jl");

    // A paused ready guest asked for again is resumed.
    EXPECT_EQ(rig.run(rig.engine().ensureRunning(EngineRig::spec("paused"))).name, "paused");
    EXPECT_FALSE(rig.run(rig.engine().isPaused("paused")));
    // Resume returns false when the guest is already running.
    EXPECT_FALSE(rig.run(rig.engine().resume("paused")));
    EXPECT_EQ(rig.run(rig.engine().captureScreenData("paused")), lifecycleTestsBytes("after"));
    // A command that answers shows that the process really runs again, not just that the flag was
    // cleared.
    EXPECT_EQ(rig.run(rig.engine().run("paused", "echo back", {}, {}, false, 30'000'000'000ULL)).stdout,
              "back");

    rig.run(rig.engine().stop("paused"));
    // One attach and one detach for the guest's whole life: pausing and resuming leave the surface
    // attached. After the stop, captures, suspend and resume answer with nothing or false and do
    // not throw.
    EXPECT_EQ(surface->calls(), (std::vector<std::string>{"attach paused", "detach paused"}));
    EXPECT_EQ(rig.run(rig.engine().captureScreenData("paused")), std::nullopt);
    EXPECT_FALSE(rig.run(rig.engine().suspend("paused")));
    EXPECT_FALSE(rig.run(rig.engine().resume("paused")));
}

TEST(MacVMEngineLifecycle, ComputerUseOfAGuestWithASurfaceGoesThroughTheSurface) {
    EngineRig rig;
    auto surface = std::make_shared<EngineRigSurface>();
    surface->setFrame("screen");
    rig.run(rig.engine().setSurfaceHost(surface));
    auto spec = EngineRig::spec("driven");
    spec.computerUse = true;
    rig.run(rig.engine().ensureRunning(spec));
    EXPECT_TRUE(rig.run(rig.engine().hasComputerSurface("driven")));
    morvane::MacVMComputerAction screenshot;
    screenshot.action = "screenshot";
    const auto result = rig.run(rig.engine().performComputerAction("driven", screenshot));
    // This is Base64 of the frame given to the surface, so the picture can only have come from
    // there.
    EXPECT_EQ(result.imageBase64, "c2NyZWVu") << result.summary;
}

TEST(MacVMEngineLifecycle, SuspendsToDiskFreeingTheSlotAndRestoresOnResume) {
    EngineRig rig([](const std::string&) { return EngineRigGuest::savingAgent; });
    // With a single slot, the boot of the second guest below proves that the suspended one gave
    // its slot back.
    rig.setSetting("morvane.macvm.maxConcurrent", 1);
    rig.run(rig.engine().ensureRunning(EngineRig::spec("saved")));
    const auto saved = rig.storage() / "instances" / "saved" / "SavedState.qemu";

    EXPECT_TRUE(rig.run(rig.engine().suspend("saved")));
    EXPECT_TRUE(std::filesystem::exists(saved));
    EXPECT_FALSE(rig.run(rig.engine().isLive("saved")));
    EXPECT_TRUE(rig.run(rig.engine().isPaused("saved")));
    EXPECT_EQ(rig.run(rig.engine().runningVMs()),
              (std::vector<MacVMEntry>{{"saved", std::nullopt, GuestOS::linux, true, false, true, false}}));
    // A guest on disk is still listed as paused, yet it does not count as background activity.
    EXPECT_FALSE(rig.run(rig.engine().holdsBackgroundActivity()));
    // Its slot is free: another guest boots without waiting.
    rig.run(rig.engine().ensureRunning(EngineRig::spec("other")));
    // The other guest has to go first, since the resumed one needs the only slot again.
    rig.run(rig.engine().stop("other"));

    EXPECT_TRUE(rig.run(rig.engine().resume("saved")));
    // The state file is used up by the restore, so a later boot cannot return to this old moment.
    // The absent restore failure below tells a true restore from a cold boot in its place.
    EXPECT_FALSE(std::filesystem::exists(saved));
    EXPECT_TRUE(rig.run(rig.engine().isLive("saved")));
    EXPECT_FALSE(rig.run(rig.engine().isPaused("saved")));
    EXPECT_EQ(rig.run(rig.engine().takeRestoreFailure("saved")), std::nullopt);
    EXPECT_EQ(rig.run(rig.engine().run("saved", "echo restored", {}, {}, false, 30'000'000'000ULL)).stdout,
              "restored");

    // Stopping a guest suspended to disk forgets it and its state: the next boot is cold.
    EXPECT_TRUE(rig.run(rig.engine().suspend("saved")));
    rig.run(rig.engine().stop("saved"));
    EXPECT_FALSE(std::filesystem::exists(saved));
    EXPECT_FALSE(rig.run(rig.engine().isPaused("saved")));
    EXPECT_TRUE(rig.run(rig.engine().runningVMs()).empty());
}

TEST(MacVMEngineLifecycle, AStateThatCannotBeRestoredColdBootsAndSaysSoOnce) {
    // The state's own name, and the one guests suspended by earlier versions left behind.
    for (const char* fileName : {"SavedState.qemu", "SavedState.vzvmsave"}) {
        SCOPED_TRACE(fileName);
        EngineRig rig([](const std::string&) { return EngineRigGuest::savingAgent; });
        // This first boot and stop create the instance folder. The bad file is written after the
        // stop, because stopping discards a saved state.
        rig.run(rig.engine().ensureRunning(EngineRig::spec("broken")));
        rig.run(rig.engine().stop("broken"));
        const auto saved = rig.storage() / "instances" / "broken" / fileName;
        std::ofstream(saved) << "not a machine state";

        // A bad state must not fail the boot: the guest still comes up, only cold.
        EXPECT_EQ(rig.run(rig.engine().ensureRunning(EngineRig::spec("broken"))).name, "broken");
        // The unreadable file is deleted as well, or each later boot would fail on it again.
        EXPECT_FALSE(std::filesystem::exists(saved));
        EXPECT_EQ(rig.run(rig.engine().takeRestoreFailure("broken")),
                  MacVMHostEngine::restoreFailureNote("the saved state is unreadable"));
        // Taking the note clears it, so it is told once.
        EXPECT_EQ(rig.run(rig.engine().takeRestoreFailure("broken")), std::nullopt);
        EXPECT_EQ(rig.run(rig.engine().run("broken", "echo cold", {}, {}, false, 30'000'000'000ULL)).stdout,
                  "cold");
    }
}

TEST(MacVMEngineLifecycle, AStateSavedUnderTheEarlierNameIsRestoredAndNotAgain) {
    EngineRig rig([](const std::string&) { return EngineRigGuest::savingAgent; });
    rig.run(rig.engine().ensureRunning(EngineRig::spec("kept")));
    ASSERT_TRUE(rig.run(rig.engine().suspend("kept")));
    const auto folder = rig.storage() / "instances" / "kept";
    // The content stays a valid state and only its name changes, so this checks the lookup by name
    // and not the format.
    std::filesystem::rename(folder / "SavedState.qemu", folder / "SavedState.vzvmsave");

    EXPECT_TRUE(rig.run(rig.engine().resume("kept")));
    EXPECT_EQ(rig.run(rig.engine().takeRestoreFailure("kept")), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(folder / "SavedState.vzvmsave"));
    EXPECT_EQ(rig.run(rig.engine().run("kept", "echo restored", {}, {}, false, 30'000'000'000ULL)).stdout,
              "restored");

    // A state of each name: the current one is restored, and the stale one goes with it, so that
    // no later cold boot brings the older state back.
    ASSERT_TRUE(rig.run(rig.engine().suspend("kept")));
    // This text is no machine state. Had the engine picked this file over the current one, the
    // restore would have left a failure note.
    std::ofstream(folder / "SavedState.vzvmsave") << "an older state";
    EXPECT_TRUE(rig.run(rig.engine().resume("kept")));
    EXPECT_EQ(rig.run(rig.engine().takeRestoreFailure("kept")), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(folder / "SavedState.qemu"));
    EXPECT_FALSE(std::filesystem::exists(folder / "SavedState.vzvmsave"));
}

TEST(MacVMEngineLifecycle, RestartsWithTheLastSpecAndRemovesBundles) {
    EngineRig rig;
    rig.run(rig.engine().ensureRunning(EngineRig::spec("again")));
    rig.run(rig.engine().restart("again"));
    EXPECT_TRUE(rig.run(rig.engine().isLive("again")));
    // A restart makes a new machine and does not reuse the stopped one: one for the boot and one
    // for the restart.
    EXPECT_EQ(rig.machinesMade("again"), 2u);
    // Without a known spec a restart only stops.
    rig.run(rig.engine().restart("never-booted"));
    EXPECT_FALSE(rig.run(rig.engine().isLive("never-booted")));

    // Removing works on a live guest and ends it before its folder goes.
    EXPECT_TRUE(rig.run(rig.engine().remove("again")));
    EXPECT_FALSE(rig.run(rig.engine().isLive("again")));
    EXPECT_FALSE(std::filesystem::exists(rig.storage() / "instances" / "again"));
    EXPECT_FALSE(rig.run(rig.engine().vmExists("again")));
    // Removing an unknown name returns true as well, since the wanted result, no such guest,
    // already holds.
    EXPECT_TRUE(rig.run(rig.engine().remove("never-existed")));
    // Removal also forgets the spec, so this restart has nothing to boot from.
    rig.run(rig.engine().restart("again"));
    EXPECT_FALSE(rig.run(rig.engine().isLive("again")));
}

TEST(MacVMEngineLifecycle, ReconcilingKeepsOnlyTheNamedBundles) {
    EngineRig rig;
    // The folders are made by hand and no guest is booted, so reconciling has to go by what is on
    // disk. The inner folder shows that full bundles are deleted whole and kept ones are left
    // untouched.
    for (const char* name : {"keep", "drop-1", "drop-2"})
        std::filesystem::create_directories(rig.storage() / "instances" / name / "inside");
    rig.run(rig.engine().reconcileDisk({"keep"}));
    EXPECT_TRUE(std::filesystem::exists(rig.storage() / "instances" / "keep" / "inside"));
    EXPECT_FALSE(std::filesystem::exists(rig.storage() / "instances" / "drop-1"));
    EXPECT_FALSE(std::filesystem::exists(rig.storage() / "instances" / "drop-2"));
    // An empty list means keep nothing, not keep everything. The instances folder itself stays, as
    // is_empty would throw without it.
    rig.run(rig.engine().reconcileDisk({}));
    EXPECT_TRUE(std::filesystem::is_empty(rig.storage() / "instances"));
}

TEST(MacVMEngineLifecycle, TheRegistryStreamShowsEachChangeFromTheFirstSnapshot) {
    EngineRig rig;
    auto changes = rig.run(rig.engine().changes());
    // The first read returns the registry as it stands, here empty, without waiting for a change.
    EXPECT_EQ(rig.run(changes->next()), std::vector<MacVMEntry>{});
    rig.run(rig.engine().ensureRunning(EngineRig::spec("watched")));
    // A reader that falls behind sees the newest snapshot only.
    EXPECT_EQ(rig.run(changes->next()), (std::vector<MacVMEntry>{{"watched", std::nullopt, GuestOS::linux,
                                                                  false, false, false, false}}));
    // A second subscriber gets the registry as it is at once.
    auto late = rig.run(rig.engine().changes());
    EXPECT_EQ(rig.run(late->next())->size(), 1u);
    EXPECT_TRUE(rig.run(rig.engine().suspend("watched")));
    // Going from running to paused in memory is a change of its own, though the list keeps its
    // length.
    EXPECT_TRUE(rig.run(changes->next())->front().paused);
    // One subscriber leaving must not end the stream of the other, which still sees the stop.
    late.reset();
    rig.run(rig.engine().stop("watched"));
    EXPECT_EQ(rig.run(changes->next()), std::vector<MacVMEntry>{});
}

} // namespace
