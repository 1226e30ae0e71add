// The engine's pure pieces: lease files, remote scripts, notes, probe parsers, bundles and the
// folder base images.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMHostEngine.h"
#include "Support/TempDir.h"

namespace {

using morvane::GuestOS;
using morvane::MacVMBundle;
using morvane::MacVMError;
using morvane::MacVMFolderBaseImages;
using morvane::MacVMHostEngine;

// Checks the engine's helper functions on literal input, then clones a folder base image made of
// small real files in a temporary directory. The helpers are static and take plain text or
// numbers, so most cases are tables that run through one function and name the failing row. The
// settings case builds an engine but boots no guest. The last case runs in order on one folder: it
// clones a complete base, clones it again, then removes a needed file and expects both the clone
// and the lookup of the base to refuse.
TEST(MacVMEngineHelpers, NormalizesMACAddresses) {
    struct Case {
        const char* mac;
        const char* normalized;
    };
    // Both spellings of an address have to end in one form or a lease lookup would miss: 1 is
    // padded to 01 and A becomes 0a. The part 100 is dropped because as hexadecimal it is 256,
    // more than a byte holds.
    const std::vector<Case> cases{
        {"1:A:0b:cc:d:e", "01:0a:0b:cc:0d:0e"},
        {"01:0a:0b:cc:0d:0e", "01:0a:0b:cc:0d:0e"},
        // Parts that are no byte are dropped, not kept as zero.
        {"aa:zz:bb", "aa:bb"},
        {"aa:100:bb", "aa:bb"},
        {"::aa::", "aa"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MacVMHostEngine::normalizeMAC(c.mac), c.normalized) << c.mac;
}

TEST(MacVMEngineHelpers, FindsTheLastLeaseOfTheHardwareAddress) {
    const std::string leases = "{\n"
                               "\tname=old\n"
                               "\tip_address=192.168.64.2\n"
                               "\thw_address=1,a:b:c:d:e:f\n"
                               "}\n"
                               "{\n"
                               "\thw_address=1,a:b:c:d:e:f\n"
                               "\tip_address=192.168.64.9\n"
                               "}\n"
                               "{\n"
                               "\tip_address=192.168.64.3\n"
                               "\thw_address=1,0a:0b:0c:0d:0e:0f\n"
                               "\tlease=0x1\n"
                               "}\n"
                               "{\n"
                               "\tip_address=192.168.64.4\n"
                               "\thw_address=1,11:22:33:44:55:66\n"
                               "}\n";
    // The later block wins; the block whose address line comes after the hardware line is none.
    EXPECT_EQ(MacVMHostEngine::parseLeases(leases, "0a:0b:0c:0d:0e:0f"), "192.168.64.3");
    EXPECT_EQ(MacVMHostEngine::parseLeases(leases, "11:22:33:44:55:66"), "192.168.64.4");
    // The same six bytes in reverse order match nothing, and neither does an empty file below.
    // Both give nullopt, not an empty string or an error.
    EXPECT_EQ(MacVMHostEngine::parseLeases(leases, "66:55:44:33:22:11"), std::nullopt);
    EXPECT_EQ(MacVMHostEngine::parseLeases("", "0a:0b:0c:0d:0e:0f"), std::nullopt);
    // A block whose only hardware line precedes its address does not match.
    EXPECT_EQ(MacVMHostEngine::parseLeases("{\nhw_address=1,aa:bb:cc:dd:ee:ff\nip_address=10.0.0.1\n}\n",
                                           "aa:bb:cc:dd:ee:ff"),
              std::nullopt);
}

TEST(MacVMEngineHelpers, RemoteScriptsQuoteEveryValueAndExportInKeyOrder) {
    struct Case {
        const char* what;
        std::optional<std::string> workdir;
        std::map<std::string, std::string> env;
        const char* body;
        const char* script;
    };
    // The map sorts its keys, so A is exported before B although B is listed first. A quote inside
    // a value closes the quoted text, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'. The "|| exit 1" keeps the body from running in the wrong directory when cd fails.
    // The body itself goes in unquoted, since it is shell code.
    const std::vector<Case> cases{
        {"the example",
         "/w",
         {{"B", "x y"}, {"A", "it's"}},
         "make",
         "export A='it'\\''s'; export B='x y'; cd '/w' || exit 1; make"},
        {"nothing to add", std::nullopt, {}, "true", "true"},
        {"an empty directory adds no cd", "", {}, "ls", "ls"},
        {"expansions stay literal",
         "/a dir/$HOME",
         {{"V", "$(id) `id` \"q\""}},
         "env",
         "export V='$(id) `id` \"q\"'; cd '/a dir/$HOME' || exit 1; env"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MacVMHostEngine::remoteScript(c.workdir, c.env, c.body), c.script) << c.what;
}

TEST(MacVMEngineHelpers, RemoteScriptsRefuseKeysThatAreNoShellNames) {
    // A key stands unquoted to the left of the equals sign, where the quoting of values does not
    // help, so a bad one has to throw and not be escaped. A leading digit, an empty key and a
    // letter outside ASCII are refused too.
    for (const char* key : {"A;rm -rf /", "1A", "", "A B", "A=B", "$(id)", "Ä"})
        EXPECT_THROW(MacVMHostEngine::remoteScript(std::nullopt, {{key, "v"}}, "true"), std::invalid_argument)
            << key;
    // A digit is accepted after the first character, and a lone underscore is a full name.
    for (const char* key : {"_", "A", "a_1", "PATH"})
        EXPECT_NO_THROW(MacVMHostEngine::remoteScript(std::nullopt, {{key, "v"}}, "true")) << key;
}

TEST(MacVMEngineHelpers, NotesAndMarkers) {
    // The limit is in nanoseconds and the note shows whole minutes, rounded down: 30 seconds reads
    // 0m, and 90 seconds reads 1m.
    const std::string note = MacVMHostEngine::timeoutNote(30'000'000'000ULL);
    // Searching backwards from position 0 can match at the start only, so a result of 0 means the
    // note begins with this text.
    EXPECT_EQ(
        note.rfind("… mac_vm_exec command exceeded 0m with no exit and was terminated (its guest process", 0),
        0u);
    EXPECT_NE(MacVMHostEngine::timeoutNote(90'000'000'000ULL).find("exceeded 1m with"), std::string::npos);
    EXPECT_NE(note.find("don't wrap a long, quiet build in `| tail` — that withholds"), std::string::npos);
    EXPECT_TRUE(note.ends_with("Re-run with a narrower scope if it legitimately needs longer.")) << note;

    // The marker shows the first line of a command with blanks trimmed from both ends. An empty
    // command still gives the prompt and its space.
    EXPECT_EQ(MacVMHostEngine::commandMarker(" \tmake all \t\nmake install"), "$ make all");
    EXPECT_EQ(MacVMHostEngine::commandMarker("ls"), "$ ls");
    EXPECT_EQ(MacVMHostEngine::commandMarker(""), "$ ");

    // The lifecycle tests build their expected note with this same function, so the wording itself
    // has to be pinned here.
    const std::string restored = MacVMHostEngine::restoreFailureNote("bad file");
    EXPECT_EQ(restored,
              "Its suspended state could not be restored (bad file), so it cold-booted instead — anything "
              "the guest held in memory or in unsaved files is gone. Work on its disk survived.");
}

TEST(MacVMEngineHelpers, ParsesTheMacOSProbe) {
    const std::string probe = "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
                              "Pages free:                               12345.\n"
                              "Pages active:                               100.\n"
                              "Pages wired down:                            50.\n"
                              "Pages occupied by compressor:                10.\n"
                              "__CPU__\n"
                              "CPU usage: 5.12% user, 4.18% sys, 90.70% idle\n";
    // Used memory is active, wired and compressor pages: 100 + 50 + 10 = 160 pages of 16384 bytes,
    // with the 12345 free pages left out. The total is the second argument handed back. Processor
    // use is what idle leaves, 100 - 90.70 = 9.3.
    const auto sample = MacVMHostEngine::parseResourceProbe(probe, 8ULL << 30);
    EXPECT_EQ(sample.memoryUsedBytes, 16384ULL * 160);
    EXPECT_EQ(sample.memoryTotalBytes, 8ULL << 30);
    EXPECT_NEAR(sample.cpuPercent, 9.3, 0.001);

    struct Case {
        const char* what;
        const char* text;
        double cpu;
        std::uint64_t used;
    };
    // Use comes from the idle figure, never from the user figure: without an idle figure, 3% user
    // still reads 0. An idle figure of 150 gives 0, not -50. With two lines the second counts, 100
    // - 75 = 25. With no page size given a page is 4096 bytes, so two make 8192.
    const std::vector<Case> cases{
        {"nothing", "", 0, 0},
        {"an idle figure above 100", "CPU usage: 1% user, 0% sys, 150.0% idle", 0, 0},
        {"no idle figure", "CPU usage: 3% user", 0, 0},
        {"the later line wins", "CPU usage: 0% user, 50% idle\nCPU usage: 0% user, 75% idle", 25, 0},
        {"the default page size", "Pages active: 2.", 0, 8192},
    };
    for (const Case& c : cases) {
        const auto s = MacVMHostEngine::parseResourceProbe(c.text, 100);
        EXPECT_NEAR(s.cpuPercent, c.cpu, 0.001) << c.what;
        EXPECT_EQ(s.memoryUsedBytes, c.used) << c.what;
        EXPECT_EQ(s.memoryTotalBytes, 100u) << c.what;
    }
}

TEST(MacVMEngineHelpers, ParsesTheLinuxProbe) {
    const std::string probe = "MemTotal:        4000000 kB\n"
                              "MemFree:          100000 kB\n"
                              "MemAvailable:    3000000 kB\n"
                              "cpu  100 0 100 700 100 0 0 0 0 0\n"
                              "cpu  150 0 150 850 150 0 0 0 0 0\n";
    // Used memory is MemTotal less MemAvailable, 4000000 - 3000000 kB, and MemFree plays no part.
    // The total is again the argument, not the MemTotal line. Processor use is taken between the
    // two cpu lines, whose columns grow by 50, 0, 50, 150 and 50.
    const auto sample = MacVMHostEngine::parseLinuxResourceProbe(probe, 4ULL << 30);
    EXPECT_EQ(sample.memoryUsedBytes, 1000000ULL * 1024);
    EXPECT_EQ(sample.memoryTotalBytes, 4ULL << 30);
    // 300 jiffies passed, 200 of them idle or waiting.
    EXPECT_NEAR(sample.cpuPercent, 100.0 / 3, 0.001);

    // A single cpu line gives no interval to measure, so use reads 0, and missing memory lines
    // read as 0 bytes used.
    const auto one = MacVMHostEngine::parseLinuxResourceProbe("cpu  1 2 3 4\n", 10);
    EXPECT_EQ(one.cpuPercent, 0);
    EXPECT_EQ(one.memoryUsedBytes, 0u);
    // The counters fall from 36 to 4 in sum. That is no elapsed time, so the result is 0 and not a
    // negative or wrapped figure.
    const auto backwards = MacVMHostEngine::parseLinuxResourceProbe("cpu  9 9 9 9\ncpu  1 1 1 1\n", 10);
    EXPECT_EQ(backwards.cpuPercent, 0);
}

TEST(MacVMEngineHelpers, SettingsReadTheirDefaultsUnlessAboveZero) {
    // The context is never run here, so both getters have to answer without waiting for work on
    // the executor.
    boost::asio::io_context context;
    struct Case {
        std::optional<std::int64_t> stored;
        std::int64_t slots;
        std::int64_t seconds;
    };
    // One stored value answers both keys, which is why 5 appears as slots and as seconds. An
    // absent, zero or negative value falls back to 2 slots and 180 seconds.
    for (const Case& c : std::vector<Case>{{std::nullopt, 2, 180}, {0, 2, 180}, {-4, 2, 180}, {5, 5, 5}}) {
        MacVMHostEngine::Options options;
        options.storageRoot = "/nonexistent";
        // The row is captured by reference, which holds because the engine is dropped before the
        // loop moves on.
        options.integerSetting = [&](std::string_view key) -> std::optional<std::int64_t> {
            EXPECT_TRUE(key == "morvane.macvm.maxConcurrent" || key == "morvane.macvm.queueTimeoutSeconds")
                << key;
            return c.stored;
        };
        const auto engine = MacVMHostEngine::make(context.get_executor(), std::move(options));
        EXPECT_EQ(engine->maxConcurrentVMs(), c.slots);
        EXPECT_EQ(engine->vmQueueTimeoutSeconds(), c.seconds);
    }
}

TEST(MacVMEngineHelpers, FolderBasesCloneTheNeededFilesWithANewMACAddress) {
    morvane::testing::TempDir folder("macvm-engine-base");
    const auto base = folder.path / "linux-base";
    std::filesystem::create_directories(base);
    // Each file holds its own name. The extra file is there to show that a clone takes the needed
    // files only.
    for (const char* file : {"vmlinux", "initrd.img", "Disk.img", "extra.bin"})
        std::ofstream(base / file) << file;
    const MacVMBundle instance{folder.path / "instances" / "g"};
    std::filesystem::create_directories(instance.root);
    // A leftover in the target folder: the clone has to replace what was there, not add to it.
    std::ofstream(instance.root / "stale") << "old";

    EXPECT_TRUE(MacVMBundle{base}.isComplete(GuestOS::linux));
    EXPECT_FALSE(MacVMBundle{base}.isComplete(GuestOS::macOS));

    const std::string mac = MacVMFolderBaseImages::cloneBlocking(MacVMBundle{base}, instance, GuestOS::linux);
    // Six pairs of lower-case digits, the form that normalizeMAC gives. The check after it masks
    // the two lowest bits of the first byte: 5a, for example, gives 2, which is local and not
    // multicast.
    EXPECT_TRUE(std::regex_match(mac, std::regex("[0-9a-f]{2}(:[0-9a-f]{2}){5}")));
    // Locally administered, unicast.
    EXPECT_EQ(std::stoul(mac.substr(0, 2), nullptr, 16) & 0x03, 0x02u);
    EXPECT_TRUE(instance.isComplete(GuestOS::linux));
    EXPECT_FALSE(std::filesystem::exists(instance.root / "stale"));
    EXPECT_FALSE(std::filesystem::exists(instance.root / "extra.bin"));
    // The returned address and the one in the bundle's file must agree.
    std::ifstream written(instance.macAddressURL());
    std::string stored;
    written >> stored;
    EXPECT_EQ(stored, mac);
    // Cloning over a finished bundle works too and draws a fresh address, so the file is not
    // reused.
    EXPECT_NE(MacVMFolderBaseImages::cloneBlocking(MacVMBundle{base}, instance, GuestOS::linux), mac);

    // A base without the guest's files is refused with the error that says so.
    std::filesystem::remove(base / "vmlinux");
    // ADD_FAILURE records the failure without throwing, so the handler below cannot swallow it.
    try {
        MacVMFolderBaseImages::cloneBlocking(MacVMBundle{base}, instance, GuestOS::linux);
        ADD_FAILURE() << "cloned a base without its kernel";
    } catch (const MacVMError& error) {
        EXPECT_EQ(error.kind(), MacVMError::Kind::cloneFailed);
        EXPECT_EQ(std::string(error.what()).rfind("Failed to clone the base VM: ", 0), 0u);
    }
    boost::asio::io_context context;
    MacVMFolderBaseImages bases(folder.path / "base", base, context.get_executor());
    // The coroutine only starts once the context runs. The run returns when no work is left, so
    // the future is ready by then, and get rethrows what the coroutine threw.
    auto future =
        boost::asio::co_spawn(context, bases.ensureBaseBundle(GuestOS::linux), boost::asio::use_future);
    context.run();
    try {
        future.get();
        ADD_FAILURE() << "an incomplete base was offered";
    } catch (const MacVMError& error) {
        // The kernel is still missing from the clone attempt above. Asking for the base reports it
        // as missing, while cloning it reported a failed clone.
        EXPECT_EQ(error.kind(), MacVMError::Kind::baseImageMissing);
    }
}

} // namespace
