// Three computers of one user as one mesh, sharing nothing: A, B and C each run a whole engine
// as a process of its own in a network namespace of its own, over its own folders, HOME,
// database, settings file and keychain file, driven by the test over a control channel, and
// joined by one switched network with DNS-SD on each. The engines start once for the program
// and its cases run in order, each on the mesh the one before left: the computers pair (one by
// the code the pairing window shows, one by reading its QR code, the host's user answering late),
// a chat moves to B and back while its owner is killed in the middle of each move, a new chat
// of A goes to the less loaded of the two others, with the relay turned on a link cut on the
// local network comes back over it and then over a direct UDP path once the relay is cut too, a
// chat of A that C follows while it streams holds every event of A's once C's link to A has
// moved to the relay and to a direct path, a chat on each computer wants one file lock and is
// granted it in turn, by the computer that decides the project's locks and then, once the user
// removed that computer, by the one that took the decision over, a computer the user removed is
// cut off by the others at once and opens nothing made after its removal until it is paired
// again, and a chat of A is restored on C from its Copies once A is gone for good.

#include <gtest/gtest.h>

#include <qrencode.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MeshStoreSupport/StoreCrashChildPath.h"
#include "MeshStoreSupport/StoreMachine.h"
#include "MeshStoreSupport/TransferRig.h"
#include "MeshStoreSupport/TwoStoresTransferRig.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Daveva/DavevaCrypto.h"
#include "MorvaneCore/Daveva/DavevaKeyEscrow.h"
#include "MorvaneCore/Daveva/DavevaManifest.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/SyncHost/SyncTransportSetting.h"
#include "MorvaneCore/Transport/ServiceEndpoints.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/MeshMessage.h"
#include "MorvaneProtocol/SyncClientConnection.h"
#include "Support/LANAvahiHost.h"
#include "Support/NetnsRig.h"
#include "Support/RelayStandIn.h"
#include "Support/ScopedHome.h"
#include "Support/TempDir.h"
#include "ThreeEngines/EngineProcess.h"

namespace morvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The store program every computer's engine runs as, driven over its control channel.
const char* const ownerProgram = storeCrashChildPath();
constexpr std::uint16_t threeEnginesPort = 47390;
// How long the host's user leaves the join question open before answering it.
constexpr auto lateAnswer = 90s;
// The snapshot pause of every engine.
constexpr auto copiesTick = 200ms;
// The user's relay: a machine of its own on the computers' network, reached like any other host.
constexpr const char* threeEnginesRelayAddress = "10.9.3.10";

// One computer: its namespace, DNS-SD host, folders and engine.
struct ThreeEnginesComputer {
    ThreeEnginesComputer(NetnsRig& rig, NetnsMachine& machine, const std::string& name,
                         const std::string& interface, const fs::path& folder, const std::string& label)
        : avahi(rig, machine, name, interface), escrow(folder / "escrow") {
        // The computer's files: its database and its settings file, with the local network's
        // port, which its engine reads at every launch.
        StoreMachine::Options options{label, threeEnginesPort, {}};
        options.settingsOnDisk = true;
        files = std::make_unique<StoreMachine>(machine, folder, std::move(options));
        process = std::make_unique<EngineProcess>(machine, ownerProgram, folder, label, processArguments(),
                                                  avahi.options());
        // The computer's own git, with the identity a user's git has.
        transfer_rig::writeFile(process->home() / ".gitconfig",
                                "[user]\n\tname = Test\n\temail = test@example.invalid\n");
    }

    // The arguments of every launch of the engine: each computer escrows project keys in a
    // keychain of its own, so a key reaches another computer only as the mesh carries it.
    std::vector<std::string> processArguments() const {
        return {"daveva", escrow.string(), std::to_string(copiesTick.count())};
    }

    LANAvahiHost avahi;
    fs::path escrow;
    // Never started: the test writes through it only while the engine is stopped (a chat the
    // engine left in its folders, say).
    std::unique_ptr<StoreMachine> files;
    // The engine, a process of its own over those folders, with a HOME of its own.
    std::unique_ptr<EngineProcess> process;
};

// Everything the program's cases share, made once.
struct ThreeEnginesWorld {
    // The test's own HOME, for the git it runs itself (the repository every computer clones,
    // the chats it leaves in a computer's folders), with the identity a user's git has.
    ScopedHome home;
    bool identified = [this] {
        transfer_rig::writeFile(home.path() / ".gitconfig",
                                "[user]\n\tname = Test\n\temail = test@example.invalid\n");
        return true;
    }();
    TempDir folder{"morvane-three-engines"};
    NetnsRig rig;
    NetnsMachine& machineA = rig.addMachine("three-a");
    NetnsMachine& machineB = rig.addMachine("three-b");
    NetnsMachine& machineC = rig.addMachine("three-c");
    NetnsMachine& relayMachine = rig.addMachine("three-relay");
    bool wired = [this] {
        rig.addBridge(machineA, "br0", "10.9.3.1/24");
        rig.linkToBridge(machineB, "eth0", "10.9.3.2/24", machineA, "br0");
        rig.linkToBridge(machineC, "eth0", "10.9.3.3/24", machineA, "br0");
        rig.linkToBridge(relayMachine, "eth0", std::string(threeEnginesRelayAddress) + "/24", machineA,
                         "br0");
        return true;
    }();
    // The user's relay, for the case that turns it on. Started on the relay machine's thread, so
    // that it runs in that namespace; TLS because the engine speaks plain http only to loopback,
    // its certificate trusted as a user's system trusts a relay's.
    std::unique_ptr<RelayStandIn> relay = relayMachine.call(
        [] { return RelayStandIn::start({.tls = true, .host = threeEnginesRelayAddress}); });
    std::optional<std::string> earlierTrust = [] {
        const char* value = std::getenv("SSL_CERT_FILE");
        return value ? std::optional<std::string>(value) : std::nullopt;
    }();
    bool trusted = [this] {
        ::setenv("SSL_CERT_FILE", relay->trustFile().c_str(), 1);
        return true;
    }();
    ThreeEnginesComputer a{rig, machineA, "three-a", "br0", folder.path / "a", "Studio"};
    ThreeEnginesComputer b{rig, machineB, "three-b", "eth0", folder.path / "b", "Laptop"};
    ThreeEnginesComputer c{rig, machineC, "three-c", "eth0", folder.path / "c", "Workshop"};
    // One repository every computer clones: the same first commit and remote.
    fs::path origin = folder.path / "origin.git";
    // The project of that repository on each computer, once a case has added it.
    std::map<std::string, Project> projects; // by the computer's label
    // Once the restore case has killed A for good: no case may run after it.
    bool aIsGone = false;

    ~ThreeEnginesWorld() {
        if (earlierTrust)
            ::setenv("SSL_CERT_FILE", earlierTrust->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
    }
};

// The bytes of every file under `root` but git's own, by relative path.
std::map<std::string, std::string> filesUnder(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file())
            out[fs::relative(it->path(), root).string()] = transfer_rig::readFile(it->path());
    }
    return out;
}

// The text of the QR code as a phone's or computer's camera reads it: drawn as the pairing
// window draws it (error correction M, byte mode), with the quiet zone a screen shows round it,
// and decoded by zbarimg.
std::string scanQRCode(const std::string& text, const fs::path& picture) {
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) return "the text does not fit a QR code";
    constexpr int quiet = 4;
    constexpr int scale = 4;
    const int modules = code->width;
    const int side = (modules + 2 * quiet) * scale;
    {
        std::ofstream out(picture, std::ios::binary);
        out << "P5\n" << side << ' ' << side << "\n255\n";
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const int row = y / scale - quiet;
                const int column = x / scale - quiet;
                const bool dark = row >= 0 && column >= 0 && row < modules && column < modules &&
                                  (code->data[row * modules + column] & 1);
                out.put(static_cast<char>(dark ? 0 : 255));
            }
    }
    QRcode_free(code);
    const GitCommandResult read =
        GitRunner("zbarimg").run({"--raw", "-q", picture.string()}, picture.parent_path().string());
    if (!read.ok()) return "zbarimg read nothing (" + std::to_string(read.status) + "): " + read.stderr;
    std::string decoded = read.stdout;
    while (!decoded.empty() && decoded.back() == '\n')
        decoded.pop_back();
    return decoded;
}

// B's rules in a table of its own, which goes when the guard does, so that a case that fails
// midway still leaves the later cases the network whole.
class BCut {
public:
    explicit BCut(NetnsMachine& machine) : machine_(machine) {}
    BCut(const BCut&) = delete;
    BCut& operator=(const BCut&) = delete;
    ~BCut() {
        try {
            lift();
        } catch (...) {
            logDroppedError(LogCategory::platform, "Could not lift B's cut");
        }
    }
    // Runs `script` (nft's own syntax) in B's namespace as one transaction.
    void apply(const fs::path& file, const std::string& script) {
        transfer_rig::writeFile(file, script);
        machine_.run({"nft", "-f", file.string()});
        applied_ = true;
    }
    void lift() {
        if (!applied_) return;
        machine_.run({"nft", "delete", "table", "inet", "threecut"});
        applied_ = false;
    }

private:
    NetnsMachine& machine_;
    bool applied_ = false;
};

// The addresses `interface` of `machine` holds, of both families: DNS-SD hands out the
// link-local IPv6 address as well as the IPv4 one, and either may be the one dialled.
std::vector<std::string> addressesOf(NetnsMachine& machine, const std::string& interface) {
    std::istringstream lines(machine.run({"ip", "-o", "addr", "show", "dev", interface}));
    std::vector<std::string> addresses;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        for (std::string word; words >> word;)
            if (word == "inet" || word == "inet6") {
                std::string address;
                words >> address;
                addresses.push_back(address.substr(0, address.find('/')));
            }
    }
    return addresses;
}

// Every rule that matches packets between B and one of `addresses`, in both directions, in the
// chains `name`-in and `name`-out; `what` is the match of the packets' protocol and ports.
std::string bChains(const std::string& name, const std::vector<std::string>& addresses,
                    const std::string& what) {
    std::string in = "  chain " + name + "-in {\n    type filter hook input priority 0; policy accept;\n";
    std::string out = "  chain " + name + "-out {\n    type filter hook output priority 0; policy accept;\n";
    for (const std::string& address : addresses) {
        const std::string family = address.find(':') == std::string::npos ? "ip" : "ip6";
        in += "    " + family + " saddr " + address + " " + what + " drop\n";
        out += "    " + family + " daddr " + address + " " + what + " drop\n";
    }
    return in + "  }\n" + out + "  }\n";
}

class ThreeEngines : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (NetnsRig::unavailableReason()) return;
        world_ = new ThreeEnginesWorld();
        const fs::path seed = world_->folder.path / "seed";
        fs::create_directories(seed);
        moveGit(seed, {"init", "-q", "-b", "main"});
        transfer_rig::writeFile(seed / "README.md", "hello\n");
        moveGit(seed, {"add", "README.md"});
        moveGit(seed, {"commit", "-q", "-m", "first"});
        moveGit(world_->folder.path, {"clone", "-q", "--bare", seed.string(), world_->origin.string()});
    }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        if (auto reason = NetnsRig::unavailableReason()) GTEST_SKIP() << *reason;
        ASSERT_NE(world_, nullptr);
        ASSERT_FALSE(world_->aIsGone) << "A was killed for good by the restore case, which runs last";
    }

    // Every engine running, each a process of its own as each computer of the user runs its own.
    static void runEnginesAsProcesses() {
        // Also an engine a case that failed midway left stopped, so that the later cases run.
        for (EngineProcess* engine : {&a(), &b(), &c()})
            if (!engine->running() && !(engine == &a() && world_->aIsGone)) engine->start();
    }

    // The computers' engines.
    static EngineProcess& a() { return *world_->a.process; }
    static EngineProcess& b() { return *world_->b.process; }
    static EngineProcess& c() { return *world_->c.process; }
    static ThreeEnginesComputer& computerOf(EngineProcess& engine) {
        if (&engine == &a()) return world_->a;
        return &engine == &b() ? world_->b : world_->c;
    }
    static std::string hostIDOf(EngineProcess& engine) { return engine.hostID(); }
    static std::vector<PeerPresence> meshPeersOf(EngineProcess& engine) {
        return fromJSON<std::vector<PeerPresence>>(engine.call("meshPeers"));
    }
    static std::vector<PairedDevice> pairedDevicesOf(EngineProcess& engine) {
        return fromJSON<std::vector<PairedDevice>>(engine.call("pairedDevices"));
    }
    static std::optional<MacPairRequest> pendingPairRequestOf(EngineProcess& engine) {
        return fromJSON<std::optional<MacPairRequest>>(engine.call("pendingPairRequest"));
    }
    // `engine`'s record of the paired device `id`, and whether it holds `id` as removed.
    static std::pair<std::optional<PairedDevice>, bool> pairedRecordOf(EngineProcess& engine,
                                                                       const std::string& id) {
        const JSONValue reply = engine.call("pairedRecord", JSONValue::object({{"device", id}}));
        return {fromJSON<std::optional<PairedDevice>>(*reply["record"]),
                reply["tombstoned"]->boolValue() == true};
    }

    // The engine started again with the relay on or off, as after its user changed the setting
    // and relaunched it (its interrupted moves recovered, as at every launch).
    static void restartWithRelay(EngineProcess& engine, bool relay) {
        engine.quit();
        {
            // The computer's own settings file, changed while its engine is stopped.
            JSONFileSettingsStore settings(engine.folder() / "settings.json");
            if (relay) {
                SyncTransportSetting::saveEnabled({SyncTransportHint::lan, SyncTransportHint::relay},
                                                  settings);
                settings.set(ServiceEndpoints::relayURLSetting, world_->relay->baseURL());
            } else {
                SyncTransportSetting::saveEnabled({SyncTransportHint::lan}, settings);
            }
        }
        engine.start();
        engine.call("recoverTransfers");
    }
    void expectLinkedOverTheLocalNetwork() {
        for (EngineProcess* from : {&a(), &b(), &c()})
            for (EngineProcess* to : {&a(), &b(), &c()})
                if (from != to) {
                    EXPECT_TRUE(listed(
                        *from, hostIDOf(*to),
                        [](const PeerPresence& peer) {
                            return peer.connected && peer.transport == SyncTransportHint::lan;
                        },
                        120s))
                        << from->label() << " never linked to " << to->label() << " over the local network";
                }
    }
    void restartEveryEngineWithRelay(bool relay) {
        for (EngineProcess* engine : {&a(), &b(), &c()})
            restartWithRelay(*engine, relay);
        expectLinkedOverTheLocalNetwork();
    }

    static void addProjectOnEveryComputer(const std::string& name,
                                          const std::function<fs::path(EngineProcess&)>& cloneOn,
                                          std::optional<Project>& onA) {
        onA = addProjectOn(a(), name, cloneOn(a()));
        ASSERT_TRUE(onA);
        for (EngineProcess* other : {&b(), &c()}) {
            Project there = *onA;
            there.rootPath = cloneOn(*other).string();
            ASSERT_TRUE(
                other->call("updateProject", JSONValue::object({{"project", toJSON(there)}})).boolValue() ==
                true)
                << other->label() << " does not hold the project";
        }
    }

    static bool listed(EngineProcess& from, const std::string& to,
                       const std::function<bool(const PeerPresence&)>& condition,
                       std::chrono::milliseconds bound = 60s) {
        return from.waitFor(
            [&] {
                for (const PeerPresence& peer : meshPeersOf(from))
                    if (peer.deviceID == to && condition(peer)) return true;
                return false;
            },
            bound);
    }
    static bool linkedOver(EngineProcess& from, const std::string& host, SyncTransportHint kind,
                           std::chrono::milliseconds bound) {
        return listed(
            from, host, [&](const PeerPresence& peer) { return peer.connected && peer.transport == kind; },
            bound);
    }
    static bool linkedForMoves(EngineProcess& from, EngineProcess& to) {
        return listed(from, hostIDOf(to), [](const PeerPresence& peer) {
            return peer.connected && peer.canReceiveSessionTransfer;
        });
    }
    static std::string peerAsSeen(EngineProcess& from, EngineProcess& to) {
        const std::string id = hostIDOf(to);
        std::string text = from.label() + " of " + to.label() + ":";
        for (const PeerPresence& peer : meshPeersOf(from))
            if (peer.deviceID == id)
                text +=
                    std::string(" listed") + (peer.connected ? " connected" : " not connected") +
                    (peer.transport ? std::string(" over ") + std::string(rawValue(*peer.transport)) : "") +
                    (peer.canReceiveSessionTransfer ? " taking moves" : " taking no moves") +
                    (peer.lastError ? " last error \"" + *peer.lastError + "\"" : "") + ";";
        const std::optional<PairedDevice> record = pairedRecordOf(from, id).first;
        if (!record) return text + " no record";
        return text + " record \"" + record->label + "\" kind " + record->kind.rawValue() + " scope " +
               std::string(rawValue(record->scope)) +
               (record->capabilities.canHost ? " hosts" : " does not host");
    }
    static std::string openPairingWindowOn(EngineProcess& host) {
        const JSONValue code = host.call("beginPairing");
        return code.stringValue() ? *code.stringValue() : std::string();
    }

    // `joiner` joins A with `code`; A's user is asked, leaves the question open for a while and
    // then lets it join from the question the window shows.
    void joinAWithLateAnswer(EngineProcess& joiner, const std::string& code,
                             std::chrono::milliseconds answerAfter = lateAnswer) {
        joinWithLateAnswer(a(), joiner, code, answerAfter);
    }
    // The same with the code of `host`'s window.
    void joinWithLateAnswer(EngineProcess& host, EngineProcess& joiner, const std::string& code,
                            std::chrono::milliseconds answerAfter) {
        const std::string joinerID = hostIDOf(joiner);
        const EngineProcess::Request joining = joiner.send("pair", JSONValue::object({{"code", code}}));
        ASSERT_TRUE(host.waitFor([&] {
            const std::optional<MacPairRequest> asking = pendingPairRequestOf(host);
            return asking && asking->deviceID == joinerID;
        })) << host.label()
            << " was never asked to let " << joiner.label() << " join";
        const auto asked = std::chrono::steady_clock::now();
        const std::optional<MacPairRequest> asking = pendingPairRequestOf(host);
        EXPECT_EQ(asking ? asking->label : std::string(), joiner.label());

        // The user is away from the screen; neither side may give up meanwhile.
        while (std::chrono::steady_clock::now() - asked < answerAfter) {
            if (joiner.replied(joining, 200ms)) {
                try {
                    joiner.await(joining);
                    FAIL() << joiner.label() << " joined before " << host.label() << "'s user answered";
                } catch (const std::exception& error) {
                    FAIL() << joiner.label() << " gave up waiting for " << host.label()
                           << "'s user: " << error.what();
                }
                return;
            }
        }
        // As the window's question answers: only the request it shows, if it still waits.
        const bool answered =
            host.call("answerPairRequest", JSONValue::object({{"device", joinerID}, {"approve", true}}))
                .boolValue() == true;
        ASSERT_TRUE(answered) << host.label() << " no longer asked about " << joiner.label() << " after "
                              << std::chrono::duration_cast<std::chrono::seconds>(answerAfter).count()
                              << " s";
        ASSERT_TRUE(joiner.replied(joining, 0ms) ||
                    joiner.waitFor([&] { return joiner.replied(joining, 100ms); }, 60s))
            << joiner.label() << "'s join never ended";
        joiner.await(joining);
        joinedAt_ = std::chrono::steady_clock::now();
        joinedWhat_ = joiner.label() + " joined " + host.label();
        EXPECT_FALSE(pendingPairRequestOf(host).has_value());
    }

    // A chat of one computer in a Control project, in a worktree of its own.
    struct LockChat {
        EngineProcess* engine;
        std::string id;
        fs::path worktree;
    };
    // The path the lock cases' chats edit.
    static constexpr const char* lockedPath = "README.md";

    // Only chats of the projects in the Control folder take locks: a project of A's that each
    // computer clones into its own Control folder ("`name`-<label>") and stores under A's
    // identifier, so that all three name it alike in the ledger, with `chats` written into the
    // computers' folders while their engines are stopped; then the engines start again.
    static std::optional<Project> addControlProjectWithChats(const std::string& name,
                                                             const std::vector<const LockChat*>& chats) {
        const auto controlOf = [](EngineProcess& engine) { return engine.home() / ".morvane" / "control"; };
        const auto folderOf = [&](EngineProcess& engine) {
            std::string label = engine.label();
            std::transform(label.begin(), label.end(), label.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
            return controlOf(engine) / (name + "-" + label);
        };
        const fs::path rootOfA = folderOf(a());
        fs::create_directories(rootOfA.parent_path());
        moveGit(world_->folder.path, {"clone", "-q", world_->origin.string(), rootOfA.string()});
        const std::optional<Project> onA = addProjectOn(a(), name, rootOfA);
        if (!onA) return std::nullopt;
        for (const LockChat* chat : chats)
            chat->engine->quit();
        for (const LockChat* chat : chats) {
            StoreMachine& files = *computerOf(*chat->engine).files;
            Project there = *onA;
            if (chat->engine != &a()) {
                there.rootPath = folderOf(*chat->engine).string();
                fs::create_directories(fs::path(there.rootPath).parent_path());
                moveGit(world_->folder.path, {"clone", "-q", world_->origin.string(), there.rootPath});
                files.database()->saveProject(there);
            }
            files.saveWorktreeChat(there, chat->id, chat->worktree,
                                   "morvane/" + name + "-" + chat->engine->label());
        }
        for (const LockChat* chat : chats)
            chat->engine->start();
        return onA;
    }
    // A chat's edit of the path, asked for now and answered when the lock is granted or refused.
    static EngineProcess::Request edit(const LockChat& chat) {
        return chat.engine->send(
            "arbitrate",
            JSONValue::object({{"session", chat.id}, {"file", (chat.worktree / lockedPath).string()}}));
    }
    static bool answered(const LockChat& chat, EngineProcess::Request edit,
                         std::chrono::milliseconds bound = 60s) {
        return chat.engine->waitFor([&] { return chat.engine->replied(edit, 100ms); }, bound);
    }
    // Whether the edit is still unanswered: the engine answers in the order its steps end, so
    // once it answered a later request, an edit answered before it would have been read.
    static bool stillWaits(const LockChat& chat, EngineProcess::Request edit) {
        chat.engine->call("hostID");
        return !chat.engine->replied(edit);
    }
    static std::string resolution(const LockChat& chat, EngineProcess::Request edit) {
        const JSONValue outcome = chat.engine->await(edit);
        return outcome.stringValue() ? *outcome.stringValue() : std::string();
    }
    static void release(const LockChat& chat) {
        chat.engine->call("publishLockRelease",
                          JSONValue::object({{"session", chat.id}, {"path", lockedPath}}));
    }
    // The holder of the path and the chats queued for it, in their order, on `engine`'s lock
    // manager.
    using LockTable = std::pair<std::optional<std::string>, std::vector<std::string>>;
    static LockTable lockTableOn(EngineProcess& engine) {
        const JSONValue state = engine.call("lockTable", JSONValue::object({{"path", lockedPath}}));
        return LockTable(fromJSON<std::optional<std::string>>(*state["holder"]),
                         fromJSON<std::vector<std::string>>(*state["waiters"]));
    }
    static std::optional<std::string> lockAuthorityOn(EngineProcess& engine, const std::string& projectUUID) {
        return fromJSON<std::optional<std::string>>(
            engine.call("remoteLockAuthority", JSONValue::object({{"project", projectUUID}}), 20s));
    }
    // Polled from the test's thread: what it asks runs on the engines' main threads. The bound
    // is one only a hang reaches.
    static bool eventually(const std::function<bool()>& done) {
        const auto bound = std::chrono::steady_clock::now() + 90s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > bound) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    void requireMesh() {
        for (EngineProcess* from : {&a(), &b(), &c()})
            for (EngineProcess* to : {&a(), &b(), &c()})
                if (from != to) {
                    ASSERT_TRUE(
                        listed(*from, hostIDOf(*to), [](const PeerPresence& peer) { return peer.connected; }))
                        << from->label() << " is not linked to " << to->label()
                        << " (did the pairing case pass?)";
                }
        // How long a pairing takes until the mesh is whole again, for the record of each case.
        if (joinedAt_) {
            const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - *joinedAt_);
            std::cout << "all six links up " << whole.count() << " ms after " << joinedWhat_ << "\n";
            joinedAt_.reset();
        }
    }
    static inline std::optional<std::chrono::steady_clock::time_point> joinedAt_;
    static inline std::string joinedWhat_;

    // The agent's own transcript of a chat in `worktree`, under `home`: the HOME of the computer
    // that holds the chat.
    static fs::path nativeTranscript(const std::string& worktree, const std::string& agentSession,
                                     const fs::path& home) {
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(worktree, ec);
        if (ec) resolved = worktree;
        return home / ".claude" / "projects" / SessionController::claudeProjectDirName(resolved.string()) /
               (agentSession + ".jsonl");
    }

    // What a chat is on the computer that holds it, read from its files.
    struct ChatFiles {
        std::string transcript;     // whole
        std::string transcriptBody; // after the header, which names the holder's worktree
        std::string native;
        std::map<std::string, std::string> worktree;
        MoveWorktreeState git;
    };
    // A stored chat of A with a worktree holding a commit, an edited, an untracked and a staged
    // file, its transcript (a user message and a reply per text) and the agent's own transcript
    // under A's HOME, written into A's folders; only while A is stopped.
    static Session makeChatOnA(const Project& project, const std::string& id,
                               const std::vector<std::string>& userTexts = {"Why does the parser stall?",
                                                                            "Try the lexer."}) {
        Session chat = world_->a.files->saveChat(project, id, userTexts);
        GitWorktreeManager worktrees{GitRunner("git")};
        const Worktree worktree = worktrees.create(chat.id, project, GitRef("main"), "parser-fix");
        const fs::path root = worktree.path;
        transfer_rig::writeFile(root / "parser.c", "int parse(void) { return 1; }\n");
        moveGit(root, {"add", "parser.c"});
        moveGit(root, {"commit", "-q", "-m", "parser fix"});
        transfer_rig::writeFile(root / "README.md", "hello, edited but not committed\n");
        transfer_rig::writeFile(root / "notes" / "lexer.md", "look at the lexer next\n");
        transfer_rig::writeFile(root / "staged.txt", "staged\n");
        moveGit(root, {"add", "staged.txt"});
        chat.worktreePath = worktree.path;
        chat.branch = worktree.branch;
        chat.baseSHA = worktree.baseSHA;
        chat.backendSessionID = "agent-" + id;
        transfer_rig::writeFile(nativeTranscript(worktree.path, *chat.backendSessionID, a().home()),
                                "{\"type\":\"user\",\"text\":\"Why does the parser stall?\"}\n"
                                "{\"type\":\"assistant\",\"text\":\"Reply\"}\n");
        world_->a.files->database()->saveSession(chat);
        return chat;
    }

    // The project of the shared repository on `engine`, added the first time it is asked for.
    static Project projectOn(EngineProcess& engine) {
        auto found = world_->projects.find(engine.label());
        if (found != world_->projects.end()) return found->second;
        const fs::path root = engine.folder() / "projects" / "app";
        fs::create_directories(root.parent_path());
        moveGit(world_->folder.path, {"clone", "-q", world_->origin.string(), root.string()});
        moveGit(root, {"remote", "set-url", "origin", moveSharedRemote});
        std::optional<Project> added = addProjectOn(engine, "app", root);
        if (!added) throw std::runtime_error(engine.label() + ": the project was not added");
        world_->projects.emplace(engine.label(), *added);
        return *added;
    }
    static std::optional<Project> addProjectOn(EngineProcess& engine, const std::string& name,
                                               const fs::path& root) {
        return fromJSON<std::optional<Project>>(engine.call(
            "addProject", JSONValue::object({{"name", name}, {"root", root.string()}, {"ref", "main"}})));
    }
    static std::optional<Session> sessionOn(EngineProcess& engine, const SessionID& id) {
        return fromJSON<std::optional<Session>>(
            engine.call("session", JSONValue::object({{"session", id.rawValue()}})));
    }
    static std::optional<SessionID> startChatOn(EngineProcess& engine, const Project& project,
                                                const std::string& prompt) {
        const JSONValue started =
            engine.call("startChat", JSONValue::object({{"project", project.id.rawValue()},
                                                        {"prompt", prompt},
                                                        {"useWorktree", false},
                                                        {"reveal", false}}));
        return started.stringValue() ? std::optional<SessionID>(SessionID(*started.stringValue()))
                                     : std::nullopt;
    }
    // The move `engine` records of the chat, and whether it records any move at all.
    static std::pair<std::optional<SessionTransferLock>, bool> activeTransferOn(EngineProcess& engine,
                                                                                const SessionID& id) {
        const JSONValue reply =
            engine.call("activeTransfer", JSONValue::object({{"session", id.rawValue()}}));
        return {fromJSON<std::optional<SessionTransferLock>>(*reply["transfer"]),
                reply["any"]->boolValue() == true};
    }

    static ChatFiles filesOf(EngineProcess& holder, const SessionID& id) {
        const std::optional<Session> row = sessionOn(holder, id);
        if (!row || !row->worktreePath || !row->backendSessionID) return {};
        const std::string transcript = transfer_rig::readFile(row->transcriptPath);
        return ChatFiles{transcript, transfer_rig::afterHeader(transcript),
                         transfer_rig::readFile(
                             nativeTranscript(*row->worktreePath, *row->backendSessionID, holder.home())),
                         filesUnder(*row->worktreePath), moveWorktreeState(*row->worktreePath)};
    }
    static bool live(EngineProcess& engine, const SessionID& id) {
        return engine.call("live", JSONValue::object({{"session", id.rawValue()}})).boolValue() == true;
    }
    void expectOnlyOn(EngineProcess& holder, const SessionID& id, const ChatFiles& before, bool stayed) {
        SCOPED_TRACE("the chat lives on " + holder.label() + " alone");
        EXPECT_TRUE(live(holder, id));
        for (EngineProcess* other : {&a(), &b(), &c()}) {
            if (other == &holder) continue;
            EXPECT_FALSE(live(*other, id)) << "it lives on " << other->label() << " too";
            if (const std::optional<Session> row = sessionOn(*other, id)) {
                EXPECT_TRUE(row->archived && row->movedToDeviceID)
                    << other->label() << " keeps a live row of it";
            }
        }
        const ChatFiles now = filesOf(holder, id);
        EXPECT_EQ(now.transcriptBody, before.transcriptBody);
        if (stayed) {
            EXPECT_EQ(now.transcript, before.transcript);
            EXPECT_EQ(now.git, before.git);
        }
        EXPECT_EQ(now.native, before.native);
        EXPECT_EQ(now.worktree, before.worktree);
        EXPECT_FALSE(before.worktree.empty());
    }
    void expectNothingOfTheMoveOn(EngineProcess& engine, const SessionID& id, const std::string& branch) {
        SCOPED_TRACE(engine.label() + " keeps nothing of the move");
        const auto cleared = [&] {
            std::error_code ec;
            const bool noStaging =
                fs::directory_iterator(engine.folder() / "transfers", ec) == fs::directory_iterator();
            const bool noRollback = fs::directory_iterator(engine.folder() / "transfer-rollbacks", ec) ==
                                    fs::directory_iterator();
            const auto [recorded, any] = activeTransferOn(engine, id);
            return noStaging && noRollback && !recorded && !any;
        };
        EXPECT_TRUE(engine.waitFor(cleared, 30s));
        if (!live(engine, id)) {
            const Project project = projectOn(engine);
            EXPECT_TRUE(engine.waitFor(
                [&] {
                    return moveGit(project.rootPath, {"branch", "--list", branch}).empty();
                },
                30s));
        }
    }
    // Starts the engine again as the application starts after a crash: loaded from its files,
    // linked with `peer` both ways again, its interrupted moves recovered.
    void relaunch(EngineProcess& engine, EngineProcess& peer) {
        engine.start();
        ASSERT_TRUE(linkedForMoves(engine, peer)) << engine.label() << " never linked to " << peer.label()
                                                  << " again: " << peerAsSeen(engine, peer);
        ASSERT_TRUE(linkedForMoves(peer, engine)) << peer.label() << " never linked to " << engine.label()
                                                  << " again: " << peerAsSeen(peer, engine);
        engine.call("recoverTransfers");
    }
    // The owner of the chat moves it to `to` and is killed with SIGKILL once the move's first
    // chunk went over and was acknowledged; then it is launched again in its place. The id of
    // the move it recorded.
    std::string moveAndKillTheOwner(EngineProcess& owner, EngineProcess& to, const SessionID& id) {
        owner.quit();
        owner.start({"hold", "chunk", "1", "after-acks", "1", "move", id.rawValue(), hostIDOf(to)});
        // No time limit of its own: on a loaded machine a start and a move's first chunks take
        // far longer than on an idle one, and a hang is left to the program's.
        const std::shared_ptr<NetnsProcess> process = owner.process();
        bool held = false;
        for (;;) {
            const bool running = process->isRunning();
            if (("\n" + process->log()).find("\nheld") != std::string::npos) {
                held = true;
                break;
            }
            if (!running) break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(held) << process->log();
        owner.kill();
        EXPECT_FALSE(process->isRunning());
        // What the killed engine left in its database.
        const std::optional<SessionTransferLock> recorded =
            computerOf(owner).files->database()->activeTransfer(id);
        EXPECT_TRUE(recorded) << owner.label() << " recorded no move";
        relaunch(owner, to);
        return recorded ? recorded->transferID : std::string();
    }
    static std::optional<std::string> move(EngineProcess& from, const SessionID& id, EngineProcess& to) {
        try {
            const JSONValue failed = from.call(
                "move", JSONValue::object({{"session", id.rawValue()}, {"to", hostIDOf(to)}}), 120s);
            return failed.stringValue() ? std::optional<std::string>(*failed.stringValue()) : std::nullopt;
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    }

    static std::vector<DavevaHead> copiesOn(EngineProcess& engine, const std::string& projectUUID) {
        return fromJSON<std::vector<DavevaHead>>(
            engine.call("davevaHeads", JSONValue::object({{"project", projectUUID}}), 20s));
    }

    // The newest head of each stream of Copies a store process reported, by stream and chat.
    using ReportedCopies = std::map<std::pair<std::string, std::string>, std::string>;
    static ReportedCopies copiesReported(const std::string& log) {
        ReportedCopies heads;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string word, stream, session, manifest;
            if (words >> word >> stream >> session >> manifest && word == "copy")
                heads[{stream, session}] = manifest;
        }
        return heads;
    }

    static bool holdsCopies(EngineProcess& holder, const std::string& projectUUID,
                            const ReportedCopies& reported) {
        const std::vector<DavevaHead> held = copiesOn(holder, projectUUID);
        return std::all_of(reported.begin(), reported.end(), [&](const auto& entry) {
            return std::any_of(held.begin(), held.end(), [&](const DavevaHead& head) {
                return rawValue(head.key.stream) == entry.first.first &&
                       head.key.sessionID.value_or("-") == entry.first.second &&
                       head.manifestID == entry.second;
            });
        });
    }
    static bool opensWith(EngineProcess& engine, const std::string& projectUUID,
                          const DavevaCrypto::ProjectKey& key) {
        const JSONValue ring = engine.call("keyRing", JSONValue::object({{"project", projectUUID}}));
        if (!ring.objectValue()) return false;
        const auto keyOf = [](const JSONValue& bytes) {
            return DavevaCrypto::ProjectKey(fromJSON<std::vector<std::uint8_t>>(bytes));
        };
        if (keyOf(*ring["sealing"]) == key) return true;
        for (const JSONValue& other : *ring["alsoOpens"]->arrayValue())
            if (keyOf(other) == key) return true;
        return false;
    }

    // What the user sees of a worktree's work not yet committed, and what it stands on.
    struct UncommittedWork {
        std::string head;
        std::string diff;
        std::string staged;
        std::string status;
        std::map<std::string, std::string> files;
        friend bool operator==(const UncommittedWork&, const UncommittedWork&) = default;
    };
    static UncommittedWork uncommittedWorkIn(const fs::path& worktree) {
        return {moveGit(worktree, {"rev-parse", "HEAD"}), moveGit(worktree, {"diff"}),
                moveGit(worktree, {"diff", "--cached"}),
                moveGit(worktree, {"status", "--porcelain", "--untracked-files=all"}), filesUnder(worktree)};
    }

    static inline ThreeEnginesWorld* world_ = nullptr;
};

TEST_F(ThreeEngines, BJoinsByTheCodeAndCByTheQRCodeThoughTheHostAnswersLateAndEachListsTheOthers) {
    ASSERT_NO_FATAL_FAILURE(runEnginesAsProcesses());
    const std::string hostA = hostIDOf(a());
    const std::string hostB = hostIDOf(b());
    const std::string hostC = hostIDOf(c());

    // B's user types the code the window shows.
    const std::string code = openPairingWindowOn(a());
    ASSERT_FALSE(code.empty()) << "A opened no pairing window";
    joinAWithLateAnswer(b(), code);
    ASSERT_FALSE(HasFatalFailure());

    // C's camera reads the QR code of a window opened again.
    const std::string shown = openPairingWindowOn(a());
    ASSERT_FALSE(shown.empty()) << "A opened no pairing window";
    EXPECT_NE(shown, code) << "a window opened again shows the old code";
    const std::string scanned = scanQRCode(shown, world_->folder.path / "pairing-qr.pgm");
    ASSERT_EQ(scanned, shown) << "the QR code does not read back as the code";
    joinAWithLateAnswer(c(), scanned);
    ASSERT_FALSE(HasFatalFailure());

    // Both joined with control: A records it, and A's links tell the joiners so.
    a().waitFor([&] { return pairedDevicesOf(a()).size() >= 2; });
    {
        std::map<std::string, PairedDevice> paired;
        for (const PairedDevice& device : pairedDevicesOf(a()))
            paired.emplace(device.deviceID, device);
        for (const auto& [id, label] : {std::pair{hostB, "Laptop"}, std::pair{hostC, "Workshop"}}) {
            ASSERT_TRUE(paired.contains(id)) << label << " is not among A's paired devices";
            EXPECT_EQ(paired[id].scope, DeviceScope::control) << label;
            EXPECT_EQ(paired[id].label, label);
            EXPECT_TRUE(paired[id].kind.canOwnSessions()) << label;
        }
    }
    for (EngineProcess* joiner : {&b(), &c()})
        EXPECT_TRUE(listed(*joiner, hostA,
                           [](const PeerPresence& peer) {
                               return peer.connected && peer.grantedScope == DeviceScope::control;
                           }))
            << joiner->label() << " never held a link to A at control scope";

    // Every computer lists the two others, linked: B and C learn of each other from A.
    const std::map<std::string, std::string> labels{
        {hostA, "Studio"}, {hostB, "Laptop"}, {hostC, "Workshop"}};
    for (EngineProcess* from : {&a(), &b(), &c()})
        for (EngineProcess* to : {&a(), &b(), &c()}) {
            if (from == to) continue;
            EXPECT_TRUE(listed(*from, hostIDOf(*to),
                               [&](const PeerPresence& peer) {
                                   return peer.connected && peer.label == labels.at(peer.deviceID);
                               }))
                << from->label() << " never listed " << to->label() << " as linked";
        }
    // Nobody is listed twice, nor itself.
    for (EngineProcess* engine : {&a(), &b(), &c()}) {
        const std::string self = hostIDOf(*engine);
        std::vector<std::string> ids;
        for (const PeerPresence& peer : meshPeersOf(*engine))
            if (labels.contains(peer.deviceID)) ids.push_back(peer.deviceID);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << engine->label();
        EXPECT_EQ(std::count(ids.begin(), ids.end(), self), 0) << engine->label();
        EXPECT_EQ(ids.size(), 2u) << engine->label();
    }
}

TEST_F(ThreeEngines, AChatMovesToBAndBackThoughItsOwnerIsKilledInTheMiddleOfEachMove) {
    ASSERT_NO_FATAL_FAILURE(runEnginesAsProcesses());
    requireMesh();
    ASSERT_FALSE(HasFatalFailure());
    const Project onA = projectOn(a());
    projectOn(b());
    a().quit();
    // Written into A's folders while its engine is stopped, as the chat it left there.
    const Session chat = makeChatOnA(onA, "chat-1");
    const SessionID id = chat.id;
    a().start();
    ASSERT_TRUE(linkedForMoves(a(), b())) << peerAsSeen(a(), b());
    ASSERT_TRUE(linkedForMoves(b(), a())) << peerAsSeen(b(), a());
    ASSERT_TRUE(live(a(), id));
    const ChatFiles original = filesOf(a(), id);
    ASSERT_FALSE(original.native.empty());

    // A dies after the first chunk: the chat never left it, and B drops what it staged.
    const std::string firstMove = moveAndKillTheOwner(a(), b(), id);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(firstMove.empty());
    expectOnlyOn(a(), id, original, true);
    expectNothingOfTheMoveOn(a(), id, *chat.branch);
    expectNothingOfTheMoveOn(b(), id, *chat.branch);
    EXPECT_FALSE(sessionOn(b(), id));

    // Made again, the move goes through.
    ASSERT_EQ(move(a(), id, b()), std::nullopt);
    expectOnlyOn(b(), id, original, false);
    expectNothingOfTheMoveOn(a(), id, *chat.branch);
    const ChatFiles onB = filesOf(b(), id);

    // And back: B, the owner now, dies the same way, and keeps the chat as it had it.
    const std::string secondMove = moveAndKillTheOwner(b(), a(), id);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(secondMove, firstMove);
    expectOnlyOn(b(), id, onB, true);
    expectNothingOfTheMoveOn(a(), id, *chat.branch);
    expectNothingOfTheMoveOn(b(), id, *chat.branch);

    ASSERT_EQ(move(b(), id, a()), std::nullopt);
    expectOnlyOn(a(), id, original, false);
    expectNothingOfTheMoveOn(b(), id, *chat.branch);
    EXPECT_FALSE(sessionOn(c(), id)) << "C was never part of the move";
}

TEST_F(ThreeEngines, ANewChatOfAGoesToTheLessLoadedOfTheComputersThatHoldItsProject) {
    ASSERT_NO_FATAL_FAILURE(runEnginesAsProcesses());
    requireMesh();
    ASSERT_FALSE(HasFatalFailure());
    const Project onA = projectOn(a());
    const std::string hostA = hostIDOf(a());
    const std::string hostB = hostIDOf(b());
    const std::string hostC = hostIDOf(c());
    // The busier computer is the one the order of host ids alone would pick, so that only the
    // load can make the other win; both run chats, so that it is compared and not only seen.
    EngineProcess& busy = hostB < hostC ? b() : c();
    EngineProcess& light = hostB < hostC ? c() : b();
    const std::map<EngineProcess*, int> running{{&busy, 2}, {&light, 1}};
    for (const auto& [engine, count] : running) {
        const Project project = projectOn(*engine);
        for (int n = 0; n < count; ++n)
            ASSERT_TRUE(startChatOn(*engine, project, "Keep the lexer busy " + std::to_string(n)));
    }
    const auto cardOnA = [&](EngineProcess& engine) -> std::optional<RunnerPresence> {
        const std::optional<RunnerPresence> card = fromJSON<std::optional<RunnerPresence>>(
            a().call("runnerPresence", JSONValue::object({{"host", hostIDOf(engine)}})));
        if (!card) return std::nullopt;
        const ProjectID project = world_->projects.at(engine.label()).id;
        if (std::none_of(card->projects.begin(), card->projects.end(),
                         [&](const ProjectDescriptor& d) { return d.projectID == project; }))
            return std::nullopt;
        return card;
    };
    ASSERT_TRUE(a().waitFor(
        [&] {
            const auto heavy = cardOnA(busy);
            const auto lighter = cardOnA(light);
            return heavy && heavy->activeSessionCount == 2 && lighter && lighter->activeSessionCount == 1;
        },
        60s))
        << "the presence cards of the two computers never reached A with their load";
    ASSERT_TRUE(
        a().call("meshDispatchAvailable", JSONValue::object({{"project", onA.id.rawValue()}})).boolValue() ==
        true);

    const JSONValue placed =
        a().call("dispatchChatToMesh",
                 JSONValue::object({{"project", onA.id.rawValue()}, {"prompt", "Tidy the parser"}}));
    ASSERT_TRUE(placed.objectValue()) << "the chat was not placed";
    EXPECT_EQ(*placed["host"]->stringValue(), hostIDOf(light)) << "the chat went to the busier computer";
    const SessionID chat(*placed["session"]->stringValue());

    // It landed there: the lighter computer's own chat, in its project, started from A, its
    // prompt with that computer's agent; nothing of it on the busier one or on A.
    const std::optional<Session> made = sessionOn(light, chat);
    ASSERT_TRUE(made) << "no chat " << chat.rawValue() << " on " << light.label();
    EXPECT_EQ(made->projectID, world_->projects.at(light.label()).id);
    EXPECT_EQ(made->spanfieldOriginDeviceID, std::optional<std::string>(hostA));
    EXPECT_TRUE(light.waitFor([&] {
        const auto prompts = fromJSON<std::vector<std::string>>(light.call("agentPrompts"));
        return std::find(prompts.begin(), prompts.end(), "Tidy the parser") != prompts.end();
    })) << "the prompt never reached the agent there";
    EXPECT_FALSE(sessionOn(busy, chat));
    EXPECT_FALSE(sessionOn(a(), chat));
    EXPECT_TRUE(listed(a(), hostIDOf(light),
                       [&](const PeerPresence& peer) {
                           return std::any_of(
                               peer.sessions.begin(), peer.sessions.end(),
                               [&](const wire::SessionSummary& row) { return row.sessionID == chat; });
                       }))
        << "A never listed the chat among " << light.label() << "'s";
}

// The user turns the relay on. The local network between A and B then stops carrying: B's link
// to A comes back over the relay A handed it a membership of once they were linked. The UDP
// path between them opens while the relay carries, the link moves to it, and once B's relay is
// cut too the link goes on over that direct path alone. Each step is what B's engine reports of
// its link to A, and a read of A it makes over it. At the end the rules go, the relay is turned
// off again and every computer links every other over the local network once more.
TEST_F(ThreeEngines, ALinkCutOnTheLocalNetworkComesBackOverTheRelayThenOverDirectUDPWhenTheRelayIsCutToo) {
    ASSERT_NO_FATAL_FAILURE(runEnginesAsProcesses());
    requireMesh();
    ASSERT_FALSE(HasFatalFailure());
    restartEveryEngineWithRelay(true);
    ASSERT_FALSE(HasFailure());
    const std::string hostA = hostIDOf(a());
    const auto linkOfBToA = [&](SyncTransportHint kind, std::chrono::milliseconds bound) {
        return linkedOver(b(), hostA, kind, bound);
    };
    // A read of A that B's user makes: the heads of A's Copies, answered only over a live link.
    const auto bReadsA = [&] {
        return b().call("fetchDavevaHeads", JSONValue::object({{"host", hostA}})).boolValue() == true;
    };
    ASSERT_TRUE(linkOfBToA(SyncTransportHint::lan, 60s)) << "B's link to A is not on the local network";
    ASSERT_TRUE(bReadsA());

    // Every TCP and UDP packet between A and B dropped but DNS-SD's, as a network that stops
    // carrying drops them: nothing is refused, so B learns it only as its link stops answering.
    const std::vector<std::string> addressesOfA = addressesOf(world_->machineA, "br0");
    ASSERT_FALSE(addressesOfA.empty());
    BCut cut(world_->machineB);
    cut.apply(world_->folder.path / "cut-lan.nft",
              "table inet threecut {\n" + bChains("lan", addressesOfA, "meta l4proto tcp") +
                  bChains("udp", addressesOfA, "udp dport != 5353") + "}\n");
    // Dead-link detection, a redial and the relay's handshakes; a bound only a hang reaches.
    ASSERT_TRUE(linkOfBToA(SyncTransportHint::relay, 180s)) << "B's link to A never came back over the relay";
    EXPECT_TRUE(bReadsA()) << "B reads nothing of A over the relay";

    // The UDP path opens while the relay carries: the next attempt of the upgrade punches it.
    cut.apply(world_->folder.path / "open-udp.nft",
              "flush chain inet threecut udp-in\nflush chain inet threecut udp-out\n");
    ASSERT_TRUE(linkOfBToA(SyncTransportHint::direct, 240s)) << "B's link to A never moved to a direct path";
    EXPECT_TRUE(bReadsA()) << "B reads nothing of A over the direct path";

    // The relay drops B's socket in A's room, as a relay that goes away drops its sockets, and
    // B is cut off from it: nothing of the link can go over the relay again. B's engine sees its
    // own room socket go, and the link goes on over the direct path at both ends.
    const std::string hostB = hostIDOf(b());
    const auto bInRoomOfA = [&] {
        for (const JSONValue& socket : world_->relay->sockets(hostA))
            if (const JSONValue* device = socket["deviceId"];
                device && device->stringValue() && *device->stringValue() == hostB)
                return true;
        return false;
    };
    ASSERT_TRUE(bInRoomOfA()) << "B's link to A holds no socket of the relay";
    world_->relay->command(
        JSONValue::object({{"cmd", "closeSocket"}, {"roomId", hostA}, {"deviceId", hostB}, {"code", 1001}}));
    ASSERT_TRUE(RelayStandIn::waitUntil([&] { return !bInRoomOfA(); }, 30s));
    cut.apply(world_->folder.path / "cut-relay.nft",
              "table inet threecut {\n" + bChains("relay", {threeEnginesRelayAddress}, "meta l4proto tcp") +
                  "}\n");
    ASSERT_TRUE(b().waitFor([&] { return b().call("relayConnected").boolValue() != true; }, 120s))
        << "B never lost its relay";
    EXPECT_TRUE(linkOfBToA(SyncTransportHint::direct, 10s)) << "B's link to A did not outlive its relay";
    EXPECT_TRUE(bReadsA()) << "B reads nothing of A once its relay is cut";

    // The network comes back whole and the relay is turned off again, each computer starting
    // again as after it: every link is on the local network again, as the next case needs it.
    cut.lift();
    restartEveryEngineWithRelay(false);
    EXPECT_TRUE(linkedForMoves(a(), b())) << peerAsSeen(a(), b());
    EXPECT_TRUE(linkedForMoves(b(), a())) << peerAsSeen(b(), a());
}

// With the relay on, C follows a chat of A while A's agent streams, a quarter of its steps at a
// time: over the local network; while C's local traffic to A is dropped and C does not know yet
// that its link is dead; once the link is back over the relay; and once it moved to a direct
// UDP path. C's chat then holds A's transcript event for event, each once. At the end the rules
// go, the relay is turned off again and every computer links every other over the local network
// once more.
TEST_F(ThreeEngines, AChatOfAFollowedOnCGoesOnEventForEventAsItsLinkMovesToTheRelayAndToDirectUDP) {
    ASSERT_NO_FATAL_FAILURE(runEnginesAsProcesses());
    requireMesh();
    ASSERT_FALSE(HasFatalFailure());
    restartEveryEngineWithRelay(true);
    ASSERT_FALSE(HasFailure());
    const std::string hostA = hostIDOf(a());
    const auto linkOfCToA = [&](SyncTransportHint kind, std::chrono::milliseconds bound) {
        return linkedOver(c(), hostA, kind, bound);
    };

    // A's chat with its agent's turn under way, opened on C from what A lists.
    const std::optional<SessionID> started = startChatOn(a(), projectOn(a()), "Walk through every step");
    ASSERT_TRUE(started);
    const SessionID id = *started;
    const JSONValue chat = JSONValue::object({{"session", id.rawValue()}});
    ASSERT_TRUE(a().waitFor([&] { return a().call("agentRuns", chat).intValue().value_or(0) >= 1; }))
        << "the chat's agent never started";
    std::optional<wire::SessionSummary> row;
    ASSERT_TRUE(c().waitFor(
        [&] {
            for (const PeerPresence& peer : meshPeersOf(c()))
                if (peer.deviceID == hostA && peer.connected)
                    for (const wire::SessionSummary& summary : peer.sessions)
                        if (summary.sessionID == id) row = summary;
            return row.has_value();
        },
        60s))
        << "C never listed the chat of A";
    c().call("openRemoteSession", JSONValue::object({{"summary", toJSON(*row)}, {"host", hostA}}));

    int streamed = 0;
    const auto stream = [&](int count) {
        for (int n = 0; n < count; ++n) {
            ++streamed;
            const JSONValue step = JSONValue::object(
                {{"id", "step-" + std::to_string(streamed)}, {"text", "Step " + std::to_string(streamed)}});
            a().call("agentYield",
                     JSONValue::object({{"session", id.rawValue()}, {"steps", JSONValue::array({step})}}));
        }
    };
    const auto isStep = [](const AgentEvent& event, int step) {
        const auto* text = event.kind.payloadIf<kind::AssistantText>();
        return text && text->text == "Step " + std::to_string(step);
    };
    const auto cShowsStep = [&](int step) {
        return c().waitFor(
            [&] {
                return c().call("openTranscriptShows",
                                JSONValue::object({{"text", "Step " + std::to_string(step)}}))
                           .boolValue() == true;
            },
            60s);
    };

    stream(150);
    ASSERT_TRUE(cShowsStep(150)) << "C does not follow the chat over the local network";
    // Every TCP and UDP packet between C and A dropped but DNS-SD's: C learns of it only as its
    // link stops answering, and the steps A sends meanwhile never reach it that way.
    const std::vector<std::string> addressesOfA = addressesOf(world_->machineA, "br0");
    ASSERT_FALSE(addressesOfA.empty());
    BCut cut(world_->machineC);
    cut.apply(world_->folder.path / "cut-c-lan.nft",
              "table inet threecut {\n" + bChains("lan", addressesOfA, "meta l4proto tcp") +
                  bChains("udp", addressesOfA, "udp dport != 5353") + "}\n");
    stream(150);
    ASSERT_TRUE(linkOfCToA(SyncTransportHint::relay, 180s)) << "C's link to A never came back over the relay";
    stream(150);
    cut.apply(world_->folder.path / "open-c-udp.nft",
              "flush chain inet threecut udp-in\nflush chain inet threecut udp-out\n");
    ASSERT_TRUE(linkOfCToA(SyncTransportHint::direct, 240s)) << "C's link to A never moved to a direct path";
    stream(150);

    // What A recorded once its last step is in; C then shows the same, event for event.
    std::vector<AgentEvent> onA;
    const auto holdsLast = [&] {
        return std::any_of(onA.begin(), onA.end(),
                           [&](const AgentEvent& event) { return isStep(event, streamed); });
    };
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         (onA = fromJSON<std::vector<AgentEvent>>(a().call("transcriptSoFar", chat)), !holdsLast()) &&
         std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(holdsLast()) << "A never recorded its agent's last step";
    EXPECT_TRUE(c().waitFor(
        [&] {
            const auto shown = fromJSON<std::vector<AgentEvent>>(c().call("openTranscript"));
            return !shown.empty() && shown.back().seq >= onA.back().seq;
        },
        120s))
        << "C never caught up with A's last event";
    const std::vector<AgentEvent> onC = fromJSON<std::vector<AgentEvent>>(c().call("openTranscript"));
    std::set<std::uint64_t> distinct;
    for (const AgentEvent& event : onC)
        distinct.insert(event.seq);
    std::cout << "C caught up " << onC.size() << " of " << onA.size() << " events of A's chat, "
              << onC.size() - distinct.size() << " shown twice\n";
    EXPECT_EQ(onC.size(), onA.size());
    for (std::size_t i = 0; i < std::min(onA.size(), onC.size()); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(onC[i].seq, onA[i].seq);
        EXPECT_EQ(onC[i].kind, onA[i].kind);
        if (onC[i].seq != onA[i].seq) break;
    }
    a().call("agentFinish", chat);

    // The network comes back whole and the relay is turned off again, as the next case needs it.
    cut.lift();
    restartEveryEngineWithRelay(false);
}

// B's chat takes a path first, so B writes the project's lock ledger and decides for all three;
// B is also the one that leaves, because the restore case after this one needs A (whose chat it
// restores) and C (where it restores), and B comes back through A's pairing window as a
// computer the user pairs again would, which leaves the mesh as the restore case starts on.
TEST_F(ThreeEngines, AFileLockWantedOnEveryComputerIsGrantedInOrderAndHandedOverWhenItsAuthorityLeaves) {
    ASSERT_NO_FATAL_FAILURE(runEnginesAsProcesses());
    requireMesh();
    ASSERT_FALSE(HasFatalFailure());
    const std::string hostA = hostIDOf(a());
    const std::string hostB = hostIDOf(b());
    const LockChat onAChat{&a(), "6A7B8C9D-0000-4000-8000-0000000004A1",
                           a().folder() / "worktrees" / "lock-a"};
    const LockChat onBChat{&b(), "6A7B8C9D-0000-4000-8000-0000000004B1",
                           b().folder() / "worktrees" / "lock-b"};
    const LockChat onCChat{&c(), "6A7B8C9D-0000-4000-8000-0000000004C1",
                           c().folder() / "worktrees" / "lock-c"};
    const std::optional<Project> onA = addControlProjectWithChats("locks", {&onAChat, &onBChat, &onCChat});
    ASSERT_TRUE(onA);
    const std::string projectUUID = DavevaService::projectUUID(onA->id.rawValue());
    requireMesh();
    ASSERT_FALSE(HasFatalFailure());

    const std::string path = lockedPath;
    using Table = LockTable;
    const auto tableOn = [](EngineProcess& engine) { return lockTableOn(engine); };
    // The table once it is `wanted`; the last seen otherwise.
    const auto tableWhen = [&](EngineProcess& engine, const Table& wanted) {
        Table seen;
        eventually([&] { return (seen = tableOn(engine)) == wanted; });
        return seen;
    };
    const auto ledgerHead = [&](EngineProcess& engine) -> std::optional<DavevaHead> {
        for (const DavevaHead& head : copiesOn(engine, projectUUID))
            if (head.key.stream == DavevaStreamKind::lock && !head.key.sessionID) return head;
        return std::nullopt;
    };
    const auto authorityOn = [&](EngineProcess& engine) { return lockAuthorityOn(engine, projectUUID); };
    const auto waitsForAccess = [](const LockChat& chat) {
        return chat.engine->waitFor([&] {
            return chat.engine->call("waitingForAccess", JSONValue::object({{"session", chat.id}}))
                       .boolValue() == true;
        });
    };

    // B's chat takes the path: B writes the ledger, and the others learn from it who decides.
    const EngineProcess::Request first = edit(onBChat);
    ASSERT_TRUE(answered(onBChat, first));
    ASSERT_EQ(resolution(onBChat, first), "proceed");
    for (EngineProcess* other : {&a(), &c()})
        EXPECT_TRUE(eventually([&] {
            const std::optional<DavevaHead> own = ledgerHead(b());
            const std::optional<DavevaHead> held = ledgerHead(*other);
            return own && held && held->manifestID == own->manifestID;
        })) << other->label()
            << " never held B's lock ledger";
    ASSERT_EQ(authorityOn(a()), std::optional<std::string>(hostB));
    ASSERT_EQ(authorityOn(c()), std::optional<std::string>(hostB));

    // C's chat asks first and A's second, each over its own link to B, which queues them so.
    const EngineProcess::Request cWaits = edit(onCChat);
    ASSERT_EQ(tableWhen(b(), {onBChat.id, {onCChat.id}}), Table(onBChat.id, {onCChat.id}))
        << "B never queued C's chat";
    const EngineProcess::Request aWaits = edit(onAChat);
    ASSERT_EQ(tableWhen(b(), {onBChat.id, {onCChat.id, onAChat.id}}),
              Table(onBChat.id, {onCChat.id, onAChat.id}))
        << "B never queued A's chat behind C's";
    EXPECT_TRUE(waitsForAccess(onCChat));
    EXPECT_TRUE(waitsForAccess(onAChat));

    // A release by a chat that does not hold the path, A's waiting one, goes to B and changes
    // nothing there. B answers a link's messages in order, so once it answered a later request
    // of A's over the same link it has handled the release.
    release(onAChat);
    ASSERT_TRUE(
        a().call("fetchDavevaHeads", JSONValue::object({{"project", projectUUID}, {"host", hostB}}), 30s)
            .boolValue() == true)
        << "B answered nothing after the release";
    EXPECT_EQ(tableOn(b()), Table(onBChat.id, {onCChat.id, onAChat.id}));
    EXPECT_TRUE(stillWaits(onCChat, cWaits));
    EXPECT_TRUE(stillWaits(onAChat, aWaits));

    // The holder's release grants the first in line, C's chat, and A's waits on.
    release(onBChat);
    ASSERT_TRUE(answered(onCChat, cWaits));
    EXPECT_EQ(resolution(onCChat, cWaits), "proceed");
    EXPECT_EQ(tableWhen(b(), {onCChat.id, {onAChat.id}}), Table(onCChat.id, {onAChat.id}));
    EXPECT_TRUE(stillWaits(onAChat, aWaits));

    // The user removes B from the paired devices, after A's copy of the ledger caught up with
    // B's (a hand-over carries over what the taker's copy shows held). A, whose chat waits for
    // B, takes the authority over: what B granted stays granted, A's chat queues here again.
    std::optional<DavevaHead> beforeHandOver;
    EXPECT_TRUE(eventually([&] {
        const std::optional<DavevaHead> own = ledgerHead(b());
        beforeHandOver = ledgerHead(a());
        return own && beforeHandOver && beforeHandOver->manifestID == own->manifestID;
    })) << "A never held B's ledger as it stands after the grant";
    ASSERT_TRUE(beforeHandOver);
    a().call("revokeDevice", JSONValue::object({{"device", hostB}}));
    EXPECT_EQ(tableWhen(a(), {onCChat.id, {onAChat.id}}), Table(onCChat.id, {onAChat.id}))
        << "A never decided the path after B left";
    EXPECT_EQ(authorityOn(a()), std::nullopt);
    const std::optional<DavevaHead> afterHandOver = ledgerHead(a());
    ASSERT_TRUE(afterHandOver);
    EXPECT_EQ(afterHandOver->ownerGeneration, beforeHandOver->ownerGeneration + 1);
    EXPECT_TRUE(stillWaits(onAChat, aWaits));

    // C hears of the new authority from the ledger, and its chat gives the path back there.
    EXPECT_TRUE(eventually([&] { return authorityOn(c()) == std::optional<std::string>(hostA); }))
        << "C never learned that A decides now";
    release(onCChat);
    ASSERT_TRUE(answered(onAChat, aWaits));
    EXPECT_EQ(resolution(onAChat, aWaits), "proceed");
    EXPECT_EQ(tableWhen(a(), {onAChat.id, {}}), Table(onAChat.id, {}));
    release(onAChat);
    EXPECT_EQ(tableWhen(a(), {std::nullopt, {}}), Table(std::nullopt, {}));

    // B comes back as the user pairs it again, and every computer links with the others again.
    const std::string code = openPairingWindowOn(a());
    ASSERT_FALSE(code.empty()) << "A opened no pairing window";
    joinAWithLateAnswer(b(), code, 0ms);
    ASSERT_FALSE(HasFatalFailure());
    requireMesh();
}

bool ringHolds(const DavevaCrypto::KeyRing& ring, const DavevaCrypto::ProjectKey& key) {
    return ring.sealing == key ||
           std::find(ring.alsoOpens.begin(), ring.alsoOpens.end(), key) != ring.alsoOpens.end();
}

bool ringOpens(const DavevaCrypto::KeyRing& ring, const std::vector<std::uint8_t>& blob) {
    try {
        DavevaCrypto(ring).open(blob);
        return true;
    } catch (const DavevaCryptoError&) {
        return false;
    }
}

// Whether `engine`'s sync host at `address` welcomes a new connection of C under C's own
// identity, made from C's namespace as C's peer client makes one.
bool welcomesC(EngineProcess& c, EngineProcess& engine, const std::string& address) {
    return c.call("welcomedBy",
                  JSONValue::object({{"address", address},
                                     {"port", static_cast<std::int64_t>(threeEnginesPort)},
                                     {"host", engine.hostID()}}),
                  1min)
               .boolValue() == true;
}

std::optional<std::string> worktreeCopyOf(EngineProcess& engine, const std::string& projectUUID,
                                          const std::string& chat) {
    const auto heads = fromJSON<std::vector<DavevaHead>>(
        engine.call("davevaHeads", JSONValue::object({{"project", projectUUID}}), 20s));
    for (const DavevaHead& head : heads)
        if (head.key.stream == DavevaStreamKind::worktreeSnapshot && head.key.sessionID == chat)
            return head.manifestID;
    return std::nullopt;
}

DavevaCrypto::ProjectKey projectKeyOf(const JSONValue& bytes) {
    return DavevaCrypto::ProjectKey(fromJSON<std::vector<std::uint8_t>>(bytes));
}

DavevaCrypto::KeyRing keyRingOf(EngineProcess& engine, const std::string& projectUUID) {
    const JSONValue ring = engine.call("keyRing", JSONValue::object({{"project", projectUUID}}));
    if (!ring.objectValue()) throw std::runtime_error(engine.label() + " holds no key of the project");
    DavevaCrypto::KeyRing out(projectKeyOf(*ring["sealing"]));
    for (const JSONValue& other : *ring["alsoOpens"]->arrayValue())
        out.alsoOpens.push_back(projectKeyOf(other));
    return out;
}

// A's user removes C while a chat of A makes Copies that B and C hold. B, which learns of it only
// from A's roster, cuts C off at once; neither A nor B lets it in again; a Copy made afterwards
// is sealed with keys C never holds and reaches B alone. Then the user pairs C again, and the
// mesh is whole for the cases after this one.
TEST_F(ThreeEngines, ARemovedComputerIsCutOffAtOnceAndOpensNothingMadeAfterItsRemoval) {
    ASSERT_NO_FATAL_FAILURE(runEnginesAsProcesses());
    requireMesh();
    ASSERT_FALSE(HasFatalFailure());
    const std::string hostA = hostIDOf(a());
    const std::string hostB = hostIDOf(b());
    const std::string hostC = hostIDOf(c());
    // A project of A that B and C hold under A's identifier, each in a clone of its own, and a
    // chat of A in it with work not yet committed.
    const auto cloneOn = [](EngineProcess& engine) {
        const fs::path root = engine.folder() / "projects" / "revoked";
        fs::create_directories(root.parent_path());
        moveGit(world_->folder.path, {"clone", "-q", world_->origin.string(), root.string()});
        return root;
    };
    std::optional<Project> onA;
    addProjectOnEveryComputer("revoked", cloneOn, onA);
    ASSERT_FALSE(HasFatalFailure());
    const std::string projectUUID = DavevaService::projectUUID(onA->id.rawValue());
    const std::string chat = "5D6E7F80-0000-4000-8000-00000000C0DE";
    const fs::path worktree = a().folder() / "worktrees" / "revoked";
    a().quit();
    // Written into A's folders while its engine is stopped.
    world_->a.files->saveWorktreeChat(*onA, chat, worktree, "morvane/revoked");
    transfer_rig::writeFile(worktree / "notes.md", "before C was removed\n");
    a().start();
    requireMesh();
    ASSERT_FALSE(HasFatalFailure());

    // Polled from the test's thread: what it asks runs on the engines' main threads. The bound
    // is one only a hang reaches.
    const auto eventually = [](const std::function<bool()>& done, std::chrono::milliseconds pause) {
        const auto bound = std::chrono::steady_clock::now() + 90s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > bound) return false;
            std::this_thread::sleep_for(pause);
        }
        return true;
    };
    const auto holdsCopyOfA = [&](EngineProcess& engine) {
        const std::optional<std::string> own = worktreeCopyOf(a(), projectUUID, chat);
        return own && worktreeCopyOf(engine, projectUUID, chat) == own;
    };
    ASSERT_TRUE(eventually([&] { return holdsCopyOfA(b()) && holdsCopyOfA(c()); }, 50ms))
        << "B and C never held A's Copy of the chat";
    const DavevaCrypto::ProjectKey sealedByA = keyRingOf(a(), projectUUID).sealing;
    ASSERT_TRUE(eventually([&] { return ringHolds(keyRingOf(c(), projectUUID), sealedByA); }, 50ms))
        << "C never took A's key";
    const JSONValue keyOfB = b().call("custodyKey", JSONValue::object({{"project", projectUUID}}));
    ASSERT_FALSE(keyOfB.isNull());
    const std::optional<DavevaCrypto::ProjectKey> sealedByB = projectKeyOf(keyOfB);
    const auto cReadsHeadsOf = [&](const std::string& from) {
        return c().call("fetchDavevaHeads", JSONValue::object({{"project", projectUUID}, {"host", from}}),
                        30s)
                   .boolValue() == true;
    };
    ASSERT_TRUE(cReadsHeadsOf(hostB)) << "C reads no heads of B";
    const auto connectedToB = [&] {
        const auto connected = fromJSON<std::vector<std::string>>(b().call("connectedDeviceIDs"));
        return std::set<std::string>(connected.begin(), connected.end());
    };
    ASSERT_TRUE(connectedToB().contains(hostC));

    // The removal, timed until B holds C as removed, serves no link of C's and has dropped its
    // own link to C.
    const auto removedAt = std::chrono::steady_clock::now();
    const EngineProcess::Request removal = a().send("revokeDevice", JSONValue::object({{"device", hostC}}));
    const bool cutOff = eventually(
        [&] {
            const auto [record, tombstoned] = pairedRecordOf(b(), hostC);
            const std::vector<PeerPresence> peers = meshPeersOf(b());
            const bool forgotten = !record && tombstoned &&
                                   std::none_of(peers.begin(), peers.end(), [&](const PeerPresence& peer) {
                                       return peer.deviceID == hostC;
                                   });
            return forgotten && !connectedToB().contains(hostC);
        },
        1ms);
    const auto revokeTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - removedAt);
    ASSERT_TRUE(cutOff) << "B still serves C: " << peerAsSeen(b(), c());
    std::cout << "time to revoke (A's removal of C to B cutting C off): " << revokeTime.count() << " ms\n";
    RecordProperty("revokeMilliseconds", std::to_string(revokeTime.count()));
    a().await(removal, 60s);
    EXPECT_FALSE(welcomesC(c(), b(), "10.9.3.2")) << "B let C in again";
    EXPECT_FALSE(welcomesC(c(), a(), "10.9.3.1")) << "A let C in again";

    // A Copy made afterwards: sealed with new keys of A's and B's, which C never holds, held by B,
    // and neither fetched nor opened by C from either.
    const std::optional<std::string> earlier = worktreeCopyOf(a(), projectUUID, chat);
    transfer_rig::writeFile(worktree / "notes.md", "after C was removed\n");
    // As an agent's edit makes A snapshot the chat at once, whatever its idle cadence has become.
    ASSERT_TRUE(a().call("tickSession", JSONValue::object({{"session", chat}})).boolValue() == true)
        << "A's chat takes no Copies";
    ASSERT_TRUE(eventually([&] { return worktreeCopyOf(a(), projectUUID, chat) != earlier; }, 50ms))
        << "A made no Copy after the removal";
    ASSERT_TRUE(eventually([&] { return holdsCopyOfA(b()); }, 50ms)) << "B never held A's new Copy";
    const std::string later = *worktreeCopyOf(b(), projectUUID, chat);
    const DavevaCrypto::KeyRing ringOfB = keyRingOf(b(), projectUUID);
    const DavevaCrypto::KeyRing ringOfC = keyRingOf(c(), projectUUID);
    EXPECT_NE(keyRingOf(a(), projectUUID).sealing, sealedByA);
    EXPECT_NE(ringOfB.sealing, *sealedByB);
    EXPECT_FALSE(ringHolds(ringOfC, keyRingOf(a(), projectUUID).sealing));
    EXPECT_FALSE(ringHolds(ringOfC, ringOfB.sealing));
    for (const std::string& from : {hostA, hostB}) {
        EXPECT_FALSE(cReadsHeadsOf(from)) << from;
        EXPECT_EQ(
            c().call("fetchDavevaManifests",
                     JSONValue::object(
                         {{"ids", JSONValue::array({later})}, {"project", projectUUID}, {"host", from}}),
                     30s)
                .intValue(),
            std::optional<std::int64_t>(0))
            << from;
    }
    EXPECT_NE(worktreeCopyOf(c(), projectUUID, chat), std::optional<std::string>(later));
    const auto blobOf = [&](const char* command, const std::string& id) {
        return fromJSON<std::optional<std::vector<std::uint8_t>>>(
            b().call(command, JSONValue::object({{"id", id}, {"project", projectUUID}, {"host", hostA}})));
    };
    const std::optional<std::vector<std::uint8_t>> manifest = blobOf("davevaManifestBlob", later);
    ASSERT_TRUE(manifest);
    ASSERT_TRUE(ringOpens(ringOfB, *manifest));
    EXPECT_FALSE(ringOpens(ringOfC, *manifest)) << "C opens the manifest made after its removal";
    const DavevaManifest opened = DavevaManifest::decode(DavevaCrypto(ringOfB).open(*manifest));
    EXPECT_FALSE(opened.shards.empty());
    for (const DavevaShardRef& shard : opened.shards) {
        const std::optional<std::vector<std::uint8_t>> bytes = blobOf("davevaShardBlob", shard.id);
        ASSERT_TRUE(bytes) << shard.id;
        EXPECT_TRUE(ringOpens(ringOfB, *bytes)) << shard.id;
        EXPECT_FALSE(ringOpens(ringOfC, *bytes)) << "C opens shard " << shard.id;
    }

    // The user pairs C again: it is a member like the others once more and takes the new keys.
    const std::string code = openPairingWindowOn(a());
    ASSERT_FALSE(code.empty()) << "A opened no pairing window";
    joinAWithLateAnswer(c(), code, 0ms);
    ASSERT_FALSE(HasFatalFailure());
    requireMesh();
    ASSERT_FALSE(HasFatalFailure());
    const DavevaCrypto::ProjectKey sealedByANow = keyRingOf(a(), projectUUID).sealing;
    EXPECT_TRUE(eventually([&] { return ringHolds(keyRingOf(c(), projectUUID), sealedByANow); }, 50ms))
        << "C never took A's new key once paired again";
}

// A paired the others and decides a project's locks; its chat holds README.md when all of A's
// traffic is dropped, and B's user, on a computer that knows C only second-hand, removes A. At no
// step do two chats hold the path: B's chat waits, saying on which computer and why, while A,
// out of reach, goes on granting its own chat; once A is back, B refuses it as removed and tells
// it so, A says so to its user, lets its chat's path go and dials B no more, and only then is
// B's chat granted the path, C following B. Paired again through B's window, A's chat queues at B.
TEST_F(ThreeEngines, AnAuthorityCutOffAndRemovedByAComputerThatLearntTheThirdSecondHandLeavesOneHolder) {
    ASSERT_NO_FATAL_FAILURE(runEnginesAsProcesses());
    requireMesh();
    ASSERT_FALSE(HasFatalFailure());
    const std::string hostA = hostIDOf(a());
    const std::string hostB = hostIDOf(b());
    const LockChat onAChat{&a(), "6A7B8C9D-0000-4000-8000-0000000005A1",
                           a().folder() / "worktrees" / "split-a"};
    const LockChat onBChat{&b(), "6A7B8C9D-0000-4000-8000-0000000005B1",
                           b().folder() / "worktrees" / "split-b"};
    const LockChat onCChat{&c(), "6A7B8C9D-0000-4000-8000-0000000005C1",
                           c().folder() / "worktrees" / "split-c"};
    const std::optional<Project> onA = addControlProjectWithChats("split", {&onAChat, &onBChat, &onCChat});
    ASSERT_TRUE(onA);
    const std::string projectUUID = DavevaService::projectUUID(onA->id.rawValue());
    requireMesh();
    ASSERT_FALSE(HasFatalFailure());

    const std::string path = lockedPath;
    // Every computer's lock manager asked at this step: the chats that hold the path.
    const auto holders = [&] {
        std::set<std::string> all;
        for (EngineProcess* engine : {&a(), &b(), &c()})
            if (const std::optional<std::string> holder = lockTableOn(*engine).first) all.insert(*holder);
        return all;
    };
    const auto authorityOn = [&](EngineProcess& engine) { return lockAuthorityOn(engine, projectUUID); };
    const auto notesOf = [](const LockChat& chat) {
        std::vector<std::string> texts;
        const auto events = fromJSON<std::vector<AgentEvent>>(
            chat.engine->call("transcriptSoFar", JSONValue::object({{"session", chat.id}})));
        for (const AgentEvent& event : events)
            if (const auto* note = event.kind.payloadIf<kind::Note>(); note && !note->lockEvent)
                texts.push_back(note->text);
        return texts;
    };
    const auto noted = [&](const LockChat& chat, const std::string& start) {
        return chat.engine->waitFor(
            [&] {
                const std::vector<std::string> notes = notesOf(chat);
                return std::any_of(notes.begin(), notes.end(),
                                   [&](const std::string& note) { return note.starts_with(start); });
            },
            90s);
    };

    // A's chat takes the path: A writes the ledger and decides for all three.
    const EngineProcess::Request first = edit(onAChat);
    ASSERT_TRUE(answered(onAChat, first, 90s));
    ASSERT_EQ(resolution(onAChat, first), "proceed");
    for (EngineProcess* other : {&b(), &c()})
        ASSERT_TRUE(eventually([&] { return authorityOn(*other) == std::optional<std::string>(hostA); }))
            << other->label() << " never learned that A decides";
    ASSERT_EQ(holders(), std::set<std::string>{onAChat.id});

    // All of A's traffic is dropped, and B's user removes A.
    BCut cut(world_->machineA);
    cut.apply(world_->folder.path / "a-cut.nft", "table inet threecut {\n"
                                                 "  chain a-in {\n    type filter hook input priority 0; "
                                                 "policy accept;\n    iifname \"br0\" drop\n  }\n"
                                                 "  chain a-out {\n    type filter hook output priority 0; "
                                                 "policy accept;\n    oifname \"br0\" drop\n  }\n"
                                                 "}\n");
    b().call("revokeDevice", JSONValue::object({{"device", hostA}}), 60s);
    const EngineProcess::Request bWaits = edit(onBChat);
    EXPECT_TRUE(noted(onBChat, "Waiting for the lock authority (Studio) \u2014 it was removed"))
        << "B's chat never said why it waits";
    EXPECT_EQ(holders(), std::set<std::string>{onAChat.id});
    // A, out of reach, still decides for its own chat, and B grants nothing.
    const EngineProcess::Request aAgain = edit(onAChat);
    ASSERT_TRUE(answered(onAChat, aAgain, 90s));
    EXPECT_EQ(resolution(onAChat, aAgain), "proceed");
    EXPECT_TRUE(stillWaits(onBChat, bWaits));
    EXPECT_EQ(holders(), std::set<std::string>{onAChat.id});

    // A is back: told by B that it was removed, it lets go, and then B's chat gets the path.
    cut.lift();
    bool oneHolder = true;
    ASSERT_TRUE(eventually([&] {
        oneHolder = oneHolder && holders().size() <= 1;
        return b().replied(bWaits);
    })) << "B's chat never got the path";
    EXPECT_TRUE(oneHolder) << "two chats held the path at once";
    EXPECT_EQ(resolution(onBChat, bWaits), "proceed");
    EXPECT_EQ(holders(), std::set<std::string>{onBChat.id});
    const auto removals = fromJSON<std::vector<RemovedBy>>(a().call("removedFromMeshBy"));
    ASSERT_EQ(removals.size(), 1u) << "A was never told it was removed";
    EXPECT_EQ(removals.front().deviceID, hostB);
    EXPECT_EQ(removals.front().label, "Laptop");
    EXPECT_TRUE(noted(onAChat, "Lost the lock on README.md \u2014 Laptop removed this computer"));
    EXPECT_EQ(authorityOn(b()), std::nullopt);
    EXPECT_TRUE(eventually([&] { return authorityOn(c()) == std::optional<std::string>(hostB); }))
        << "C never learned that B decides";
    // A dials B no more, and decides nothing: its chat's next edit waits and says why.
    EXPECT_TRUE(listed(a(), hostB, [](const PeerPresence& peer) {
        return !peer.connected && peer.lastError == std::string(SyncClientConnection::removedByHost);
    })) << peerAsSeen(a(), b());
    const EngineProcess::Request aWaits = edit(onAChat);
    EXPECT_TRUE(noted(onAChat, "Waiting for file locks \u2014 Laptop removed this computer"));
    EXPECT_TRUE(stillWaits(onAChat, aWaits));
    EXPECT_EQ(holders(), std::set<std::string>{onBChat.id});

    // The user pairs A again through B's window: A's chat queues at B and is granted once B's
    // chat gives the path back.
    const std::string code = openPairingWindowOn(b());
    ASSERT_FALSE(code.empty()) << "B opened no pairing window";
    joinWithLateAnswer(b(), a(), code, 0ms);
    ASSERT_FALSE(HasFatalFailure());
    requireMesh();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(fromJSON<std::vector<RemovedBy>>(a().call("removedFromMeshBy")).empty());
    EXPECT_TRUE(stillWaits(onAChat, aWaits));
    release(onBChat);
    ASSERT_TRUE(answered(onAChat, aWaits, 90s)) << "A's chat was never granted the path at B";
    EXPECT_EQ(resolution(onAChat, aWaits), "proceed");
    EXPECT_EQ(holders(), std::set<std::string>{onAChat.id});
    release(onAChat);
}

// A is killed for good here, so this case runs last: it is defined last, the program runs its
// cases in the order they are defined (never shuffled: each runs on the mesh the one before
// left), and a case that would run after it fails at once rather than on a mesh without A.
TEST_F(ThreeEngines, AChatOfAComputerThatIsGoneIsRestoredOnAThirdFromItsCopiesAndGoesOn) {
    ASSERT_NO_FATAL_FAILURE(runEnginesAsProcesses());
    requireMesh();
    ASSERT_FALSE(HasFatalFailure());
    // The restore finds a chat's project by the identifier its Copies carry, so B and C hold A's
    // project of the repository under A's identifier, each in a clone of its own.
    const auto cloneOn = [](EngineProcess& engine) {
        const fs::path root = engine.folder() / "projects" / "restored";
        fs::create_directories(root.parent_path());
        moveGit(world_->folder.path, {"clone", "-q", world_->origin.string(), root.string()});
        moveGit(root, {"remote", "set-url", "origin", moveSharedRemote});
        return root;
    };
    std::optional<Project> onA;
    addProjectOnEveryComputer("restored", cloneOn, onA);
    ASSERT_FALSE(HasFatalFailure());
    const std::string projectUUID = DavevaService::projectUUID(onA->id.rawValue());

    a().quit();
    // Forty turns: eighty events the user reads after the transcript's header.
    std::vector<std::string> turns{"Why does the parser stall?"};
    for (int turn = 2; turn <= 40; ++turn)
        turns.push_back("Look at step " + std::to_string(turn) + " of the lexer.");
    // Written into A's folders while its engine is stopped.
    const Session chat = makeChatOnA(*onA, "3C0F5E2A-7B1D-4E8A-9C2F-000000000003", turns);
    const SessionID id = chat.id;
    const std::string transcriptOnA = transfer_rig::readFile(chat.transcriptPath);
    const TranscriptReader::Contents historyOnA = TranscriptReader(chat.transcriptPath).read();
    ASSERT_EQ(historyOnA.events.size(), 80u);
    const UncommittedWork before = uncommittedWorkIn(*chat.worktreePath);
    ASSERT_FALSE(before.diff.empty());
    ASSERT_FALSE(before.staged.empty());
    ASSERT_NE(before.status.find("?? notes/lexer.md"), std::string::npos) << before.status;
    const std::string agentTranscript =
        transfer_rig::readFile(nativeTranscript(*chat.worktreePath, *chat.backendSessionID, a().home()));
    ASSERT_FALSE(agentTranscript.empty());

    // A runs again, saying each Copy it makes, and goes as a computer goes: by SIGKILL.
    a().start({"report-copies", projectUUID});
    const std::shared_ptr<NetnsProcess> process = a().process();
    // Until B and C hold every Copy A last made of the project, the chat's worktree and agent
    // transcript among them, and C opens them with the key A made and escrowed on A: what C
    // restores from is all there. No time limit of its own, as in the moves: a hang is left to
    // the program's.
    FileKeychain escrowOfA(world_->a.escrow);
    for (;;) {
        ASSERT_TRUE(process->isRunning()) << process->log();
        const ReportedCopies reported = copiesReported(process->log());
        const bool made = reported.contains({"worktreeSnapshot", id.rawValue()}) &&
                          reported.contains({"nativeTranscript", id.rawValue()}) &&
                          reported.contains({"nativeTranscript", davevaChatTranscriptStream(id.rawValue())});
        const std::optional<DavevaCrypto::ProjectKey> keyOfA =
            DavevaKeyEscrow::recover(escrowOfA, projectUUID);
        if (made && keyOfA && holdsCopies(b(), projectUUID, reported) &&
            holdsCopies(c(), projectUUID, reported) && opensWith(c(), projectUUID, *keyOfA))
            break;
        std::this_thread::sleep_for(50ms);
    }
    // A goes for good, as a computer that is lost: nothing of it runs on, and its engine is
    // never started again (the later cases' mesh has no A).
    a().kill();
    ASSERT_FALSE(process->isRunning());
    world_->aIsGone = true;
    // What the user last read on A is what the Copies hold: A added nothing to it while it ran.
    ASSERT_EQ(transfer_rig::readFile(chat.transcriptPath), transcriptOnA);

    // The user presses Restore Here on C.
    const auto offered = fromJSON<std::vector<std::string>>(c().call("restorableChats", JSONObject(), 20s));
    EXPECT_TRUE(std::find(offered.begin(), offered.end(), id.rawValue()) != offered.end())
        << "C does not offer to restore the chat";
    const JSONValue outcome = c().call("restoreChat", JSONValue::object({{"session", id.rawValue()}}), 60s);
    ASSERT_EQ(fromJSON<std::optional<std::string>>(*outcome["chat"]),
              std::optional<std::string>(id.rawValue()))
        << *outcome["refusal"]->stringValue();

    const std::optional<Session> restored = sessionOn(c(), id);
    ASSERT_TRUE(restored && restored->worktreePath) << "C stored no chat with a worktree";
    EXPECT_EQ(restored->projectID, onA->id);
    EXPECT_EQ(restored->branch, chat.branch);
    EXPECT_EQ(restored->backendSessionID, chat.backendSessionID);
    EXPECT_TRUE(fs::path(*restored->worktreePath).string().starts_with(c().folder().string()))
        << *restored->worktreePath << " is no folder of C's";
    EXPECT_EQ(uncommittedWorkIn(*restored->worktreePath), before);
    EXPECT_EQ(
        transfer_rig::readFile(nativeTranscript(*restored->worktreePath, *chat.backendSessionID, c().home())),
        agentTranscript);
    EXPECT_TRUE(live(c(), id)) << "the chat is not listed on C";
    // The chat reads on C as it did on A: its eighty events byte for byte after the header, and
    // the header's agent as A recorded it, with C's own folders in place of A's.
    const std::string transcriptOnC = transfer_rig::readFile(restored->transcriptPath);
    EXPECT_TRUE(transfer_rig::afterHeader(transcriptOnC) == transfer_rig::afterHeader(transcriptOnA))
        << transcriptOnC;
    const TranscriptReader::Contents historyOnC = TranscriptReader(restored->transcriptPath).read();
    EXPECT_EQ(historyOnC.events.size(), historyOnA.events.size());
    EXPECT_EQ(historyOnC.undecodableCount(), 0u);
    EXPECT_EQ(historyOnC.header.sessionID, id);
    EXPECT_EQ(historyOnC.header.backend, historyOnA.header.backend);
    EXPECT_EQ(restored->backend, historyOnA.header.backend);
    EXPECT_EQ(historyOnC.header.worktree, *restored->worktreePath);
    EXPECT_EQ(historyOnC.header.createdAt, historyOnA.header.createdAt);
    EXPECT_EQ(restored->lastSeq, historyOnA.events.back().seq);

    // The next turn resumes the agent's own session, in the worktree C made.
    c().call("sendInput", JSONValue::object({{"session", id.rawValue()}, {"text", "Go on with the lexer"}}));
    JSONValue calls;
    ASSERT_TRUE(c().waitFor([&] {
        calls = c().call("agentCalls", JSONValue::object({{"session", id.rawValue()}}));
        return calls.objectValue() &&
               (!calls["resumes"]->arrayValue()->empty() || !calls["starts"]->arrayValue()->empty());
    })) << "the turn never reached an agent on C";
    EXPECT_TRUE(calls["starts"]->arrayValue()->empty()) << "the agent started afresh instead of resuming";
    const JSONArray& resumes = *calls["resumes"]->arrayValue();
    ASSERT_EQ(resumes.size(), 1u);
    EXPECT_EQ(*resumes[0]["backendSessionID"]->stringValue(), *chat.backendSessionID);
    EXPECT_EQ(*resumes[0]["worktree"]->stringValue(), *restored->worktreePath);
    ASSERT_FALSE(resumes[0]["prompt"]->isNull());
    EXPECT_EQ(fromJSON<std::optional<std::string>>(*resumes[0]["prompt"]),
              std::optional<std::string>("Go on with the lexer"));
}

} // namespace
} // namespace morvane::testing
