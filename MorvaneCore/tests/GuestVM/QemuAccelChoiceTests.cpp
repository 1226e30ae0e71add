// The selector of the guests' accelerator against a stand-in emulator: a shell script that answers
// `--version` with the version its folder holds, records each boot and its arguments, and as the
// kernel under hardware virtualisation either reaches the root mount, hangs, or ends without a word.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/GuestBases/LinuxVMConfiguration.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "MorvaneCore/Guests/QemuAccelChoice.h"
#include "MorvaneCore/Guests/QemuMachine.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

namespace morvane {

// Named fields in a failure's message, where the raw bytes of three strings said nothing.
void PrintTo(const QemuHostIdentity& identity, std::ostream* out) {
    *out << "{kernel \"" << identity.kernelRelease << "\", cpu \"" << identity.cpuModel << "\", emulator \""
         << identity.emulatorVersion << "\"}";
}

} // namespace morvane

namespace {

namespace fs = std::filesystem;
using morvane::QemuAccel;
using morvane::QemuAccelChoice;
using morvane::QemuAccelPreference;
using morvane::QemuKVMProbeRecord;

// Longer than the 2 seconds given to a probe and the 10 given to reading the identity, so those
// limits run out first.
constexpr auto accelChoiceBound = std::chrono::seconds(60);

// The version branch exits before anything is recorded, so asking for the version neither counts
// as a boot nor replaces the saved arguments. Descriptor 3 is the guest console. Boots are
// appended, one line each, while argv and pid hold just the latest boot. Because exec keeps the
// process number, the pid file also names the sleeping process. Any other behaviour word, such as
// "ends", matches no case, and the script exits with nothing on the console.
constexpr const char* fakeEmulatorScript = R"sh(#!/bin/sh
here="$(dirname "$0")"
if [ "$1" = --version ]; then cat "$here/version"; exit 0; fi
printf '%s\n' "$@" > "$here/argv"
echo boot >> "$here/boots"
echo $$ > "$here/pid"
case "$(cat "$here/kernel")" in
boots) echo '[    0.912345] Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)' >&3 ;;
hangs) exec sleep 100000 ;;
esac
)sh";

// The stand-in, its kernel file and the verdict store of one test, in a folder of its own.
class FakeEmulator {
public:
    FakeEmulator() {
        program = dir.write("qemu", fakeEmulatorScript, fs::perms::owner_all);
        kernel = dir.write("vmlinuz", "not a kernel");
        setKernel("boots");
        setVersion("QEMU emulator version 7.2.0-fake");
    }

    // The file named "kernel" holds the script's behaviour word; the member kernel is the path of
    // vmlinuz, which is what gets passed to the choice.
    void setKernel(const std::string& behaviour) const { dir.write("kernel", behaviour + "\n"); }
    void setVersion(const std::string& version) const { dir.write("version", version + "\n"); }
    // Before the first boot the file does not exist; the stream then fails at once and the count
    // is 0.
    int boots() const {
        std::ifstream in(dir.path / "boots");
        int count = 0;
        for (std::string line; std::getline(in, line);)
            ++count;
        return count;
    }
    std::vector<std::string> lastArgv() const {
        std::ifstream in(dir.path / "argv");
        std::vector<std::string> argv;
        for (std::string line; std::getline(in, line);)
            argv.push_back(line);
        return argv;
    }

    QemuAccelChoice::Options options(QemuAccelPreference preference = QemuAccelPreference::automatic,
                                     bool kvmUsable = true) {
        QemuAccelChoice::Options options;
        options.emulator = program;
        options.runtimeDirectory = dir.path / "run";
        options.preference = [preference] { return preference; };
        options.kvmUsable = [kvmUsable] { return kvmUsable; };
        options.remembered = [this] { return stored; };
        options.remember = [this](const QemuKVMProbeRecord& record) { stored = record; };
        options.probeBound = std::chrono::seconds(2);
        return options;
    }

    morvane::testing::TempDir dir{"accel-choice"};
    fs::path program;
    fs::path kernel;
    // Empty means no verdict is remembered. Tests clear it or plant a record to steer the next
    // choice.
    std::optional<QemuKVMProbeRecord> stored;
};

class QemuAccelChoiceTest : public ::testing::Test {
protected:
    // Builds a new choice object on each call, so a verdict can pass from one call to the next
    // only through fake.stored.
    QemuAccel choose(QemuAccelChoice::Options options, const fs::path& kernel) {
        return loop.run(QemuAccelChoice::make(loop.executor(), std::move(options))->choose(kernel));
    }
    // Runs the script with --version only, so calling it between choices leaves the boot count
    // alone.
    morvane::QemuHostIdentity identityNow() {
        return loop.run(morvane::currentQemuHostIdentity(fake.program, fake.dir.path / "identity",
                                                         std::chrono::seconds(10)));
    }

    morvane::testing::ThreadLoop loop{accelChoiceBound};
    FakeEmulator fake;
};

TEST_F(QemuAccelChoiceTest, ForcedValuesWinAndAutomaticWithoutKVMTakesTheTranslator) {
    struct Case {
        QemuAccelPreference preference;
        bool kvmUsable;
        std::optional<QemuAccel> expected; // none: the start fails
        const char* fault;
    };
    const Case cases[] = {
        {QemuAccelPreference::tcg, true, QemuAccel::tcg, "forced TCG probed or took KVM"},
        {QemuAccelPreference::kvm, true, QemuAccel::kvm, "forced KVM was probed"},
        {QemuAccelPreference::kvm, false, std::nullopt, "forced KVM switched silently where it cannot run"},
        {QemuAccelPreference::automatic, false, QemuAccel::tcg, "automatic probed without a usable /dev/kvm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        if (c.expected) {
            EXPECT_EQ(choose(fake.options(c.preference, c.kvmUsable), fake.kernel), *c.expected);
        } else {
            // Caught by hand because the text of the error matters, not just its type. A choice
            // that returns is reported as a failure without ending the loop.
            try {
                choose(fake.options(c.preference, c.kvmUsable), fake.kernel);
                ADD_FAILURE() << "the choice returned";
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(error.what(), std::string(morvane::qemuForcedKVMUnusableSentence));
            }
        }
    }
    EXPECT_EQ(fake.boots(), 0);
    EXPECT_FALSE(fake.stored) << "only a probe leaves a verdict";
}

TEST_F(QemuAccelChoiceTest, AKernelThatReachesItsRootMountUnderKVMChoosesKVM) {
    EXPECT_EQ(choose(fake.options(), fake.kernel), QemuAccel::kvm);
    EXPECT_EQ(fake.boots(), 1);
    ASSERT_TRUE(fake.stored);
    EXPECT_TRUE(fake.stored->kvmRuns);
    EXPECT_EQ(fake.stored->identity, identityNow());
    EXPECT_EQ(fake.stored->identity.emulatorVersion, "QEMU emulator version 7.2.0-fake");

    // The kernel alone under KVM, its console on the pipe, ending at its panic.
    const std::vector<std::string> argv = fake.lastArgv();
    // Looks for the value directly after its option. Writing the bound as i + 1 < size keeps an
    // empty list from wrapping the unsigned size below zero.
    const auto follows = [&](const std::string& option, const std::string& value) {
        for (std::size_t i = 0; i + 1 < argv.size(); ++i)
            if (argv[i] == option && argv[i + 1] == value) return true;
        return false;
    };
    EXPECT_TRUE(follows("-accel", "kvm"));
    EXPECT_TRUE(follows("-kernel", fake.kernel.string()));
    // panic=-1 makes the kernel reboot at once when it panics, and -no-reboot, checked below,
    // turns that reboot into the emulator's exit.
    EXPECT_TRUE(follows("-append", "console=ttyS0 panic=-1"));
    // The number must match the descriptor the script writes its console line to.
    EXPECT_TRUE(follows("-serial", "file:/dev/fd/3"));
    // With no initrd and no disk the kernel has no root to mount, so the panic at the root mount
    // is the expected end of a good run.
    for (const char* absent : {"-initrd", "-drive", "-hda", "-netdev"})
        EXPECT_EQ(std::find(argv.begin(), argv.end(), absent), argv.end()) << absent;
    EXPECT_NE(std::find(argv.begin(), argv.end(), "-no-reboot"), argv.end());
}

TEST_F(QemuAccelChoiceTest, AKernelThatNeverGetsThereChoosesTheTranslatorAndItsEmulatorIsReaped) {
    // Hanging holds the console open until the bound; ending without the line closes it at once.
    for (const char* behaviour : {"hangs", "ends"}) {
        SCOPED_TRACE(behaviour);
        // Without this the second round would find the first round's verdict under the same
        // identity and never boot.
        fake.stored.reset();
        fake.setKernel(behaviour);
        EXPECT_EQ(choose(fake.options(), fake.kernel), QemuAccel::tcg);
        ASSERT_TRUE(fake.stored);
        EXPECT_FALSE(fake.stored->kvmRuns);
        const pid_t pid = std::stoi(fake.dir.read("pid"));
        errno = 0;
        // Signal 0 only asks whether the process exists. A process that has ended but was not
        // waited for still exists, so ESRCH shows that it was both ended and collected.
        EXPECT_EQ(::kill(pid, 0), -1) << "the probe's emulator " << pid << " still runs, or was not reaped";
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST_F(QemuAccelChoiceTest, TheVerdictIsReusedUntilTheMachinesIdentityChanges) {
    EXPECT_EQ(choose(fake.options(), fake.kernel), QemuAccel::kvm);
    // The behaviour word is not part of the identity. A new probe would now give TCG, so getting
    // KVM shows that the stored verdict was used.
    fake.setKernel("ends");
    EXPECT_EQ(choose(fake.options(), fake.kernel), QemuAccel::kvm) << "the remembered verdict holds";
    EXPECT_EQ(fake.boots(), 1);

    // The changed version no longer matches the record, so the script boots again, this time in
    // its "ends" mode.
    fake.setVersion("QEMU emulator version 8.0.0-fake");
    EXPECT_EQ(choose(fake.options(), fake.kernel), QemuAccel::tcg) << "a new emulator is probed again";
    EXPECT_EQ(fake.boots(), 2);

    // Each part of the identity, changed in the remembered record, makes the next choice probe.
    const morvane::QemuHostIdentity now = identityNow();
    fake.setKernel("boots");
    using Field = std::string morvane::QemuHostIdentity::*;
    int expectedBoots = 2;
    for (const Field field : {&morvane::QemuHostIdentity::kernelRelease, &morvane::QemuHostIdentity::cpuModel,
                              &morvane::QemuHostIdentity::emulatorVersion}) {
        // The planted record says KVM does not run while the script would now boot. Reusing the
        // record would give TCG; only a new probe gives KVM. One field differs per round, so each
        // is shown to count by itself, and the boots go from 2 to 3, 4 and 5.
        QemuKVMProbeRecord older{false, now};
        older.identity.*field += " (another)";
        fake.stored = older;
        EXPECT_EQ(choose(fake.options(), fake.kernel), QemuAccel::kvm);
        EXPECT_EQ(fake.boots(), ++expectedBoots);
        ASSERT_TRUE(fake.stored);
        // The new probe replaces the altered record with one for the present identity.
        EXPECT_EQ(fake.stored->identity, now);
    }
}

// The reactor hands an event it holds for a descriptor closed meanwhile to the next descriptor
// registered in its place: here the version probe's watch of its emulator, which must still wait
// for the emulator's answer rather than read an empty log.
TEST_F(QemuAccelChoiceTest, TheVersionIsReadOnlyOnceTheEmulatorHasEnded) {
    // A context of its own, run by the test thread, keeps the order of the steps below fixed.
    boost::asio::io_context context;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const morvane::UniqueFd writer(ends[1]);
    // Takes ownership of the read end; the write end belongs to writer and stays open to the end
    // of the test.
    auto closing = std::make_unique<boost::asio::posix::stream_descriptor>(context, ends[0]);
    closing->async_wait(boost::asio::posix::descriptor_base::wait_read,
                        [](const boost::system::error_code&) {});
    // Written before the context runs, so the read end is already readable when the reactor first
    // looks.
    ASSERT_EQ(::write(writer.get(), "x", 1), 1);
    std::future<morvane::QemuHostIdentity> identity;
    // Closing the old descriptor and starting the version probe in one handler leaves no turn of
    // the loop between them in which the pending event could be dealt with separately.
    boost::asio::post(context, [&] {
        closing.reset();
        identity =
            boost::asio::co_spawn(context,
                                  morvane::currentQemuHostIdentity(fake.program, fake.dir.path / "identity",
                                                                   std::chrono::seconds(10)),
                                  boost::asio::use_future);
    });
    // Returns once no work is left, so the future is ready when it is read below.
    context.run();
    EXPECT_EQ(identity.get().emulatorVersion, "QEMU emulator version 7.2.0-fake");
}

TEST_F(QemuAccelChoiceTest, CallersThatAskTogetherShareOneProbe) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Both calls must go to the same object: the sharing is between callers of one choice, and
    // neither finds a stored verdict at the start. Probing separately would record two boots.
    auto choice = QemuAccelChoice::make(loop.executor(), fake.options());
    const auto [first, second] = loop.run(choice->choose(fake.kernel) && choice->choose(fake.kernel));
    EXPECT_EQ(first, QemuAccel::kvm);
    EXPECT_EQ(second, QemuAccel::kvm);
    EXPECT_EQ(fake.boots(), 1);
}

// A verdict stored here would carry the host's current identity and be reused once a kernel is
// present, so the fallback must leave the store empty.
TEST_F(QemuAccelChoiceTest, WithoutAKernelToProbeWithTheTranslatorIsTakenAndNothingRemembered) {
    EXPECT_EQ(choose(fake.options(), fake.dir.path / "no-such-vmlinuz"), QemuAccel::tcg);
    EXPECT_EQ(fake.boots(), 0);
    EXPECT_FALSE(fake.stored);
}

// The factory given an accelerator of its own keeps to it; one given none takes the request's, and
// a request with none leaves the machine to its own default.
TEST(QemuMachineFactoryAccelerator, TheFactorysOwnWinsThenTheRequestsThenTheMachinesDefault) {
    // The default depends on the host, so the expectations are derived from it. Using the opposite
    // value for an explicit setting makes it distinguishable from the default. On a host with KVM,
    // the third row has the factory say TCG and the request KVM, and expects TCG.
    const QemuAccel machineDefault = morvane::kvmUsable() ? QemuAccel::kvm : QemuAccel::tcg;
    const QemuAccel otherThanDefault = machineDefault == QemuAccel::kvm ? QemuAccel::tcg : QemuAccel::kvm;
    struct Case {
        std::optional<QemuAccel> factory, request;
        QemuAccel expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, machineDefault},
        {std::nullopt, otherThanDefault, otherThanDefault},
        {otherThanDefault, machineDefault, otherThanDefault},
        {otherThanDefault, std::nullopt, otherThanDefault},
    };
    morvane::testing::TempDir dir("accel-factory");
    std::filesystem::create_directories(dir.path / "bundle");
    std::ofstream(dir.path / "bundle" / "vmlinux") << "kernel";
    boost::asio::io_context context;
    for (const Case& c : cases) {
        morvane::MacVMMachineRequest request;
        request.name = "guest";
        request.bundle.root = dir.path / "bundle";
        request.accel = c.request;
        // The machine is only built, never started, and the context is never run; the bundle's
        // kernel can therefore be a file of plain text.
        const morvane::MacVMMachine machine =
            morvane::qemuMachineFactory(dir.path / "run", c.factory)(request, context.get_executor());
        const auto qemu = std::dynamic_pointer_cast<morvane::QemuMachine>(machine.instance);
        ASSERT_TRUE(qemu);
        EXPECT_EQ(qemu->accelerator(), c.expected);
    }
}

TEST(QemuAccelPreferenceCoding, RawValuesRoundTripAndNothingElseReads) {
    for (const auto preference :
         {QemuAccelPreference::automatic, QemuAccelPreference::kvm, QemuAccelPreference::tcg})
        EXPECT_EQ(morvane::qemuAccelPreferenceFromRaw(morvane::rawValue(preference)), preference);
    EXPECT_EQ(morvane::rawValue(QemuAccelPreference::automatic), "auto");
    // "automatic" is the enumerator's name, not its raw value "auto". The others check that an
    // empty string, a change of case and a trailing space are refused.
    for (const char* other : {"", "automatic", "KVM", "tcg "})
        EXPECT_FALSE(morvane::qemuAccelPreferenceFromRaw(other)) << other;
}

} // namespace
