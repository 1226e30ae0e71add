// The macOS provisioning passes against a simulated guest: a local process plays the macOS
// guest behind a fake display surface. It waits until the launch command is typed into its
// "Terminal" (the surface appends each line entered with "return" to a keyboard file), records
// what the host staged in the share, and then acts as the bootstrap script does: it takes the
// password out of the share, writes "STARTED", log lines and the "STATUS" of its scenario, and
// exits ("powers off") unless the scenario keeps it up.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/GuestBases/MacVMAgentAccount.h"
#include "MorvaneCore/GuestBases/MacVMBaseProvisioning.h"
#include "MorvaneCore/GuestBases/MacVMBaseWorkContext.h"
#include "MorvaneCore/GuestBases/MacVMBootstrapScripts.h"
#include "MorvaneCore/GuestBases/MacVMMinimalAgent.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMInstanceLocalProcess.h"
#include "MorvaneCore/Guests/MacVMPackage.h"
#include "MorvaneCore/Guests/MacVMSurfaceHost.h"
#include "MorvaneCore/MDMEnrollment/MDMBaseEnrollment.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

using namespace morvane;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace scripts = morvane::MacVMBootstrapScripts;
namespace provisioning = morvane::MacVMBaseProvisioning;

namespace {

// Takes the keyboard file, the share, the scenario file and the record folder as arguments. A
// launch counts when a line ends with the command, because the host types a space before it. With
// "ignore" 1 the first launch is noted in "typings" and passed over, and the second ends the wait.
// The launch text is a literal here, so scripts::launchCommand() must keep ending with it or the
// guest never reacts. The manifest is taken before the password is removed, so that tests can see
// its mode.
constexpr const char* simulatedMacGuestProgram = R"PY(
import json, os, shutil, stat, sys, time

keyboard, share, scenario_file, record = sys.argv[1:5]
with open(scenario_file) as f:
    scenario = json.load(f)
os.makedirs(record, exist_ok=True)
launch = "/bin/bash '/Volumes/My Shared Files/morvane-provision/morvane-bootstrap.sh'"

def typed_lines():
    try:
        with open(keyboard, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []

seen = 0
typings = 0
while True:
    launches = [line for line in typed_lines() if line.endswith(launch)]
    if len(launches) > seen:
        seen = len(launches)
        typings += 1
        with open(os.path.join(record, "typings"), "w") as f:
            f.write(str(typings))
        if typings > scenario.get("ignore", 0):
            break
    time.sleep(0.05)

manifest = {}
for name in sorted(os.listdir(share)):
    path = os.path.join(share, name)
    info = os.lstat(path)
    entry = {"mode": stat.S_IMODE(info.st_mode), "dir": stat.S_ISDIR(info.st_mode)}
    if entry["dir"]:
        entry["entries"] = sorted(os.listdir(path))
    manifest[name] = entry
with open(os.path.join(record, "manifest.json"), "w") as f:
    json.dump(manifest, f)
for name in ("password", "morvane-bootstrap.sh", "install-packages.sh",
             "xyz.ferrowind.morvane.vmagent.plist", "provision-macos-guest.sh"):
    path = os.path.join(share, name)
    if os.path.isfile(path):
        shutil.copyfile(path, os.path.join(record, name))
os.remove(os.path.join(share, "password"))

if scenario.get("started", True):
    open(os.path.join(share, "STARTED"), "w").close()
    with open(os.path.join(share, "provision.log"), "a") as log:
        for line in scenario.get("log", []):
            log.write(line + "\n")
            log.flush()
    if "status" in scenario:
        with open(os.path.join(share, "STATUS"), "w") as f:
            f.write(scenario["status"])
    if "statusHex" in scenario:
        with open(os.path.join(share, "STATUS"), "wb") as f:
            f.write(bytes.fromhex(scenario["statusHex"]))
if scenario.get("powerOff", True):
    sys.exit(0)
while True:
    time.sleep(1)
)PY";

// The display surface: records every call and hands each line "entered" to the guest.
class SimulatedMacSurfaceHost final : public MacVMSurfaceHost {
public:
    // The machine object is expected to hold the fs::path of the keyboard file that makeMachine
    // put there. The pointer form of any_cast gives null for any other type, and then the input is
    // recorded but reaches no guest.
    asio::awaitable<void> attach(std::string name, std::any virtualMachine) override {
        events.push_back("attach:" + name);
        if (const auto* keyboard = std::any_cast<fs::path>(&virtualMachine)) keyboards[name] = *keyboard;
        co_return;
    }
    // Ends delivery to the guest but leaves the recorded inputs and events for the test to
    // compare.
    asio::awaitable<void> detach(std::string name) override {
        events.push_back("detach:" + name);
        keyboards.erase(name);
        co_return;
    }
    // No picture is ever available, so a pass has to get by with its clocks and the files in the
    // share.
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> capture(std::string) override {
        co_return std::nullopt;
    }
    asio::awaitable<void> send(std::string name, MacVMSurfaceInput input) override {
        if (const auto* key = std::get_if<MacVMSurfaceInput::Key>(&input.value)) {
            inputs.push_back("key:" + key->chord);
            // A line reaches the guest only while its surface is attached. Appending keeps earlier
            // lines in the file, which the guest rereads in full to count the launches.
            if (key->chord == "return" && keyboards.count(name)) {
                std::ofstream(keyboards[name], std::ios::app) << lines[name] << "\n";
            }
            // Every chord, not just "return", empties the pending line. So "Terminal" goes out as
            // one line, and the space and the launch command typed after it form the next.
            lines[name].clear();
        } else if (const auto* text = std::get_if<MacVMSurfaceInput::Text>(&input.value)) {
            inputs.push_back("text:" + text->text);
            // Text may come in several pieces, which are joined until the next chord.
            lines[name] += text->text;
        }
        co_return;
    }
    asio::awaitable<std::optional<Point>> cursorPosition(std::string) override { co_return std::nullopt; }
    asio::awaitable<void> setObserverVisible(std::string name, bool visible) override {
        events.push_back("observer:" + name + (visible ? ":shown" : ":hidden"));
        co_return;
    }

    // Events and inputs are kept apart so that each can be compared as one exact, ordered list.
    std::vector<std::string> events;
    std::vector<std::string> inputs;
    std::map<std::string, fs::path> keyboards;
    // Text typed since the last chord, by machine name.
    std::map<std::string, std::string> lines;
};

// One boot of the simulated guest.
struct SimulatedMacBoot {
    MacVMMachineRequest request;
    fs::path record;
    std::shared_ptr<MacVMInstance> instance;

    // Gives an empty string when the guest never wrote the file, for example because no launch was
    // typed.
    std::string recorded(const std::string& name) const {
        std::ifstream in(record / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Counts the launches the guest saw, including those it ignored; 0 when it saw none.
    int typings() const {
        const std::string text = recorded("typings");
        return text.empty() ? 0 : std::stoi(text);
    }
    // Parsing empty text throws, so this is for boots whose guest got past its wait for the
    // launch.
    boost::json::object manifest() const { return boost::json::parse(recorded("manifest.json")).as_object(); }
};

// Stands in for the application around the provisioning passes. makeMachine turns a request into a
// local process, hands its keyboard file to the surface and adds the boot to boots, where tests
// read back what the guest recorded. The setters keep both the latest value and a history, so that
// short-lived states can be checked after a pass is over. The public members are knobs, to be set
// before the pass starts.
class SimulatedMacGuestContext final : public MacVMBaseWorkContext {
public:
    // Lays out enough resources for both passes to succeed; tests then remove or add single
    // pieces. storage_ and keychain_ are built from root_, which works because root_ is declared
    // before them.
    SimulatedMacGuestContext(asio::any_io_executor executor, fs::path root)
        : executor_(std::move(executor)), root_(std::move(root)), storage_(root_ / "macvms"),
          keychain_(root_ / "Secrets") {
        fs::create_directories(storage_ / "base");
        fs::create_directories(resources() / "MorvaneVMAgent.app" / "Contents" / "MacOS");
        std::ofstream(resources() / "MorvaneVMAgent.app" / "Contents" / "MacOS" / "MorvaneVMAgent")
            << "agent";
        std::ofstream(resources() / "tolm") << "#!/bin/sh\n";
        // The owner's execute bit matters: a pass treats a shell it cannot execute as missing.
        fs::permissions(resources() / "tolm", fs::perms::owner_all);
        std::ofstream(resources() / "provision-macos-guest.sh") << "#!/bin/bash\nexit 0\n";
        std::ofstream(root_ / "simulator.py") << simulatedMacGuestProgram;
    }

    fs::path resources() const { return root_ / "resources" / "macvm"; }
    // The folder name "base" comes back in the diagnostics path that the fixture looks at.
    MacVMBundle bundle() const { return MacVMBundle{storage_ / "base"}; }

    asio::any_io_executor executor() const override { return executor_; }
    const fs::path& storageRoot() const override { return storage_; }
    // The interface hands out changeable stores from const getters, which is why settings_ and
    // keychain_ are mutable.
    SettingsStore& settings() const override { return settings_; }
    Keychain& keychain() const override { return keychain_; }
    fs::path resourcesRoot() const override { return root_ / "resources"; }

    MacVMMachine makeMachine(const MacVMMachineRequest& request) override {
        // The number is the count of earlier boots, so run-0 and run-1 keep their keyboard files
        // and records apart and a second boot cannot see the first one's launch.
        const fs::path run = root_ / ("run-" + std::to_string(boots.size()));
        fs::create_directories(run);
        // With two scenarios the first boot takes and removes the front one, and the second boot
        // finds a single entry and leaves it in place. The queue must never be empty, because
        // back() needs an element.
        const std::string scenario = scenarios.size() > 1 ? scenarios.front() : scenarios.back();
        if (scenarios.size() > 1) scenarios.pop_front();
        std::ofstream(run / "scenario.json") << scenario;
        MacVMLocalProcessConfig config;
        // The order must match the argument list the program unpacks. The first mount is taken as
        // the share, and at() throws if the request has none.
        config.argv = {
            "/usr/bin/python3",        (root_ / "simulator.py").string(), (run / "keyboard").string(),
            request.mounts.at(0).host, (run / "scenario.json").string(),  (run / "record").string()};
        config.runtimeDirectory = run / "process";
        config.stopGrace = std::chrono::seconds(5);
        MacVMMachine machine;
        machine.instance = std::make_shared<MacVMLocalProcessInstance>(executor_, config, request.name);
        // Stored as an fs::path, the exact type that attach asks for; a string here would leave
        // the guest without input.
        machine.surfaceObject = run / "keyboard";
        // Holding the instance here lets a test ask for its process after the pass has let go of
        // the machine.
        boots.push_back(SimulatedMacBoot{request, run / "record", machine.instance});
        return machine;
    }
    std::shared_ptr<MacVMSurfaceHost> surfaceHost() const override { return surface; }
    bool baseObserverRequested() const override { return observerRequested; }
    void setBaseProgress(std::optional<MacVMBaseProgress> progress) override {
        // The copy has to come first, because the next line moves the value into the history.
        progress_ = progress;
        progressHistory.push_back(std::move(progress));
    }
    std::optional<MacVMBaseProgress> baseProgress() const override { return progress_; }
    void setBaseMaintenance(std::optional<MacVMMaintenanceInfo> maintenance) override {
        // Copied before the move below, as with the progress.
        maintenance_ = maintenance;
        maintenanceHistory.push_back(std::move(maintenance));
    }
    // Nothing is held on to, so an instance left running for diagnosis would not be kept alive by
    // this context.
    void holdDiagnosticInstance(std::shared_ptr<MacVMInstance>) override {}
    bool baseWorkCancelled() const override { return cancelled; }

    // A test may set this to null to play a context without a display.
    std::shared_ptr<SimulatedMacSurfaceHost> surface = std::make_shared<SimulatedMacSurfaceHost>();
    bool observerRequested = false;
    // Read through baseWorkCancelled; it does not stop a running pass by itself.
    bool cancelled = false;
    // Each boot takes the next scenario; the last one stays for every later boot.
    std::deque<std::string> scenarios{R"({"status": "CODE=0 SIP=1 APP=1 LA=1 TCC=3 CA=1 CAFILE=1\n"})"};
    std::vector<SimulatedMacBoot> boots;
    std::vector<std::optional<MacVMBaseProgress>> progressHistory;
    std::vector<std::optional<MacVMMaintenanceInfo>> maintenanceHistory;
    // Empty again once a pass is over, which tests check after successes and failures alike.
    std::optional<MacVMMaintenanceInfo> maintenance_;

private:
    asio::any_io_executor executor_;
    fs::path root_;
    fs::path storage_;
    mutable InMemorySettingsStore settings_;
    mutable FileKeychain keychain_;
    std::optional<MacVMBaseProgress> progress_;
};

// Short clocks, and only the test's own resources.
MacVMProvisionOptions simulatedMacOptions(const fs::path& temporaryRoot) {
    // The values depend on each other: the first typing comes well before the first retyping, and
    // the deadlines leave room for many attempts. Tests that want a deadline to expire shorten it
    // themselves, so a normal run is not at the mercy of a slow machine.
    MacVMProvisionOptions options;
    options.minimalPassDeadline = std::chrono::seconds(40);
    options.fullPassDeadline = std::chrono::seconds(40);
    options.firstTypingAfter = std::chrono::milliseconds(100);
    options.firstTypingAfterDeclarativeBoot = std::chrono::milliseconds(200);
    options.retypingEvery = std::chrono::seconds(2);
    options.pollInterval = std::chrono::milliseconds(50);
    options.powerOffWait = std::chrono::seconds(20);
    options.powerOffPoll = std::chrono::milliseconds(100);
    options.typingPauseScale = 0.01;
    // With the search on, a piece removed by a test could be found elsewhere, and the
    // missing-piece cases would depend on the checkout.
    options.searchDevelopmentTree = false;
    // Shares are staged under this folder, which lets sharesLeft notice one that was not removed.
    options.temporaryRoot = temporaryRoot;
    return options;
}

// Each test gets its own folder, loop, guest context and clocks. The members are initialized from
// those declared above them, so their order matters; destruction runs the other way and drops the
// context before the loop whose executor it uses.
class MacVMSimulatedProvisioning : public ::testing::Test {
protected:
    // The folder must exist even if no pass stages anything, because fs::is_empty throws on a
    // missing path.
    MacVMSimulatedProvisioning() { fs::create_directories(shares); }

    // Blocks until the work is done and lets its exception through, on which failureOf relies.
    template <class R> R run(asio::awaitable<R> work) { return loop.run(std::move(work)); }

    // The error's sentence, or "" when the work succeeded.
    template <class R> std::string failureOf(asio::awaitable<R> work) {
        // The result of successful work is dropped. Because success gives "", a test can state
        // "must succeed" as an empty expected sentence.
        try {
            loop.run(std::move(work));
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    // The context and options are taken from the fixture at the call, so a test adjusts them first
    // and must not replace the context while the work runs.
    asio::awaitable<ProvisionResult> minimal(bool declarative = false) {
        return MacVMMinimalAgent::installMinimalAgent(*context, context->bundle(), declarative, options);
    }
    // Runs the real full pass against the simulated guest, under the same conditions as minimal.
    asio::awaitable<ProvisionResult> full(std::vector<std::string> apps = {},
                                          std::vector<std::string> packages = {}) {
        return provisioning::provisionBase(*context, context->bundle(), std::move(apps), std::move(packages),
                                           options);
    }

    bool sharesLeft() const { return !fs::is_empty(shares); }
    // Fits only the fixture's own context, whose root is dir.path. A context built under a
    // subfolder keeps its diagnostics below that subfolder.
    fs::path diagnostics() const { return dir.path / "macvms" / "Diagnostics" / "base" / "Provisioning"; }

    morvane::testing::TempDir dir{"morvane-mac-provision"};
    fs::path shares = dir.path / "shares";
    morvane::testing::ThreadLoop loop{std::chrono::seconds(120)};
    std::unique_ptr<SimulatedMacGuestContext> context =
        std::make_unique<SimulatedMacGuestContext>(loop.executor(), dir.path);
    MacVMProvisionOptions options = simulatedMacOptions(shares);
};

// The guest reports the mode as a plain number, so 0600 arrives as 384 and compares equal to the
// octal literal. A name that was not staged throws instead of reading as mode 0.
unsigned simulatedMode(const boost::json::object& manifest, const char* name) {
    return static_cast<unsigned>(manifest.at(name).at("mode").as_int64());
}

} // namespace

TEST_F(MacVMSimulatedProvisioning, MinimalPassStagesEverythingAndSucceeds) {
    // Without this request the "observer shown" event expected below would not be due.
    context->observerRequested = true;
    const ProvisionResult result = run(minimal());
    EXPECT_TRUE(result.provisioned);
    EXPECT_TRUE(result.agentInstalled);
    // SIP=1 in the readback means that System Integrity Protection is off.
    EXPECT_TRUE(result.sipDisabled);
    // The readback has SIP=1 and TCC=3, which makes the full pass report readiness, but the
    // minimal pass does not claim it.
    EXPECT_FALSE(result.axAgentReady);

    ASSERT_EQ(context->boots.size(), 1u);
    const SimulatedMacBoot& boot = context->boots[0];
    EXPECT_EQ(boot.request.name, "base-minimal-agent");
    EXPECT_EQ(boot.request.os, GuestOS::macOS);
    ASSERT_EQ(boot.request.mounts.size(), 1u);
    EXPECT_EQ(boot.request.mounts[0].name, "morvane-provision");
    // The share has to be writable: the guest removes the password from it and writes its log and
    // STATUS there.
    EXPECT_FALSE(boot.request.mounts[0].readOnly);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the name open.
    EXPECT_EQ(fs::path(boot.request.mounts[0].host).filename().string().rfind("morvane-minimal-agent-", 0),
              0u);

    // What the guest found in the share.
    const auto manifest = boot.manifest();
    for (const char* name : {"password", "MorvaneVMAgent.app", "tolm", "xyz.ferrowind.morvane.vmagent.plist",
                             "morvane-bootstrap.sh", "morvane-mdm-ca.cer", "morvane-mdm-trust-admin.plist"})
        EXPECT_TRUE(manifest.contains(name)) << name;
    EXPECT_EQ(simulatedMode(manifest, "password"), 0600u);
    EXPECT_EQ(simulatedMode(manifest, "morvane-bootstrap.sh"), 0755u);
    // Resolving the password again must give what the guest received, so the value has to stay the
    // same within one context.
    EXPECT_EQ(boot.recorded("password"), MacVMAgentAccount::resolveAgentPassword(*context));
    EXPECT_EQ(boot.recorded("morvane-bootstrap.sh"), scripts::minimalAgentBootstrapScript("agent"));
    // Nothing ships beside the agent bundle, so the built-in launch agent is staged.
    EXPECT_EQ(boot.recorded("xyz.ferrowind.morvane.vmagent.plist"),
              MacVMMinimalAgent::builtInLaunchAgentPlist());
    // The pass stages a CA certificate for the guest to trust, so the host's enrollment state
    // already exists before any enrollment runs.
    EXPECT_TRUE(fs::exists(mdmStateFile(context->bundle())));

    // Typed as a user would, into the surface the pass attached and showed.
    const std::vector<std::string> typed = {"key:esc",    "key:cmd+space", "text:Terminal",
                                            "key:return", "text: ",        "text:" + scripts::launchCommand(),
                                            "key:return"};
    // The first "return" enters Terminal and the second the launch line. Comparing the whole list
    // also shows that nothing was typed twice.
    EXPECT_EQ(context->surface->inputs, typed);
    const std::vector<std::string> events = {"attach:base-minimal-agent", "observer:base-minimal-agent:shown",
                                             "detach:base-minimal-agent"};
    EXPECT_EQ(context->surface->events, events);

    EXPECT_FALSE(sharesLeft());
    EXPECT_FALSE(context->maintenance_);
    // An empty process ID means that the guest process is gone.
    EXPECT_FALSE(boot.instance->processID());
    // Kept after a success too.
    EXPECT_EQ(std::distance(fs::directory_iterator(diagnostics()), fs::directory_iterator()), 1);
    ASSERT_TRUE(context->baseProgress());
    EXPECT_EQ(context->baseProgress()->phase, MacVMBaseProgress::Phase::installingAgent);
}

TEST_F(MacVMSimulatedProvisioning, MinimalPassStagesTheShippedLaunchAgentAndLogsAMissingCATrust) {
    std::ofstream(context->resources() / "xyz.ferrowind.morvane.vmagent.plist") << "<shipped/>";
    // CODE, APP and LA are good while CA=0 says that the certificate file arrived but is not
    // trusted. That is worth a log line, not a failure.
    context->scenarios = {R"({"status": "CODE=0 SIP=0 APP=1 LA=1 TCC=0 CA=0 CAFILE=1\n"})"};
    // Must exist before the pass runs, or the message would go by unseen.
    CapturedLog log;
    const ProvisionResult result = run(minimal(true));
    EXPECT_TRUE(result.provisioned);
    EXPECT_FALSE(result.sipDisabled);
    // The text is no valid property list, so finding it unchanged shows that the shipped file is
    // copied as it is and replaces the built-in one.
    EXPECT_EQ(context->boots.at(0).recorded("xyz.ferrowind.morvane.vmagent.plist"), "<shipped/>");
    bool noted = false;
    for (const auto& record : log.records())
        noted = noted ||
                record.message.find("the CA is not in the guest's system trust store") != std::string::npos;
    EXPECT_TRUE(noted);
    // A declarative first boot shows as the first-boot phase.
    ASSERT_TRUE(context->baseProgress());
    EXPECT_EQ(context->baseProgress()->phase, MacVMBaseProgress::Phase::firstBootSetup);
}

TEST_F(MacVMSimulatedProvisioning, TheLaunchIsTypedAgainUntilTheGuestReacts) {
    context->scenarios = {R"({"ignore": 1, "status": "CODE=0 SIP=1 APP=1 LA=1 TCC=0 CA=1 CAFILE=1\n"})"};
    // Far below the deadline, so the second attempt comes soon after the ignored one.
    options.retypingEvery = std::chrono::milliseconds(700);
    EXPECT_TRUE(run(minimal()).provisioned);
    // Exactly two: the first was ignored, and after the second the guest's STARTED or STATUS ends
    // the typing.
    EXPECT_EQ(context->boots.at(0).typings(), 2);
    // Each attempt is announced as booting again.
    std::size_t booting = 0;
    for (const auto& maintenance : context->maintenanceHistory)
        booting += maintenance && maintenance->booting;
    EXPECT_GE(booting, 2u);
}

TEST_F(MacVMSimulatedProvisioning, AGuestThatNeverAnswersIsStoppedAndReportedUnreachable) {
    // More launches than the deadline leaves time for, so the guest never gets past its wait and
    // writes nothing to the share.
    context->scenarios = {R"({"ignore": 1000})"};
    options.minimalPassDeadline = std::chrono::seconds(3);
    options.retypingEvery = std::chrono::milliseconds(800);
    const auto began = std::chrono::steady_clock::now();
    const std::string failure = failureOf(minimal());
    // The sentence ends without a diagnostics path because the share held nothing from the guest.
    EXPECT_EQ(failure,
              "The guest agent never became reachable: the minimal agent bootstrap never wrote its STATUS "
              "readback");
    // Typed again and again: each attempt starts by dismissing whatever has the focus.
    const auto& inputs = context->surface->inputs;
    EXPECT_GE(std::count(inputs.begin(), inputs.end(), "text:" + scripts::launchCommand()), 2);
    EXPECT_EQ(std::count(inputs.begin(), inputs.end(), "key:esc"),
              std::count(inputs.begin(), inputs.end(), "text:" + scripts::launchCommand()));
    // Stopped at once, not after the power-off wait.
    EXPECT_FALSE(context->boots[0].instance->processID());
    // The power-off wait in these options is 20 seconds, so staying under 15 is possible only if
    // that wait was skipped.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
    // Nothing to keep: no folder is left behind.
    EXPECT_TRUE(!fs::exists(diagnostics()) || fs::is_empty(diagnostics()));
    EXPECT_FALSE(sharesLeft());
    EXPECT_FALSE(context->maintenance_);
}

TEST_F(MacVMSimulatedProvisioning, AStartedScriptIsNotRetypedAndItsLogIsKept) {
    // The guest starts and logs but never writes STATUS and stays up, so the deadline has to end
    // the pass.
    context->scenarios = {R"({"log": ["step one", "  step two  ", ""], "powerOff": false})"};
    options.minimalPassDeadline = std::chrono::seconds(5);
    // Retyping would fall due within the 5 second deadline, so a single launch shows that STARTED
    // held it back and not a lack of time.
    options.retypingEvery = std::chrono::milliseconds(1500);
    const std::string failure = failureOf(minimal());
    const std::string lead = "The guest agent never became reachable: the minimal agent bootstrap never "
                             "wrote its STATUS readback; "
                             "diagnostics: ";
    ASSERT_EQ(failure.rfind(lead, 0), 0u) << failure;
    // The sentence ends with the path, so what follows the lead is the folder itself.
    const fs::path kept = failure.substr(lead.size());
    EXPECT_EQ(kept.parent_path(), diagnostics());
    EXPECT_TRUE(fs::exists(kept / "provision.log"));
    // Only what the guest left is kept, and this one never wrote a readback.
    EXPECT_FALSE(fs::exists(kept / "STATUS"));
    // Typed once: the script said it started, so the rest of the wait only watches.
    const auto launches = std::count(context->surface->inputs.begin(), context->surface->inputs.end(),
                                     "text:" + scripts::launchCommand());
    EXPECT_EQ(launches, 1);
    bool followedLog = false;
    for (const auto& progress : context->progressHistory)
        followedLog = followedLog || (progress && progress->detail == "step two");
    // The log line was "  step two  ", so the detail shown is trimmed. The whole history is
    // searched because later progress may have replaced it.
    EXPECT_TRUE(followedLog);
    EXPECT_FALSE(context->boots[0].instance->processID());
}

// A readback being written (no "CODE=" yet) or not text is not a readback: the wait goes on to
// its deadline.
TEST_F(MacVMSimulatedProvisioning, AnIncompleteOrGarbledStatusIsNotAReadback) {
    // Each of the three guests runs into this deadline, so it is kept short.
    options.fullPassDeadline = std::chrono::seconds(2);
    options.powerOffWait = std::chrono::milliseconds(300);
    for (const char* scenario :
         {R"({"status": "", "powerOff": false})",
          R"({"status": "SIP=1 APP=1 LA=1 TCC=3", "powerOff": false})",
          // "CODE=0 APP=1 LA=1 " and a byte that is no UTF-8.
          R"({"statusHex": "434f44453d30204150503d31204c413d3120ff", "powerOff": false})"}) {
        SCOPED_TRACE(scenario);
        // Replaces the whole queue; each assignment serves the one boot of this round.
        context->scenarios = {scenario};
        const std::string failure = failureOf(full());
        const std::string lead =
            "The guest agent never became reachable: the base never reached a usable desktop "
            "during provisioning (no STATUS readback); diagnostics: ";
        ASSERT_EQ(failure.rfind(lead, 0), 0u) << failure;
        // A STATUS that cannot be used as a readback is still kept, since it may show how far the
        // script came.
        EXPECT_TRUE(fs::exists(fs::path(failure.substr(lead.size())) / "STATUS"));
    }
}

TEST_F(MacVMSimulatedProvisioning, AFailedMinimalScriptReportsItsFlagsAndLogTail) {
    // The flags reach the message one by one: CODE=1 becomes exit 1, APP=1 app=true and LA=0
    // launchAgent=false. The guest's log lines follow in their order.
    context->scenarios = {R"({"log": ["copying tolm", "✗ minimal-agent command failed (exit 1): sudo cp"],
                              "status": "CODE=1 SIP=1 APP=1 LA=0 TCC=0 CA=0 CAFILE=0\n"})"};
    const std::string failure = failureOf(minimal());
    const std::string lead =
        "Failed to provision the base VM: minimal exec-agent bootstrap failed (exit 1, app=true, "
        "launchAgent=false); guest log:\ncopying tolm\n✗ minimal-agent command failed (exit 1): "
        "sudo cp; diagnostics: ";
    ASSERT_EQ(failure.rfind(lead, 0), 0u) << failure;
    // Unlike in the unreachable case above, the kept folder includes a complete readback.
    EXPECT_TRUE(fs::exists(fs::path(failure.substr(lead.size())) / "STATUS"));
    EXPECT_FALSE(sharesLeft());
}

TEST_F(MacVMSimulatedProvisioning, AGuestThatDoesNotPowerOffIsStoppedAfterTheWait) {
    context->scenarios = {
        R"({"status": "CODE=0 SIP=1 APP=1 LA=1 TCC=0 CA=1 CAFILE=1\n", "powerOff": false})"};
    // The good readback is already there when this wait begins, so running out of it changes how
    // the guest ends but not the result.
    options.powerOffWait = std::chrono::seconds(1);
    EXPECT_TRUE(run(minimal()).provisioned);
    EXPECT_FALSE(context->boots.at(0).instance->processID());
}

// Each missing piece is found before anything boots.
TEST_F(MacVMSimulatedProvisioning, MissingPiecesFailBeforeABoot) {
    // An empty minimalFailure means that the minimal pass must succeed, because failureOf gives ""
    // then. That holds for the missing provisioner script, which only the full pass needs.
    struct Case {
        const char* name;
        std::function<void(SimulatedMacGuestContext&)> breakIt;
        std::string minimalFailure;
        std::string fullFailure;
    };
    const std::string prefix = "Failed to provision the base VM: ";
    const std::vector<Case> cases = {
        {"no surface", [](SimulatedMacGuestContext& c) { c.surface = nullptr; },
         prefix + "minimal agent installation needs the app's display surface",
         prefix + "base provisioning drives the guest through the host-side display surface, which isn't "
                  "available "
                  "in this context (headless/spike). Build the base from the app."},
        {"no agent",
         [](SimulatedMacGuestContext& c) { fs::remove_all(c.resources() / "MorvaneVMAgent.app"); },
         prefix + "the signed MorvaneVMAgent.app could not be located",
         prefix + "the mandatory MorvaneVMAgent.app could not be located for full provisioning"},
        {"agent shell not executable",
         [](SimulatedMacGuestContext& c) { fs::permissions(c.resources() / "tolm", fs::perms::owner_read); },
         prefix + "no darwin tolm binary is available for the minimal exec-agent pass",
         prefix +
             "no darwin tolm binary is available to stage — tolm is the required agent shell in every "
             "virtualized environment (docs/TOLM.md §7.5). Build it with scripts/build-tolm-macos.sh (staged "
             "from shell/dist/macos/tolm) or use a packaged app that embeds it at Resources/macvm/tolm."},
        {"no provisioner",
         [](SimulatedMacGuestContext& c) { fs::remove(c.resources() / "provision-macos-guest.sh"); }, "",
         prefix + "the bundled provision-macos-guest.sh could not be located"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // A fresh context under its own root, because breakIt deletes files or drops the surface
        // and the next case needs all of them back.
        context = std::make_unique<SimulatedMacGuestContext>(loop.executor(), dir.path / item.name);
        item.breakIt(*context);
        EXPECT_EQ(failureOf(minimal()), item.minimalFailure);
        EXPECT_EQ(failureOf(full()), item.fullFailure);
        // No boot is allowed in any case where the minimal pass fails. Where it succeeds, its own
        // boot is in the list.
        EXPECT_TRUE(context->boots.empty() || item.minimalFailure.empty());
        EXPECT_FALSE(sharesLeft());
    }
}

TEST_F(MacVMSimulatedProvisioning, FullPassStagesApplicationsAndPackages) {
    morvane::testing::TempDir apps("morvane-provision-apps");
    fs::create_directories(apps.path / "one" / "Editor.app");
    fs::create_directories(apps.path / "two" / "Editor.app");
    fs::create_directories(apps.path / "Viewer.app");
    const std::string editor = (apps.path / "one" / "Editor.app").string();
    const std::string viewer = (apps.path / "Viewer.app").string();
    // The settings name one Editor.app and the call below names another in a different folder,
    // which makes a clash of names.
    MacVMSettings::setBundledAppPaths(context->settings(), {editor});
    std::ofstream(context->resources() / "xyz.ferrowind.morvane.vmagent.plist") << "<shipped/>";
    context->scenarios = {
        R"({"log": ["✓ provisioning finished"], "status": "CODE=0 SIP=1 APP=1 LA=1 TCC=3\n"})"};

    // The application from the settings comes first, so its Editor.app wins over the one passed
    // in. Gone.app does not exist and is dropped.
    const ProvisionResult result =
        run(full({(apps.path / "two" / "Editor.app").string(), viewer, (apps.path / "Gone.app").string()},
                 {"chrome", "xcode", "nonsense", "chrome"}));
    EXPECT_TRUE(result.provisioned);
    EXPECT_TRUE(result.agentInstalled);
    EXPECT_TRUE(result.axAgentReady);
    EXPECT_EQ(result.installedAppPaths, (std::vector<std::string>{editor, viewer}));
    // The second chrome is a duplicate, and neither xcode nor nonsense is reported as installed.
    EXPECT_EQ(result.installedPackageIDs, (std::vector<std::string>{"chrome"}));

    const SimulatedMacBoot& boot = context->boots.at(0);
    EXPECT_EQ(boot.request.name, "base-provision");
    EXPECT_EQ(fs::path(boot.request.mounts.at(0).host).filename().string().rfind("morvane-provision-", 0),
              0u);
    const auto manifest = boot.manifest();
    // Applications are staged side by side under their last path component, which is why two of
    // the same name cannot both be carried.
    EXPECT_EQ(manifest.at("user-apps").at("entries").as_array(),
              (boost::json::array{"Editor.app", "Viewer.app"}));
    EXPECT_EQ(simulatedMode(manifest, "password"), 0600u);
    EXPECT_EQ(simulatedMode(manifest, "morvane-bootstrap.sh"), 0755u);
    EXPECT_EQ(boot.recorded("morvane-bootstrap.sh"),
              scripts::provisionBootstrapScript("agent", std::nullopt, "/Volumes/morvane-provision"));
    // The expected script is built from the filtered list, so a dropped package must leave no
    // trace in it. The dereference relies on chrome having an install script.
    EXPECT_EQ(boot.recorded("install-packages.sh"), *MacVMPackage::installShell({"chrome"}));
    EXPECT_EQ(boot.recorded("provision-macos-guest.sh"), "#!/bin/bash\nexit 0\n");
    EXPECT_EQ(boot.recorded("xyz.ferrowind.morvane.vmagent.plist"), "<shipped/>");
    EXPECT_TRUE(manifest.contains("tolm"));
    EXPECT_TRUE(manifest.contains("MorvaneVMAgent.app"));

    ASSERT_TRUE(context->baseProgress());
    // The pass ends in the finalizing phase; "ready" is set by provisionAndFinalize, not here.
    EXPECT_EQ(context->baseProgress()->phase, MacVMBaseProgress::Phase::finalizing);
    EXPECT_FALSE(context->maintenance_);
    EXPECT_FALSE(sharesLeft());
    // A successful full pass keeps no diagnostics.
    EXPECT_FALSE(fs::exists(diagnostics()));
}

TEST_F(MacVMSimulatedProvisioning, FullPassWithNothingToCarryStagesNeitherAppsNorPackages) {
    // Differs from the successful full pass in SIP=0, which alone is enough to deny readiness.
    context->scenarios = {R"({"status": "CODE=0 SIP=0 APP=1 LA=1 TCC=3\n"})"};
    // A list with nothing to install in the guest counts as an empty one, and no script is staged
    // for it.
    const ProvisionResult result = run(full({}, {"xcode"}));
    EXPECT_FALSE(result.axAgentReady); // all grants, but System Integrity Protection is on
    EXPECT_TRUE(result.installedAppPaths.empty());
    EXPECT_TRUE(result.installedPackageIDs.empty());
    const auto manifest = context->boots.at(0).manifest();
    EXPECT_FALSE(manifest.contains("user-apps"));
    EXPECT_FALSE(manifest.contains("install-packages.sh"));
    // Without a shipped launch agent the full pass stages none, while the minimal pass falls back
    // to the built-in one.
    EXPECT_FALSE(manifest.contains("xyz.ferrowind.morvane.vmagent.plist"));
}

TEST_F(MacVMSimulatedProvisioning, FullPassFailuresNameTheExitAndKeepDiagnostics) {
    struct Case {
        const char* scenario;
        std::string lead;
    };
    // Exit code and flags must all be good: the last case exits with 0 and still fails because
    // APP=0. The log part of the sentence is left out when the guest wrote no log lines.
    const std::vector<Case> cases = {
        {R"({"log": ["boom"], "status": "CODE=3 SIP=1 APP=1 LA=1 TCC=3\n"})",
         "Failed to provision the base VM: guest provisioner failed (exit 3, app=true, launchAgent=true); "
         "guest "
         "log:\nboom; diagnostics: "},
        // A line without a CODE key reads as exit -1, never as success.
        {R"({"status": "CODE=x SIP=1 APP=1 LA=1 TCC=3\n"})",
         "Failed to provision the base VM: guest provisioner failed (exit -1, app=true, launchAgent=true); "
         "diagnostics: "},
        {R"({"status": "CODE=0 SIP=1 APP=0 LA=1 TCC=3\n"})",
         "Failed to provision the base VM: guest provisioner failed (exit 0, app=false, launchAgent=true); "
         "diagnostics: "},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.scenario);
        context->scenarios = {item.scenario};
        const std::string failure = failureOf(full());
        EXPECT_EQ(failure.rfind(item.lead, 0), 0u) << failure;
        // What follows the lead is the path of the kept folder, so this also checks the end of the
        // sentence.
        EXPECT_TRUE(fs::exists(fs::path(failure.substr(item.lead.size())) / "STATUS"));
        EXPECT_FALSE(context->maintenance_);
        EXPECT_FALSE(sharesLeft());
    }
}

TEST_F(MacVMSimulatedProvisioning, FullPassWithoutStatusIsUnreachable) {
    // The guest reads the launch and then powers off without STARTED, log or STATUS. With nothing
    // to keep, the message carries no diagnostics path.
    context->scenarios = {R"({"started": false})"};
    options.fullPassDeadline = std::chrono::seconds(2);
    options.powerOffWait = std::chrono::milliseconds(200);
    EXPECT_EQ(failureOf(full()),
              "The guest agent never became reachable: the base never reached a usable desktop "
              "during provisioning (no STATUS readback)");
    EXPECT_FALSE(context->boots.at(0).instance->processID());
}

TEST_F(MacVMSimulatedProvisioning, FinalizingRunsBothGuestPassesAndStampsTheRecipe) {
    // The first scenario goes to the minimal pass and the second to the full pass, so this order
    // must follow the order of the boots.
    context->scenarios = {R"({"status": "CODE=0 SIP=1 APP=1 LA=1 TCC=0 CA=1 CAFILE=1\n"})",
                          R"({"status": "CODE=0 SIP=1 APP=1 LA=1 TCC=3\n"})"};
    MacVMBaseStatus base;
    base.installed = true;
    // Only the enrollment and consent passes are replaced. The other two stay unset, so the real
    // ones run against the simulated guest, as the two boots below show.
    provisioning::MacVMProvisionPasses passes;
    std::vector<std::string> order;
    // Capturing by reference is fine here because run blocks until the coroutine is done, while
    // order and context are still alive.
    passes.mdmPolicyPass = [&](MacVMBundle bundle) -> asio::awaitable<MDMOutcome> {
        // The minimal pass's flags are on disk before enrollment starts.
        EXPECT_TRUE(MacVMBaseStatus::read(bundle.root).agentInstalled);
        order.push_back("mdm");
        co_return MDMOutcome{true, 2, {}};
    };
    passes.networkVolumesConsentPass = [&](MacVMBundle) -> asio::awaitable<void> {
        order.push_back("consent");
        co_return;
    };
    run(provisioning::provisionAndFinalize(*context, context->bundle(), base, true, {}, {}, passes, options));

    ASSERT_EQ(context->boots.size(), 2u);
    EXPECT_EQ(context->boots[0].request.name, "base-minimal-agent");
    EXPECT_EQ(context->boots[1].request.name, "base-provision");
    // Together with the check inside the enrollment pass, this shows the sequence: minimal pass,
    // enrollment, full pass, consent.
    EXPECT_EQ(order, (std::vector<std::string>{"mdm", "consent"}));
    // Read back from disk, since clones and later runs depend on the written status and not on the
    // local copy.
    const MacVMBaseStatus written = MacVMBaseStatus::read(context->bundle().root);
    EXPECT_TRUE(written.accountProvisioned && written.agentInstalled && written.provisioned);
    EXPECT_TRUE(written.mdmEnrolled && written.profilesInstalled && written.axAgentReady &&
                written.sipDisabled);
    EXPECT_EQ(written.provisioningRecipe, 8);
    EXPECT_EQ(context->baseProgress(),
              (MacVMBaseProgress{MacVMBaseProgress::Phase::ready, 1.0, std::nullopt}));
}

namespace {

// How each stand-in pass of a finalization behaves.
struct FinalizeScript {
    // The defaults describe a finalization that succeeds, so a case has to change only the one
    // thing it is about.
    bool minimalThrows = false;
    ProvisionResult minimal{true, true, true, false, {}, {}};
    bool mdmThrows = false;
    // Enrolled with two profiles, the number that enrollment requires; one is reported as
    // "profiles=1/2".
    MDMOutcome mdm{true, 2, {}};
    bool fullThrows = false;
    ProvisionResult full{true, true, false, false, {"/Applications/X.app"}, {"chrome"}};
    bool consentThrows = false;
    // This and mdmState are no passes but conditions that the test sets up on disk and in the base
    // status, for the last check before the stamp.
    bool installed = true;
    bool mdmState = true;
};

// Replaces all four passes, so no guest boots and a failure comes from exactly the step the script
// names. The lambdas copy the script, because they outlive this call and the reference they were
// given.
provisioning::MacVMProvisionPasses finalizePassesFor(const FinalizeScript& script) {
    provisioning::MacVMProvisionPasses passes;
    // The error's own sentence starts with "Failed to provision the base VM: ". When finalization
    // wraps it in another error of this kind, the prefix appears twice in the expected texts.
    auto boom = [](const char* what) { return MacVMError(MacVMError::Kind::provisionFailed, what); };
    passes.minimalPass = [=](MacVMBundle, bool) -> asio::awaitable<ProvisionResult> {
        // Throwing inside the coroutine means that the error appears when the pass is awaited, as
        // with a real pass.
        if (script.minimalThrows) throw boom("no boot");
        co_return script.minimal;
    };
    passes.mdmPolicyPass = [=](MacVMBundle) -> asio::awaitable<MDMOutcome> {
        if (script.mdmThrows) throw boom("enroll refused");
        co_return script.mdm;
    };
    passes.fullPass = [=](MacVMBundle, std::vector<std::string>,
                          std::vector<std::string>) -> asio::awaitable<ProvisionResult> {
        if (script.fullThrows) throw boom("provisioner died");
        co_return script.full;
    };
    passes.networkVolumesConsentPass = [=](MacVMBundle) -> asio::awaitable<void> {
        if (script.consentThrows) throw boom("share blocked");
        co_return;
    };
    return passes;
}

} // namespace

TEST_F(MacVMSimulatedProvisioning, FinalizingFailuresSayWhichPassFailedAndWithholdTheStamp) {
    const std::string prefix = "Failed to provision the base VM: ";
    // Ends with the prefix again because the sentence of the inner error is embedded whole.
    const std::string mdmLead = prefix + "mandatory MDM enrollment/policy verification failed: " + prefix;
    const std::string mdmTail =
        ". The recipe stamp was withheld; inspect the base's Diagnostics/MDM bundle, if "
        "present, before retrying.";
    const std::string incomplete =
        "the base passed its functional probe but its persisted agent/MDM/toolchain "
        "status or host MDM identity is incomplete; refusing to stamp the recipe";
    struct Case {
        const char* name;
        FinalizeScript script;
        std::string failure;
        // The three flags say what must be on disk after the failure, and so how far the
        // finalization had come.
        bool accountProvisioned;
        bool mdmEnrolled;
        bool provisioned;
    };
    std::vector<Case> cases;
    // Applies one change to a default script. The three booleans at the end are the expected
    // account, enrollment and full-pass flags, in that order.
    auto add = [&](const char* name, auto change, std::string failure, bool account, bool mdm, bool full) {
        FinalizeScript script;
        change(script);
        cases.push_back({name, script, std::move(failure), account, mdm, full});
    };
    // Nothing has been recorded when the first pass throws, so all three flags stay false.
    add(
        "minimal throws", [](FinalizeScript& s) { s.minimalThrows = true; },
        prefix + "the minimal exec-agent pass failed before MDM enrollment: " + prefix + "no boot", false,
        false, false);
    // The pass itself returned, so the account is recorded although the missing agent stops the
    // work.
    add(
        "minimal without agent", [](FinalizeScript& s) { s.minimal.agentInstalled = false; },
        prefix + "the minimal pass did not install a reachable in-guest agent; MDM enrollment cannot run and "
                 "the base "
                 "was not published",
        true, false, false);
    add(
        "mdm throws", [](FinalizeScript& s) { s.mdmThrows = true; }, mdmLead + "enroll refused" + mdmTail,
        true, false, false);
    // Being enrolled is not enough: one profile out of two fails just as a refused enrollment
    // does, and mdmEnrolled stays false.
    add(
        "mdm one profile",
        [](FinalizeScript& s) {
            s.mdm = MDMOutcome{true, 1, {}};
        },
        mdmLead + "MDM returned incomplete state (enrolled=true, profiles=1/2)" + mdmTail, true, false,
        false);
    add(
        "mdm not enrolled",
        [](FinalizeScript& s) {
            s.mdm = MDMOutcome{false, 2, {}};
        },
        mdmLead + "MDM returned incomplete state (enrolled=false, profiles=2/2)" + mdmTail, true, false,
        false);
    // The enrollment was written before the full pass began, so it survives that pass's failure.
    add(
        "full throws", [](FinalizeScript& s) { s.fullThrows = true; }, prefix + prefix + "provisioner died",
        true, true, false);
    add(
        "full not provisioned", [](FinalizeScript& s) { s.full.provisioned = false; },
        prefix + "the full pass did not complete with the in-guest agent installed — clones would be "
                 "incomplete or "
                 "unreachable. Check the build monitor/provision log and rebuild.",
        true, true, false);
    // The full pass is already recorded as done here, yet the recipe is withheld. A base with all
    // three flags set is therefore not finished until it carries the stamp.
    add(
        "consent throws", [](FinalizeScript& s) { s.consentThrows = true; },
        prefix +
            "MDM policy was installed, but the production-shaped network-volume readiness probe failed "
            "without "
            "interactive fallback: " +
            prefix + "share blocked The recipe stamp was withheld.",
        true, true, true);
    // Every pass succeeds in this case and the next; only the final look at the persisted state
    // refuses the stamp.
    add(
        "no mdm state", [](FinalizeScript& s) { s.mdmState = false; }, prefix + incomplete, true, true, true);
    add(
        "not installed", [](FinalizeScript& s) { s.installed = false; }, prefix + incomplete, true, true,
        true);

    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        context = std::make_unique<SimulatedMacGuestContext>(loop.executor(), dir.path / item.name);
        if (item.script.mdmState) std::ofstream(mdmStateFile(context->bundle())) << "{}";
        MacVMBaseStatus base;
        base.installed = item.script.installed;
        EXPECT_EQ(failureOf(provisioning::provisionAndFinalize(*context, context->bundle(), base, false, {},
                                                               {}, finalizePassesFor(item.script), options)),
                  item.failure);
        // A failure clears the progress, so a monitor is not left showing a phase that has
        // stopped.
        EXPECT_FALSE(context->baseProgress());
        const MacVMBaseStatus written = MacVMBaseStatus::read(context->bundle().root);
        EXPECT_EQ(written.accountProvisioned, item.accountProvisioned);
        EXPECT_EQ(written.mdmEnrolled, item.mdmEnrolled);
        EXPECT_EQ(written.provisioned, item.provisioned);
        // Holds for every case, whatever the other flags say.
        EXPECT_FALSE(written.provisioningRecipe);
    }
}

TEST_F(MacVMSimulatedProvisioning, CancelledWorkRecordsNoStatusButStillFinishes) {
    std::ofstream(mdmStateFile(context->bundle())) << "{}";
    context->cancelled = true;
    MacVMBaseStatus base;
    base.installed = true;
    run(provisioning::provisionAndFinalize(*context, context->bundle(), base, false, {}, {},
                                           finalizePassesFor(FinalizeScript{}), options));
    // Cancelled work must not touch the status on disk, although the passes themselves run to the
    // end and report ready.
    EXPECT_FALSE(fs::exists(context->bundle().root / "bundle.json"));
    EXPECT_EQ(context->baseProgress(),
              (MacVMBaseProgress{MacVMBaseProgress::Phase::ready, 1.0, std::nullopt}));
    // The phases the build monitor went through.
    std::vector<MacVMBaseProgress::Phase> phases;
    // Repeated updates within one phase are folded into one entry, while a phase that comes back
    // later is listed again.
    for (const auto& progress : context->progressHistory)
        if (progress && (phases.empty() || phases.back() != progress->phase))
            phases.push_back(progress->phase);
    using Phase = MacVMBaseProgress::Phase;
    // Finalizing appears twice: once between the agent and the full provisioning, and again after
    // the full pass.
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::installingAgent, Phase::finalizing, Phase::provisioning,
                                          Phase::finalizing, Phase::ready}));
}
