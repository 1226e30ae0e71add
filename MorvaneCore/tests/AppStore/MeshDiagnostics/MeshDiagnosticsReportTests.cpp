// The mesh diagnostics report as the report built alone over the state, remote access and the
// runners writes it, over real SQLite: its exact layout without a mesh, the debug trail, and the
// relay address without its password.

#include <gtest/gtest.h>

#include <date/tz.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../Process/ProcessTestSupport.h"
#include "../DomainRig.h"
#include "DiagnosticsReportText.h"
#include "MorvaneCore/AppStore/MeshDiagnostics/MeshDiagnostics.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Credentials/BuildStamp.h"
#include "MorvaneCore/Mesh/MeshDebugLog.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Transport/ServiceEndpoints.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using testing::DomainRig;
using testing::DomainTestState;
using testing::noKeychain;
using testing::reportAt;
using testing::reportNow;
using testing::section;
using testing::TempDir;

// The report over the state, remote access and the runners, on a main loop the test runs by
// hand; the state's metadata is a real SQLite file and its settings are the test's own, which it
// may set before the report is made.
class MeshDiagnosticsAlone : public ::testing::Test {
protected:
    void SetUp() override {
        environment.set("XDG_DATA_HOME", (tmp.path / "data").string());
        // The default relay must never be dialled from a test.
        environment.set(std::string(ServiceEndpoints::relayURLSetting), std::nullopt);
    }
    void TearDown() override {
        if (rig) rig->destroy();
    }

    void makeReportStore() {
        AppStoreState::Arguments arguments = DomainTestState::defaultArguments();
        arguments.database = database;
        arguments.transcriptsDir = tmp.path / "sessions";
        arguments.now = [] { return Date::fromUnixSeconds(reportNow); };
        arguments.calendar = date::locate_zone("Asia/Kolkata");
        rig = std::make_unique<DomainRig>(arguments);
        rig->loop.state = DomainTestState::create(rig->loop.context, storedSettings, std::move(arguments));
        rig->addRemoteAccess();
        rig->addRunners();
        rig->add<MeshDiagnostics, RemoteAccess, Runners>(
            "MeshDiagnostics", [this](const DomainRegistry::Dependencies& deps) {
                return std::make_unique<MeshDiagnostics>(rig->state(),
                                                         MeshDiagnostics::Services{
                                                             .remoteAccess = deps.get<RemoteAccess>(),
                                                             .runners = deps.get<Runners>(),
                                                         });
            });
        rig->build();
        onMain([&] { rig->get<RemoteAccess>().stateForTesting().setSyncHostName("Studio"); });
    }

    DomainTestState& state() { return rig->state(); }
    Runners& runners() { return rig->get<Runners>(); }
    InMemorySettingsStore& settings() { return storedSettings; }
    void onMain(const std::function<void()>& step) { testing::runBounded(rig->loop.context, runStep(step)); }
    static boost::asio::awaitable<void> runStep(std::function<void()> step) {
        step();
        co_return;
    }
    template <class T> T run(boost::asio::awaitable<T> work) {
        return testing::runBounded(rig->loop.context, std::move(work));
    }

    std::string report(bool detailed) {
        MeshDiagnostics& diagnostics = rig->get<MeshDiagnostics>();
        return run(detailed ? diagnostics.exportDetailedSpanfieldDiagnostics()
                            : diagnostics.exportMeshDiagnostics());
    }

    static std::string appLine() {
        const std::string version(BuildStamp::appVersion());
        const std::string build(BuildStamp::buildNumber());
        return "App: " + (version.empty() ? "?" : version) + " (" + (build.empty() ? "?" : build) +
               ")  Host: Studio";
    }
    std::string trailPath() const { return (tmp.path / "data" / "Morvane" / "SpanfieldMesh.log").string(); }

    TempDir tmp;
    gittest::ScopedEnvironment environment;
    InMemorySettingsStore storedSettings;
    std::shared_ptr<SQLiteMetadataStore> database = SQLiteMetadataStore::open(tmp.path / "metadata.sqlite");
    std::unique_ptr<DomainRig> rig;
};

TEST_F(MeshDiagnosticsAlone, WithoutAMeshBothFormsReadExactlyAndEndInOneLineFeed) {
    makeReportStore();
    bool mirrorsLoaded = false;
    onMain([&] { mirrorsLoaded = runners().spanfieldMirrorsLoaded(); });
    const std::string head = "Morvane Spanfield mesh diagnostics \u2014 exported 2027-01-15T08:00:00Z\n" +
                             appLine() + "\nRoom: " + noKeychain +
                             "\n"
                             "Relay: https://relay.morvane.dev\n"
                             "Mesh debug logging: off\n"
                             "\n"
                             "== Mesh state ==\n"
                             "Spanfield running: false\n"
                             "Active transports: none\n"
                             "\n";
    const std::string tail =
        "== Diagnostics events (this launch, newest last) ==\n"
        "(none recorded)\n"
        "\n"
        "== Debug trail (" +
        trailPath() +
        ") ==\n"
        "(no debug trail on disk \u2014 enable \u201CMesh debug logging\u201D to start one)\n"
        "\n"
        "== Spanfield cloud: relay room log ==\n" +
        noKeychain +
        "\n"
        "\n"
        "== Spanfield cloud: runner pool ==\n" +
        noKeychain + "\n";
    EXPECT_EQ(report(false), head + tail);

    const std::string detail = "== Spanfield sessions managed here ==\n"
                               "Rebalance cooldown: 120s  margin: 0.15  sweep armed: false\n"
                               "(none \u2014 no Spanfield-managed session runs on this host)\n"
                               "\n"
                               "== Dispatch candidates (scorer inputs) ==\n"
                               "(no presence cards \u2014 nothing on the mesh is dispatchable right now)\n"
                               "\n"
                               "== Parked dispatch queue (durable) ==\n"
                               "(empty)\n"
                               "\n"
                               "== Pending Spanfield dispatches (this launch) ==\n"
                               "(none)\n"
                               "\n"
                               "== Spanfield session mirrors ==\n"
                               "Loaded from defaults: " +
                               std::string(mirrorsLoaded ? "true" : "false") +
                               "\n"
                               "(none \u2014 nothing dispatched from this host)\n"
                               "\n"
                               "== Active session transfers ==\n"
                               "(none in flight)\n"
                               "\n"
                               "== Event totals since launch ==\n"
                               "Retained 0/500 events\n"
                               "  peer: 0\n"
                               "  presence: 0\n"
                               "  cast: 0\n"
                               "  approval: 0\n"
                               "  dispatch: 0\n"
                               "  rebalance: 0\n"
                               "  transfer: 0\n"
                               "\n";
    std::string detailedHead = head;
    detailedHead.replace(0, std::string("Morvane Spanfield ").size(), "Morvane Spanfield detailed ");
    EXPECT_EQ(report(true), detailedHead + detail + tail);
}

TEST_F(MeshDiagnosticsAlone, TheDebugTrailAndItsPreviousGenerationGoIntoTheirForms) {
    settings().set(MeshDebugLog::enabledKey, true);
    makeReportStore();
    const std::filesystem::path folder = tmp.path / "data" / "Morvane";
    onMain([&] {
        state().meshDiagnostics()->record(MeshDiagnosticsCategory::dispatch, MeshDiagnosticsLevel::warning,
                                          "No host took the chat", std::string("all busy"), reportAt(1));
    });
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "SpanfieldMesh.previous.log") << "[2027-01-14 10:00:00.000] [info] peer: older\n";

    const std::string plain = report(false);
    EXPECT_NE(plain.find("Mesh debug logging: on\n"), std::string::npos);
    const std::optional<std::vector<std::string>> trail =
        section(plain, "== Debug trail (" + trailPath() + ") ==");
    ASSERT_TRUE(trail) << plain;
    ASSERT_EQ(trail->size(), 1u) << plain;
    EXPECT_TRUE(trail->front().ends_with("] [warning] dispatch: No host took the chat \u2014 all busy"))
        << trail->front();
    EXPECT_EQ(plain.find("previous generation"), std::string::npos);

    const std::string detailed = report(true);
    const std::string previousHeader =
        "== Debug trail, previous generation (" + (folder / "SpanfieldMesh.previous.log").string() + ") ==";
    EXPECT_EQ(section(detailed, previousHeader),
              (std::vector<std::string>{"[2027-01-14 10:00:00.000] [info] peer: older"}));
    // The previous generation comes before the current one.
    EXPECT_LT(detailed.find(previousHeader), detailed.find("== Debug trail (" + trailPath()));
}

TEST_F(MeshDiagnosticsAlone, TheRelayAddressLosesItsPasswordAndToken) {
    settings().set(std::string(ServiceEndpoints::relayURLSetting),
                   std::string("https://ops:hunter2@relay.example.com/base?token=s3cr3tT0ken"));
    makeReportStore();
    const std::string text = report(true);
    // Over https the user information is the credential, the user's name with it.
    EXPECT_NE(text.find("\nRelay: https://***@relay.example.com/base?token=***\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("//ops"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3tT0ken"), std::string::npos) << text;
}

} // namespace
} // namespace morvane
