/*
 * Compares control snapshots and the small values inside them, and checks the identities, labels
 * and emptiness test those values derive. One builder fills a complete snapshot; the first test
 * compares two builds of it, then changes one field at a time and expects inequality. The
 * remaining tests build statuses, guest entries and lock lists directly, so they need no store,
 * database or event loop. The table of changes reaches into the builder's lists by index, so the
 * builder's order and its optional values are part of what that test relies on.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/AppStore/State/ControlSnapshot.h"
#include "MorvaneCore/Containers/ImageUpdateStatus.h"

namespace morvane {
namespace {

// Fixed rather than read from a clock, so that two separately built snapshots carry equal times.
const Date snapshotTime = Date::fromUnixSeconds(1'700'000'000);

// Every part derives from the id: "a" gives session "a", title "Chat a" and task "edit a".
LockParticipant participant(const std::string& id) {
    return {SessionID(id), "Chat " + id, "edit " + id};
}

// A picture with something in every part.
ControlSnapshot fullSnapshot() {
    ControlSnapshot s;
    s.container = {true, true, true, {{"Claude", "morvane-claude", true}},    4,
                   8,    2,    1,    ContainerResourceSample{512, 1024, 12.5}};
    // The second entry has no status, which lets a change go from nothing known to a status.
    s.autoship = {{SessionID("a"), "Autoship", "main", ShipStatus::queued(1)},
                  {SessionID("b"), "Idle", "main", std::nullopt}};
    // One conflict seen from both sides: "b" waits for src/a.ts in the file's list, and its own
    // waiter entry names "a" as the blocker. The third list holds a path that is being released.
    s.locks = {{{"src/a.ts", {participant("a")}, {participant("b")}}},
               {{SessionID("b"), "Chat b", "edit b", {"src/a.ts"}, {participant("a")}}},
               {"src/old.ts"}};
    s.activity = {{"E1", SessionID("a"), "Autoship", InterceptorTool::gh, "pr.merge", "Merge pull request #7",
                   "arrow.triangle.merge", true, 0, snapshotTime}};
    // The two commands must differ, or swapping them would change nothing. C1, at index 1, has no
    // duration, so setting it to 0 checks that a missing duration and a zero one are unequal.
    s.commands = {{"C2", SessionID("a"), "Autoship", "ls", "list", "List src", "list.bullet", false, 0, 3,
                   "a.ts", CommandInterceptorEvent::Source::tracer, snapshotTime},
                  {"C1", SessionID("a"), "Autoship", "rm", "delete", "Delete build (recursive, forced)",
                   "trash", true, 1, std::nullopt, "", CommandInterceptorEvent::Source::shim, snapshotTime}};
    s.vms = {{SessionID("a"), "morvane-vm-a", "Chat a", GuestOS::linux, ControlVMStatus::running(),
              MacVMResourceSample{3, 4, 5}, std::nullopt, true}};
    return s;
}

// Each change touches one field deep inside; the poller must see every one of them.
TEST(ControlSnapshot, EqualOnlyWhenEveryPartIsEqual) {
    EXPECT_EQ(fullSnapshot(), fullSnapshot());
    EXPECT_EQ(ControlSnapshot{}, ControlSnapshot{});
    // The lambdas capture nothing, which lets them convert to plain function pointers;
    // snapshotTime is reachable because it is a namespace constant.
    const std::vector<std::pair<const char*, void (*)(ControlSnapshot&)>> changes = {
        {"a command's time",
         [](ControlSnapshot& s) { s.commands[1].at = snapshotTime.addingSeconds(0.001); }},
        {"a command's duration", [](ControlSnapshot& s) { s.commands[1].durationMs = 0; }},
        {"the order of commands", [](ControlSnapshot& s) { std::swap(s.commands[0], s.commands[1]); }},
        {"a git event's exit", [](ControlSnapshot& s) { s.activity[0].exitCode = 1; }},
        {"the container's sample", [](ControlSnapshot& s) { s.container.usage->cpuPercent = 12.6; }},
        {"a missing sample", [](ControlSnapshot& s) { s.container.usage.reset(); }},
        {"a container entry", [](ControlSnapshot& s) { s.container.entries[0].running = false; }},
        {"a queue position", [](ControlSnapshot& s) { s.autoship[0].status = ShipStatus::queued(2); }},
        {"a status learned", [](ControlSnapshot& s) { s.autoship[1].status = ShipStatus::merging(); }},
        {"a lock's waiter", [](ControlSnapshot& s) { s.locks.files[0].waiters.clear(); }},
        {"a waiter's blocker task",
         [](ControlSnapshot& s) { s.locks.waiters[0].blockedBy[0].task = "other"; }},
        {"a released path", [](ControlSnapshot& s) { s.locks.releasing.clear(); }},
        {"a guest's status", [](ControlSnapshot& s) { s.vms[0].status = ControlVMStatus::booting(); }},
        {"a guest's sample", [](ControlSnapshot& s) { s.vms[0].usage->memoryUsedBytes = 5; }},
        {"a guest's detail", [](ControlSnapshot& s) { s.vms[0].detail = "Booting"; }},
    };
    for (const auto& [what, change] : changes) {
        // A fresh snapshot for each row keeps changes from adding up, so an inequality can come
        // only from the row named in the message.
        ControlSnapshot changed = fullSnapshot();
        change(changed);
        EXPECT_NE(changed, fullSnapshot()) << what;
    }
}

// Values carried by a status take part in equality: the flag of a suspended guest, and the reason
// of an unknown image status.
TEST(ControlVMStatus, SuspendedGuestsDifferByWhereTheirMemoryWent) {
    EXPECT_NE(ControlVMStatus::suspended(true), ControlVMStatus::suspended(false));
    EXPECT_EQ(ControlVMStatus::suspended(true), ControlVMStatus::suspended(true));
    EXPECT_NE(ControlVMStatus::running(), ControlVMStatus::resuming());
    EXPECT_NE(ControlVMStatus::booting(), ControlVMStatus::suspended(false));
    EXPECT_EQ(ControlVMStatus::running(), ControlVMStatus::running());
    EXPECT_NE(ImageUpdateStatus::unknown("no local digest"), ImageUpdateStatus::unknown("offline"));
    EXPECT_EQ(ImageUpdateStatus::unknown("offline"), ImageUpdateStatus::unknown("offline"));
}

TEST(ControlVMEntry, KindLabelFollowsTheOSAndTheNameIsTheRow) {
    ControlVMEntry linuxGuest{std::nullopt, "base", "Preparing base image", GuestOS::linux};
    ControlVMEntry macGuest{SessionID("s"), "base", "Chat s", GuestOS::macOS};
    EXPECT_EQ(linuxGuest.kindLabel(), "Linux");
    EXPECT_EQ(macGuest.kindLabel(), "macOS");
    // One row for the interface, two different values.
    EXPECT_EQ(linuxGuest.id(), macGuest.id());
    // The shared id "base" comes from the name, while session, title and system differ. An equal
    // id therefore says nothing about equal content.
    EXPECT_NE(linuxGuest, macGuest);
}

TEST(LockQueueSnapshot, EmptyOnlyWithNothingInAnyList) {
    EXPECT_TRUE(LockQueueSnapshot{}.isEmpty());
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // argument at the commas between braces.
    EXPECT_FALSE((LockQueueSnapshot{{}, {}, {"src/a.ts"}}.isEmpty()));
    EXPECT_FALSE((LockQueueSnapshot{{{"src/a.ts", {}, {}}}, {}, {}}.isEmpty()));
    // A waiter with empty texts and lists still counts as an entry.
    EXPECT_FALSE((LockQueueSnapshot{{}, {{SessionID("w"), "", "", {}, {}}}, {}}.isEmpty()));
    EXPECT_EQ(participant("a").id(), "a");
    EXPECT_EQ((FileLock{"src/a.ts", {}, {}}.id()), "src/a.ts");
}

} // namespace
} // namespace morvane
