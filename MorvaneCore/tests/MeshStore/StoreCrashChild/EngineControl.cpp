/*
 * Lets a test in another process drive a whole store over a local socket, with one JSON object per
 * line. After connecting, the engine announces itself and then reads requests until the process
 * ends. A request names a command, which is looked up in a table, run as a coroutine of its own
 * and answered with a value or an error under the request's id, so replies may come in another
 * order than the requests. The commands act on the store itself and on the scripted agents kept by
 * chat. A lost connection or a malformed request ends the process.
 */
#include "StoreCrashChild/EngineControl.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "MeshStoreSupport/WelcomeProbe.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/ChatRestore/ChatRestore.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommands.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Daveva/DavevaKeyCustody.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/Transport/RelayListener.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "Session/ScriptedBackend.h"

namespace morvane::testing {

namespace asio = boost::asio;
using ControlSocket = asio::local::stream_protocol::socket;

// Keeps the backend it hands out, so that the agent commands can later find the agent of a chat. A
// second call for the same chat replaces the entry: from then on `of` returns the newer backend,
// while the older one lives on only with whoever still holds it.
std::shared_ptr<AgentBackend> EngineAgents::make(const SessionID& chat) {
    auto backend = std::make_shared<ScriptedBackend>();
    std::lock_guard guard(mutex);
    byChat[chat] = backend;
    return backend;
}

// Null when no backend was made for the chat. The shared pointer is copied under the lock, so the
// agent stays alive for the caller even if `make` replaces the entry.
std::shared_ptr<ScriptedBackend> EngineAgents::of(const SessionID& chat) {
    std::lock_guard guard(mutex);
    const auto found = byChat.find(chat);
    return found == byChat.end() ? nullptr : found->second;
}

namespace {

// A request's arguments, each read as the kind it has to be.
class ControlArguments {
public:
    // Keeps a pointer and no copy, so the JSON value has to outlive this object. A null pointer is
    // allowed and makes every argument count as missing.
    explicit ControlArguments(const JSONValue* value) : value_(value) {}

    const JSONValue& any(std::string_view key) const {
        const JSONValue* found = value_ ? (*value_)[key] : nullptr;
        // The exception doesn't reach the read loop: `run` catches it and sends its text as the
        // error reply, so the test learns which argument was missing.
        if (!found) throw std::invalid_argument("missing argument \"" + std::string(key) + "\"");
        return *found;
    }
    std::string text(std::string_view key) const {
        const std::string* found = any(key).stringValue();
        if (!found) throw std::invalid_argument("argument \"" + std::string(key) + "\" is no text");
        return *found;
    }
    std::optional<std::string> optionalText(std::string_view key) const {
        const JSONValue* found = value_ ? (*value_)[key] : nullptr;
        // A missing key and an explicit null both mean "not given". A value of another kind, such
        // as a number, still throws in `text`, so a mistyped argument isn't taken for an absent
        // one.
        if (!found || found->isNull()) return std::nullopt;
        return text(key);
    }
    bool flag(std::string_view key) const {
        const std::optional<bool> found = any(key).boolValue();
        if (!found) throw std::invalid_argument("argument \"" + std::string(key) + "\" is no boolean");
        return *found;
    }
    // The whole argument is decoded as a T; a missing key throws in `any` before any decoding
    // starts.
    template <class T> T record(std::string_view key) const { return fromJSON<T>(any(key)); }

private:
    const JSONValue* value_;
};

// Used by both keyRing and custodyKey, so the keys in their replies have the same form and can be
// compared directly.
JSONValue controlKeyBytes(const DavevaCrypto::ProjectKey& key) {
    return toJSON(std::vector<std::uint8_t>(key.bytes().begin(), key.bytes().end()));
}

// Suspends the calling coroutine and not the thread, so other commands and the store's own work go
// on during the wait. The timer lives in this coroutine's frame until the wait is over.
asio::awaitable<void> controlPause(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);
}

// Returns a copy, so a command can keep or move the project across a co_await while the store's
// map changes. An unknown ID throws and becomes an error reply.
Project controlProject(AppStore& store, const std::string& id) {
    const auto found = store.projectsByID().find(ProjectID(id));
    if (found == store.projectsByID().end()) throw std::invalid_argument("no project " + id);
    return found->second;
}

// A chat is live here when three things hold at once: it has a controller, its row is neither
// moved away nor archived, and no transfer of it is under way. During a move the controller and
// the row may both still be there, which is why the third test is needed.
bool controlChatIsLive(AppStore& store, const SessionID& id) {
    const auto& rows = store.summaries();
    const bool listedLive = std::any_of(rows.begin(), rows.end(), [&](const SessionSummary& row) {
        return row.id == id && !row.movedTo && !row.archived;
    });
    return store.controllers().contains(id) && listedLive && !store.transferringSessions().contains(id);
}

// Ends the store as the application ends it: remote access first, then every chat.
asio::awaitable<void> controlStopStore(std::shared_ptr<AppStore> store) {
    co_await store->remoteAccess().stopSyncServer();
    // The controllers are copied out before the first shutdown. Each shutdown can suspend, and the
    // store's map may change meanwhile, which would break an iteration over it; the copied
    // pointers also keep the chats alive until their turn.
    std::vector<std::shared_ptr<SessionController>> chats;
    for (const auto& [id, chat] : store->controllers())
        chats.push_back(chat);
    for (const auto& chat : chats)
        co_await chat->shutdown();
}

// Serves one connection. The object has to be held by a shared_ptr, because the read loop, each
// running command and each pending write take their own reference through shared_from_this. The
// read loop's reference keeps it alive after serveEngineControl returns.
class EngineControl : public std::enable_shared_from_this<EngineControl> {
public:
    using Step = std::function<asio::awaitable<JSONValue>(const ControlArguments&)>;

    EngineControl(asio::io_context& context, std::shared_ptr<AppStore> store,
                  std::shared_ptr<EngineAgents> agents)
        : socket_(context), input_(engineControlFrameLimit), store_(std::move(store)),
          agents_(std::move(agents)) {
        // Needs `store_` and `agents_` already set, since the commands bind to them here. It is
        // done before `start`, so the table is complete when the first request is read.
        define();
    }

    void start(const std::filesystem::path& path) {
        // Connects synchronously and throws if nobody listens at the path, so the test has to be
        // listening before the engine is started.
        socket_.connect(asio::local::stream_protocol::endpoint(path.string()));
        // Queued before the read loop starts, so the "up" event is the first line the test gets,
        // ahead of any reply. It has no id, which sets it apart from replies.
        send(
            JSONValue::object({{"event", "up"}, {"host", store_->remoteAccess().syncHostID().value_or("")}}));
        asio::co_spawn(socket_.get_executor(), read(shared_from_this()), asio::detached);
    }

private:
    // The test is gone, or spoke what no test speaks: nothing is left to serve.
    [[noreturn]] static void end(const std::string& why) {
        // _exit runs no destructors or exit handlers, so the store isn't shut down in order; that
        // is left to "quit". Status 3 tells this end from the 0 of a quit.
        std::fprintf(stderr, "engine control: %s\n", why.c_str());
        std::fflush(stderr);
        ::_exit(3);
    }

    static asio::awaitable<void> read(std::shared_ptr<EngineControl> self) {
        for (;;) {
            std::size_t length = 0;
            try {
                // Completes at once if a whole line is already buffered, as when two requests
                // arrived together. If the buffer fills up to its limit without a newline the read
                // fails, and the size test in the handler tells that from a closed connection.
                length =
                    co_await asio::async_read_until(self->socket_, self->input_, '\n', asio::use_awaitable);
            } catch (const std::exception& error) {
                end(self->input_.size() >= engineControlFrameLimit
                        ? "a request past the frame limit"
                        : std::string("the test is gone: ") + error.what());
            }
            // `length` counts the newline, so the line is taken without its last byte but consumed
            // with it. For "{}\n" the length is 3: the line is "{}" and all 3 bytes are dropped.
            // Bytes after the newline belong to the next request and stay buffered.
            std::string line(asio::buffers_begin(self->input_.data()),
                             asio::buffers_begin(self->input_.data()) +
                                 static_cast<std::ptrdiff_t>(length - 1));
            self->input_.consume(length);
            self->dispatch(line);
        }
    }

    void dispatch(const std::string& line) {
        JSONValue request;
        try {
            request = JSONValue::parse(line);
        } catch (const std::exception& error) {
            end(std::string("a request that is no JSON: ") + error.what());
        }
        const JSONValue* id = request["id"];
        const JSONValue* command = request["cmd"];
        // Without a usable id no reply could be matched to the request, so these cases end the
        // process. From here on the id is known, and further mistakes are answered as errors.
        if (!request.objectValue() || !id || !id->intValue() || !command || !command->stringValue())
            end("a request without an id and a command");
        const std::int64_t number = *id->intValue();
        const auto step = steps_.find(*command->stringValue());
        if (step == steps_.end()) {
            reply(number, std::nullopt, "no such command \"" + *command->stringValue() + "\"");
            return;
        }
        const JSONValue* args = request["args"];
        if (args && !args->objectValue()) {
            reply(number, std::nullopt, "the arguments are no object");
            return;
        }
        // A request without "args" gets an empty object, so a command that needs none works, and
        // one that needs some reports the first missing key.
        JSONValue arguments = args ? *args : JSONValue(JSONObject());
        // The command runs detached, and the read loop goes on to the next request. A slow
        // command, such as one that waits for a transfer, therefore doesn't hold up the others; a
        // test that needs an order has to wait for the reply before it sends the next request.
        asio::co_spawn(socket_.get_executor(),
                       run(shared_from_this(), number, step->second, std::move(arguments)), asio::detached);
    }

    // A plain coroutine, not a capturing lambda: g++ 12 destroys the captures of a lambda
    // coroutine given to co_spawn twice.
    static asio::awaitable<void> run(std::shared_ptr<EngineControl> self, std::int64_t number, Step step,
                                     JSONValue args) {
        // `value` stays empty if the step throws, and `reply` decides by that alone. A step that
        // returns a JSON null has still succeeded and is answered with "value": null.
        std::optional<JSONValue> value;
        std::string error;
        try {
            // `args`, `step` and this object all live in the frame of `run` until the step has
            // finished. That is what lets a command take its arguments by reference and use them
            // after a co_await, and keeps the command's captures alive meanwhile.
            const ControlArguments arguments(&args);
            value = co_await step(arguments);
        } catch (const std::exception& e) {
            error = e.what();
            // An exception with an empty text would otherwise give an error reply that says
            // nothing.
            if (error.empty()) error = "failed";
        }
        self->reply(number, std::move(value), error);
    }

    void reply(std::int64_t id, std::optional<JSONValue> value, const std::string& error) {
        if (value)
            send(JSONValue::object({{"id", id}, {"value", std::move(*value)}}));
        else
            send(JSONValue::object({{"id", id}, {"error", error}}));
    }

    void send(const JSONValue& message) {
        // Every message goes through this queue, so lines are never mixed on the socket. A write
        // is started only if the queue was empty: the first of two messages makes the size 1 and
        // starts writing, the second makes it 2 and waits for the handler below to reach it.
        outbox_.push_back(message.canonicalString() + "\n");
        if (outbox_.size() == 1) write();
    }

    void write() {
        // The buffer points into the front string, which therefore has to stay in place until the
        // handler runs. The deque allows that, as push_back leaves references to its elements
        // valid.
        asio::async_write(socket_, asio::buffer(outbox_.front()),
                          [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                              if (error) end("the test is gone: " + error.message());
                              // The message is dropped only after it has been written in full.
                              // Then either the next one is started or, after a quit, the process
                              // ends, so no queued reply is cut off.
                              self->outbox_.pop_front();
                              if (!self->outbox_.empty())
                                  self->write();
                              else if (self->exitOnceWritten_)
                                  ::_exit(0);
                          });
    }

    // emplace doesn't overwrite, so if two commands had the same name, the first one defined would
    // be kept and the second ignored without notice.
    void on(const std::string& name, Step step) { steps_.emplace(name, std::move(step)); }

    void define() {
        // Commands capture this reference and not the shared pointer. It stays good because
        // `store_` owns the store for as long as this object lives, and `run` holds the object
        // while a command is under way.
        AppStore& store = *store_;
        on("hostID", [&store](const ControlArguments&) -> asio::awaitable<JSONValue> {
            co_return JSONValue(store.remoteAccess().syncHostID().value_or(""));
        });
        // The store ends as the application quits, and the process with it once the reply is out.
        on("quit", [this](const ControlArguments&) -> asio::awaitable<JSONValue> {
            co_await controlStopStore(store_);
            // Set only after the store has stopped, so replies that go out during the shutdown
            // don't end the process. The write of this command's own reply, or of the last one
            // queued, then does.
            exitOnceWritten_ = true;
            co_return JSONValue(true);
        });

        // The mesh as this computer sees it.
        on("meshPeers", [&store](const ControlArguments&) -> asio::awaitable<JSONValue> {
            co_return toJSON(store.meshPeers());
        });
        on("pairedDevices", [&store](const ControlArguments&) -> asio::awaitable<JSONValue> {
            co_return toJSON(store.remoteAccess().pairedDevices());
        });
        on("pairedRecord", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            const std::shared_ptr<PairedDeviceStore> paired = store.remoteAccess().syncPairedStore();
            const std::string id = args.text("device");
            JSONObject out;
            // A null record can mean that the device isn't known or that there is no paired store
            // at all. In the second case "tombstoned" is false as well.
            out.set("record", paired ? toJSON(paired->device(id)) : JSONValue());
            out.set("tombstoned", paired && paired->isTombstoned(id));
            co_return JSONValue(std::move(out));
        });
        on("beginPairing", [&store](const ControlArguments&) -> asio::awaitable<JSONValue> {
            co_await store.remoteAccess().beginPairing();
            // The reply is the pairing code the other computer's "pair" command takes, or an empty
            // text if none is shown.
            co_return JSONValue(store.remoteAccess().pairingQR().value_or(""));
        });
        on("pendingPairRequest", [&store](const ControlArguments&) -> asio::awaitable<JSONValue> {
            co_return toJSON(store.remoteAccess().pendingMacPairRequest());
        });
        // As the window's question answers: only the request it shows, if it still waits.
        on("answerPairRequest", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            const std::optional<MacPairRequest>& asking = store.remoteAccess().pendingMacPairRequest();
            // The device is compared before the answer is given, so an answer meant for one
            // request can't settle another that has taken its place. In that case the reply is
            // false and "approve" isn't even read.
            if (!asking || asking->deviceID != args.text("device")) co_return JSONValue(false);
            store.remoteAccess().resolveMacPairing(args.flag("approve"));
            co_return JSONValue(true);
        });
        on("pair", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            std::string code = args.text("code");
            co_await store.remoteAccess().pairPeerMac(std::move(code));
            co_return JSONValue(true);
        });

        // Projects and chats.
        on("addProject", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            // All arguments are read into locals before the first co_await, here and in the
            // commands below, so a missing one throws before the store is touched.
            std::string name = args.text("name");
            std::string root = args.text("root");
            GitRef ref(args.text("ref"));
            const std::optional<Project> added =
                co_await store.projectRegistry().addProject(std::move(name), std::move(root), std::move(ref));
            co_return toJSON(added);
        });
        on("updateProject", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            const Project project = args.record<Project>("project");
            co_await store.projectRegistry().updateProject(project);
            // The reply says whether the store lists the project after the update; it doesn't
            // compare the fields that were sent.
            co_return JSONValue(store.projectsByID().contains(project.id));
        });
        on("startChat", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            Chats::StartChatOptions options;
            options.useWorktree = args.flag("useWorktree");
            options.reveal = args.flag("reveal");
            Project project = controlProject(store, args.text("project"));
            std::string prompt = args.text("prompt");
            const std::optional<SessionID> started =
                co_await store.chats().startChat(std::move(project), std::move(prompt), options);
            // A chat that didn't start becomes an error reply carrying the store's last error, so
            // a successful reply is always a chat ID. "no error" stands in when the store recorded
            // none.
            if (!started) throw std::runtime_error(store.lastError().value_or("no error"));
            co_return JSONValue(started->rawValue());
        });
        on("session", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            // Reads the stored record from the database, whether or not the chat runs here; "live"
            // answers that other question.
            co_return toJSON(store.database()->loadSession(SessionID(args.text("session"))));
        });
        on("live", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            co_return JSONValue(controlChatIsLive(store, SessionID(args.text("session"))));
        });

        // Moves.
        on("activeTransfer", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            JSONObject out;
            out.set("transfer", toJSON(store.database()->activeTransfer(SessionID(args.text("session")))));
            // "transfer" concerns the chat asked about, while "any" covers all chats in the
            // database. A test can thus see that nothing at all is left under way.
            out.set("any", !store.database()->allActiveTransfers().empty());
            co_return JSONValue(std::move(out));
        });
        on("move", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            try {
                SessionID session(args.text("session"));
                std::string to = args.text("to");
                co_await store.transfers().moveSession(std::move(session), std::move(to));
            } catch (...) {
                // A failed move is a normal reply: the value is the message text, and null means
                // that the move went through. The catch also covers the argument reads above, so a
                // missing "to" comes back as a value too and not as an error.
                co_return JSONValue(
                    Transfers::transferErrorMessage(std::current_exception(), "the other computer"));
            }
            co_return JSONValue();
        });
        // As at every launch: the moves a crash interrupted, recovered to their end.
        on("recoverTransfers", [&store](const ControlArguments&) -> asio::awaitable<JSONValue> {
            co_await store.transfers().recoverInterruptedTransfers();
            // Also covers a recovery that is still going on when the call above returns. The state
            // is polled every 20 ms with no time limit, so the reply comes only once recovery has
            // ended, and the test has to set its own deadline.
            while (store.transfers().isRecoveringTransfers())
                co_await controlPause(std::chrono::milliseconds(20));
            co_return JSONValue(true);
        });

        // The mesh's placing of chats.
        on("runnerPresence", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            const auto& cards = store.runnerPresenceByHost();
            const auto found = cards.find(args.text("host"));
            // Null means that this computer holds no card of the host.
            co_return found == cards.end() ? JSONValue() : toJSON(found->second);
        });
        on("meshDispatchAvailable", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            co_return JSONValue(
                store.runners().meshDispatchAvailable(controlProject(store, args.text("project"))));
        });
        on("dispatchChatToMesh", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            Project project = controlProject(store, args.text("project"));
            std::string prompt = args.text("prompt");
            const std::optional<std::pair<std::string, SessionID>> placed =
                co_await store.runners().dispatchChatToMesh(std::move(project), std::move(prompt),
                                                            std::nullopt, std::nullopt, false);
            // Null means that the chat was placed nowhere. Otherwise the reply names the host that
            // took it and the chat's ID.
            if (!placed) co_return JSONValue();
            co_return JSONValue::object({{"host", placed->first}, {"session", placed->second.rawValue()}});
        });

        // Reads of another computer over this one's links.
        on("fetchDavevaHeads", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            const auto client = std::dynamic_pointer_cast<MeshPeerClient>(store.peerClient());
            // No mesh client and no answer both give false here. True says only that an answer
            // came, whatever it holds.
            if (!client) co_return JSONValue(false);
            std::optional<std::string> project = args.optionalText("project");
            // "project" may be left out, in which case the request names no project.
            std::string host = args.text("host");
            const auto heads = co_await client->fetchDavevaHeads(std::move(project), std::move(host));
            co_return JSONValue(heads.has_value());
        });
        on("relayConnected", [&store](const ControlArguments&) -> asio::awaitable<JSONValue> {
            const std::shared_ptr<RelayListener>& listener = store.remoteAccess().syncRelayListener();
            // False also when there is no relay listener at all, so a test can poll this from the
            // moment the engine is up.
            co_return JSONValue(listener && listener->isConnected());
        });

        // A chat of another computer followed here, and what this one's chats recorded.
        on("openRemoteSession", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            store.openChat().openRemoteSession(args.record<wire::SessionSummary>("summary"),
                                               args.text("host"));
            co_return JSONValue(true);
        });
        on("openTranscript", [&store](const ControlArguments&) -> asio::awaitable<JSONValue> {
            std::vector<AgentEvent> shown;
            for (const SharedAgentEvent& event : store.openChat().openTranscript())
                if (event) shown.push_back(*event);
            co_return toJSON(shown);
        });
        on("openTranscriptShows", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            const std::string text = args.text("text");
            const auto& shown = store.openChat().openTranscript();
            co_return JSONValue(std::any_of(shown.begin(), shown.end(), [&](const SharedAgentEvent& event) {
                // Only assistant texts count, and the text has to match in full; a part of it
                // isn't enough. Events of other kinds and empty pointers count as no match.
                const auto* said = event ? event->kind.payloadIf<kind::AssistantText>() : nullptr;
                return said && said->text == text;
            }));
        });
        on("transcriptSoFar", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            const auto found = store.controllers().find(SessionID(args.text("session")));
            if (found == store.controllers().end()) throw std::invalid_argument("no such chat runs here");
            // The copied pointer keeps the controller alive while its transcript is read, even if
            // the chat leaves the store's map during the wait. The iterator isn't used after this
            // line.
            const std::shared_ptr<SessionController> chat = found->second;
            const std::vector<AgentEvent> events = co_await chat->transcriptSoFar();
            co_return toJSON(events);
        });

        // File locks.
        on("arbitrate", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            // One file with an empty task is enough to ask for the lock. The reply is just the
            // name of the resolution, without the rest of the outcome.
            std::vector<std::string> files{args.text("file")};
            SessionID session(args.text("session"));
            std::string task;
            const ArbitrationOutcome outcome =
                co_await store.arbitrate(std::move(session), std::move(task), std::move(files), std::nullopt);
            co_return JSONValue(std::string(rawValue(outcome.resolution)));
        });
        on("publishLockRelease", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            std::vector<std::string> paths{args.text("path")};
            SessionID session(args.text("session"));
            co_await store.fileLocks().publishLockRelease(std::move(session), std::move(paths),
                                                          std::vector<DavevaHead>());
            co_return JSONValue(true);
        });
        // The holder of `path` and the chats queued, in their order, on this computer's lock manager.
        on("lockTable", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            const std::shared_ptr<DavevaLockManager> locks = store.lockManager();
            if (!locks) throw std::runtime_error("no lock manager");
            // The domain is fixed, so locks held in another one don't show up in this reply.
            LockDomain domain{"main"};
            const DomainLockState state = co_await locks->state(std::move(domain));
            const std::string path = args.text("path");
            JSONValue holder;
            // `path` narrows the holder alone: "holder" stays null if no session holds it, while
            // "waiters" lists the queue of the whole domain.
            for (const DomainLockState::Holder& held : state.holders)
                if (std::find(held.paths.begin(), held.paths.end(), path) != held.paths.end())
                    holder = JSONValue(held.session.rawValue());
            JSONArray waiters;
            for (const DomainLockState::Waiter& waiter : state.waiters)
                waiters.emplace_back(waiter.session.rawValue());
            co_return JSONValue::object({{"holder", holder}, {"waiters", JSONValue(std::move(waiters))}});
        });
        on("davevaHeads", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            const std::shared_ptr<DavevaService> service = store.davevaService();
            // Without the service the reply is an empty list, the same as for a project without
            // heads.
            if (!service) co_return JSONValue(JSONArray());
            std::optional<std::string> project = args.text("project");
            const std::vector<DavevaHead> heads = co_await service->headsSnapshot(std::move(project));
            co_return toJSON(heads);
        });
        on("remoteLockAuthority", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            std::string project = args.text("project");
            const std::optional<std::string> authority =
                co_await store.fileLocks().remoteLockAuthority(std::move(project));
            co_return toJSON(authority);
        });
        on("waitingForAccess", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            co_return JSONValue(
                store.fileLocks().sessionsWaitingForAccess().contains(SessionID(args.text("session"))));
        });
        on("removedFromMeshBy", [&store](const ControlArguments&) -> asio::awaitable<JSONValue> {
            co_return toJSON(store.remoteAccess().removedFromMeshBy());
        });
        on("revokeDevice", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            std::string device = args.text("device");
            co_await store.runners().revokeDevice(std::move(device));
            co_return JSONValue(true);
        });

        // Copies, their keys and the content of other computers.
        on("keyRing", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            const std::shared_ptr<DavevaService> service = store.davevaService();
            // Null covers three cases: no service, a service without custody, and a custody
            // without a ring for the project. "sealing" is the one key of the ring set apart;
            // "alsoOpens" holds the others and may be empty.
            const std::optional<DavevaCrypto::KeyRing> ring =
                service && service->custody() ? service->custody()->keyRing(args.text("project"))
                                              : std::nullopt;
            if (!ring) co_return JSONValue();
            JSONArray others;
            for (const DavevaCrypto::ProjectKey& key : ring->alsoOpens)
                others.push_back(controlKeyBytes(key));
            co_return JSONValue::object(
                {{"sealing", controlKeyBytes(ring->sealing)}, {"alsoOpens", JSONValue(std::move(others))}});
        });
        on("custodyKey", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            const std::shared_ptr<DavevaService> service = store.davevaService();
            const std::optional<DavevaCrypto::ProjectKey> key =
                service && service->custody() ? service->custody()->key(args.text("project")) : std::nullopt;
            co_return key ? controlKeyBytes(*key) : JSONValue();
        });
        on("fetchDavevaManifests", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            const auto client = std::dynamic_pointer_cast<MeshPeerClient>(store.peerClient());
            // Unlike fetchDavevaHeads, a missing client is an error here, since a count of 0 would
            // look like an answer that found nothing.
            if (!client) throw std::runtime_error("no peer client");
            std::vector<std::string> ids = args.record<std::vector<std::string>>("ids");
            std::string project = args.text("project");
            std::string host = args.text("host");
            const auto found =
                co_await client->fetchDavevaManifests(std::move(ids), std::move(project), std::move(host));
            // Sends the number of manifests found and not their content. Compared with the number
            // of ids asked for, it shows whether some were missing.
            co_return JSONValue(static_cast<std::int64_t>(found.size()));
        });
        on("davevaManifestBlob", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            std::string id = args.text("id");
            std::string project = args.text("project");
            std::string host = args.text("host");
            // Goes through the store's hub and not straight to the peer client, so the test sees
            // what the store itself would get for this id.
            const auto blob = co_await store.davevaHub().davevaManifestBlob(std::move(id), std::move(project),
                                                                            std::move(host));
            co_return toJSON(blob);
        });
        on("davevaShardBlob", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            std::string id = args.text("id");
            std::string project = args.text("project");
            std::string host = args.text("host");
            const auto blob = co_await store.davevaHub().davevaShardBlob(std::move(id), std::move(project),
                                                                         std::move(host));
            co_return toJSON(blob);
        });
        // As an agent's edit makes the chat snapshot at once: false when the chat takes no Copies.
        on("tickSession", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            const std::string chat = args.text("session");
            const std::vector<DavevaService::SessionInput> inputs =
                co_await store.davevaHub().davevaSessionInputs();
            // The chat is looked up among the inputs the store offers right now. The match is
            // copied because the call takes it over, and the loop ends with the reply, so one
            // request ticks at most once.
            for (const DavevaService::SessionInput& input : inputs)
                if (input.sessionID == chat) {
                    const std::shared_ptr<DavevaService> service = store.davevaService();
                    DavevaService::SessionInput ticked = input;
                    co_await service->tickSession(std::move(ticked));
                    co_return JSONValue(true);
                }
            co_return JSONValue(false);
        });
        on("connectedDeviceIDs", [&store](const ControlArguments&) -> asio::awaitable<JSONValue> {
            const std::shared_ptr<SyncHost> host = store.remoteAccess().syncHost();
            if (!host) throw std::runtime_error("no sync host");
            const std::set<std::string> connected = co_await host->connectedDeviceIDs();
            // The set gives the IDs in sorted order without duplicates, so a test can compare the
            // list as it stands.
            co_return toJSON(std::vector<std::string>(connected.begin(), connected.end()));
        });
        // Whether the sync host at `address` welcomes a new connection of this computer under its
        // own identity, made from here as this computer's peer client makes one.
        on("welcomedBy", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            const DeviceIdentity identity = HostIdentityStore(store.secrets()).loadOrCreate();
            const std::string host = args.text("host");
            const std::optional<PairedDevice> record = store.remoteAccess().syncPairedStore()->device(host);
            // The record supplies the key the host is expected to have, so the question can't be
            // put for a device this computer never paired with.
            if (!record) throw std::runtime_error("no record of " + host);
            const std::optional<std::int64_t> port = args.any("port").intValue();
            // The range is checked before the cast to 16 bits, which would otherwise wrap around:
            // 65537 would become port 1.
            if (!port || *port <= 0 || *port > 65535) throw std::invalid_argument("no port");
            std::string address = args.text("address");
            std::vector<std::uint8_t> hostKey = record->staticPublicKey;
            std::string label = store.remoteAccess().syncHostName();
            const bool welcomed = co_await welcomedBy(std::move(address), static_cast<std::uint16_t>(*port),
                                                      identity, std::move(hostKey), std::move(label));
            co_return JSONValue(welcomed);
        });

        // Restore Here, and a turn of a chat.
        on("restorableChats", [&store](const ControlArguments&) -> asio::awaitable<JSONValue> {
            JSONArray ids;
            const std::vector<ChatRestore::Restorable> rows = co_await store.chatRestore().restorableChats();
            for (const ChatRestore::Restorable& row : rows)
                ids.emplace_back(row.sessionID.rawValue());
            co_return JSONValue(std::move(ids));
        });
        on("restoreChat", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            SessionID session(args.text("session"));
            const ChatRestore::Outcome outcome = co_await store.chatRestore().restoreChat(std::move(session));
            // "chat" is the ID of the restored chat or null, and "refusal" is passed on beside it,
            // so a refused restore is a normal reply and not an error.
            co_return JSONValue::object(
                {{"chat", outcome.chat ? JSONValue(outcome.chat->rawValue()) : JSONValue()},
                 {"refusal", outcome.refusal}});
        });
        on("sendInput", [&store](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            SessionID session(args.text("session"));
            AgentInput input = AgentInput::ofText(args.text("text"));
            co_await store.remoteCommands().sendInput(std::move(session), std::move(input));
            co_return JSONValue(true);
        });

        // The agents of this computer's chats.
        on("agentRuns", [this](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            const std::shared_ptr<ScriptedBackend> agent = agents_->of(SessionID(args.text("session")));
            // A chat without an agent gives 0, the same as an agent that hasn't run yet, so a test
            // can poll for the first turn.
            co_return JSONValue(static_cast<std::int64_t>(agent ? agent->runCount() : 0));
        });
        // Steps of the agent's turn under way, each an assistant text {id, text}.
        on("agentYield", [this](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            const SessionID id(args.text("session"));
            const std::shared_ptr<ScriptedBackend> agent = agents_->of(id);
            if (!agent || agent->runCount() == 0) throw std::invalid_argument("no turn of that chat runs");
            // Runs are counted from 0, so the newest is runCount() - 1: after three runs it is run
            // 2. The check above keeps a count of 0 from giving -1.
            const std::shared_ptr<AgentEventChannel> turn = agent->run(agent->runCount() - 1);
            const JSONArray* steps = args.any("steps").arrayValue();
            if (!steps) throw std::invalid_argument("the steps are no list");
            for (const JSONValue& step : *steps) {
                const JSONValue* stepID = step["id"];
                const JSONValue* text = step["text"];
                // Steps are checked one at a time as they are sent, so those before a bad one have
                // already reached the chat when the error is raised.
                if (!stepID || !stepID->stringValue() || !text || !text->stringValue())
                    throw std::invalid_argument("a step without an id and a text");
                AgentEvent event;
                event.sessionID = id;
                event.at = Date::now();
                event.kind = kind::AssistantText{{*stepID->stringValue(), *text->stringValue()}};
                turn->yield(event);
            }
            co_return JSONValue(true);
        });
        on("agentFinish", [this](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            const std::shared_ptr<ScriptedBackend> agent = agents_->of(SessionID(args.text("session")));
            if (!agent || agent->runCount() == 0) throw std::invalid_argument("no turn of that chat runs");
            // Closes the event channel of the newest run. Texts for that turn therefore have to be
            // sent with agentYield before this.
            agent->run(agent->runCount() - 1)->finish();
            co_return JSONValue(true);
        });
        // What the chat's agent was started and resumed with.
        on("agentCalls", [this](const ControlArguments& args) -> asio::awaitable<JSONValue> {
            const std::shared_ptr<ScriptedBackend> agent = agents_->of(SessionID(args.text("session")));
            if (!agent) co_return JSONValue();
            // Guards the lists while they are copied into JSON. There must be no co_await while
            // the lock is held, as the coroutine could then be suspended with the mutex locked.
            std::lock_guard guard(agent->mutex);
            JSONArray starts;
            // A prompt without plain text is listed as an empty text and not left out, so the list
            // has one entry for each start.
            for (const RunSpec& start : agent->starts)
                starts.emplace_back(start.prompt.plainText().value_or(""));
            JSONArray resumes;
            for (const ResumeSpec& resume : agent->resumes)
                resumes.push_back(JSONValue::object(
                    {{"backendSessionID", resume.backendSessionID},
                     {"worktree", resume.worktree},
                     {"prompt", resume.prompt ? toJSON(resume.prompt->plainText()) : JSONValue()}}));
            co_return JSONValue::object(
                {{"starts", JSONValue(std::move(starts))}, {"resumes", JSONValue(std::move(resumes))}});
        });
        on("agentPrompts", [this](const ControlArguments&) -> asio::awaitable<JSONValue> {
            JSONArray prompts;
            // The lock on the agent table is taken before that of an agent. Code that needs both
            // has to keep this order, or two threads could each wait for the other's lock.
            std::lock_guard guard(agents_->mutex);
            for (const auto& [chat, agent] : agents_->byChat) {
                std::lock_guard agentGuard(agent->mutex);
                // Only prompts that started an agent are listed, not those of resumes. They are
                // grouped by chat, so their order across chats says nothing about time.
                for (const RunSpec& start : agent->starts)
                    prompts.emplace_back(start.prompt.plainText().value_or(""));
            }
            co_return JSONValue(std::move(prompts));
        });
    }

    ControlSocket socket_;
    // Its maximum size, set in the constructor, is also the longest request the engine accepts.
    asio::streambuf input_;
    // The front element is the one being written, so a queue that isn't empty means that a write
    // is under way.
    std::deque<std::string> outbox_;
    bool exitOnceWritten_ = false;
    std::shared_ptr<AppStore> store_;
    std::shared_ptr<EngineAgents> agents_;
    std::map<std::string, Step> steps_;
};

} // namespace

// Returns as soon as the connection is made and the first message queued; the serving itself
// happens while the caller runs `context`. The engine keeps the store and the agents alive through
// its own shared pointers.
void serveEngineControl(asio::io_context& context, std::shared_ptr<AppStore> store,
                        std::shared_ptr<EngineAgents> agents, const std::filesystem::path& socket) {
    std::make_shared<EngineControl>(context, std::move(store), std::move(agents))->start(socket);
}

} // namespace morvane::testing
