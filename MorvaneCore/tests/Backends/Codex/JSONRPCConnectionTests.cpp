/*
 * Drives a JSONRPCConnection from the peer's side and checks what it writes, which request each
 * answer settles and how it ends. Most tests talk to a real child process through ScriptedPeer;
 * those that need read errors, failed writes, cut lines or a stalled reader feed a ScriptedHandle
 * instead. A test queues a request with send, which stores its outcome in a PendingCall, and
 * collects it with resultOf or errorOf. Everything shares one io_context that only the test thread
 * runs, so queued work advances only inside runBounded or a poll. Tests therefore wait for a
 * written line or a probe notification before checking state.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../../Process/ProcessTestSupport.h"
#include "MorvaneCore/Backends/Codex/JSONRPCConnection.h"
#include "MorvaneCore/Platform/OneShotEvent.h"
#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Process/LineSplitter.h"
#include "MorvaneCore/Process/ProcessError.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Support/ManualClock.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Request timeouts and ManualClock steps are both counted in nanoseconds, so 120 times this is a
// two-minute deadline.
constexpr std::uint64_t oneSecondNanos = 1'000'000'000;

// A real child in the peer's place: what the connection writes to its stdin comes back on its
// stderr, and what the test writes into a FIFO is its stdout. Closing the FIFO ends its stdout
// while its stdin stays open.
class ScriptedPeer {
public:
    // Returns only once the write end of the FIFO is open, so a test may call say at once. Failing
    // to get there throws rather than leaving a half-connected peer.
    ScriptedPeer(asio::io_context& io, const SettingsStore& settings) {
        fifo_ = dir_.path / "peer-stdout";
        if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        // The word "peer" becomes $0 and the FIFO path $1. The background cat copies the FIFO to
        // stdout, while the shell turns into a second cat that copies stdin to stderr. That second
        // cat has its stdout redirected, so the first is the only holder of the real stdout and
        // its end of file is enough to end the stream.
        child = ChildProcess::launch({.executable = "/bin/sh",
                                      .args = {"-c", "cat \"$1\" & exec cat >&2", "peer", fifo_.string()},
                                      .cwd = "/",
                                      .stdinMode = StdinMode::pipe},
                                     io.get_executor(), settings);
        // The child's reader opens the FIFO when it gets to it; until then an open for writing
        // that does not block finds no reader.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // O_CLOEXEC keeps this descriptor out of children launched later, such as the extra peers
        // one test starts beside the fixture's. A copy held there would keep the FIFO open after
        // hangUp, and the reader would see no end. The non-blocking flag serves only this probing
        // and is cleared afterwards, so that say can wait for room in a full pipe.
        while ((fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            // ENXIO is the one expected failure: it means that no reader has opened the FIFO yet.
            // Any other error, or 20 seconds without a reader, gives up.
            if (errno != ENXIO || std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the peer never opened its FIFO");
            ::usleep(1000);
        }
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    // Each of the two cats waits for the end of its own input, so both inputs have to be closed
    // for the whole child to finish.
    ~ScriptedPeer() {
        hangUp();
        child->closeStdin();
    }

    void say(const std::string& line) {
        // The newline goes out in the same write as the text. The assertion leaves only this
        // helper, so a failed write is recorded but the calling test goes on.
        const std::string bytes = line + "\n";
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Ends the child's stdout.
    void hangUp() {
        // May be called more than once: the descriptor becomes -1 after the first close, so the
        // destructor does nothing here when a test has already hung up.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::shared_ptr<ChildProcess> child;

private:
    TempDir dir_{"morvane-jsonrpc"};
    std::filesystem::path fifo_;
    int fd_ = -1;
};

// A request in flight: its outcome once it has one.
struct PendingCall {
    OneShotEvent done;
    std::optional<JSONValue> result;
    std::exception_ptr error;
};

// Runs detached, so it takes all its arguments by value: the coroutine frame then owns them, and
// the connection stays alive for as long as the request is in flight. Exceptions are stored
// because nobody awaits this coroutine to receive them.
asio::awaitable<void> runCall(std::shared_ptr<JSONRPCConnection> connection,
                              std::shared_ptr<PendingCall> call, std::string method,
                              std::optional<JSONValue> params, std::optional<std::uint64_t> timeout) {
    try {
        call->result = co_await connection->request(std::move(method), std::move(params), timeout);
    } catch (...) {
        call->error = std::current_exception();
    }
    // Set last and on both paths, so whoever waits on done finds either result or error already
    // filled in.
    call->done.set();
}

asio::awaitable<void> waitForCall(std::shared_ptr<PendingCall> call) {
    co_await call->done.wait();
}

// The end of the stream becomes a visible text, so a comparison with an expected line fails with a
// readable message instead of dereferencing an empty optional. The stream is taken by reference
// and must outlive the wait.
asio::awaitable<std::string> nextLine(LineStream& stream) {
    auto line = co_await stream.next();
    co_return line.value_or("<end of stream>");
}

// Gives an empty optional once the notification stream has ended and its queue is drained.
asio::awaitable<std::optional<JSONRPCConnection::Notification>>
nextNotification(std::shared_ptr<JSONRPCConnection> connection) {
    co_return co_await connection->notifications().next();
}

// The handler the tests install: records each request and answers it with its method, unless
// it is "hold", whose answer waits for `release`.
struct Inbound {
    std::vector<JSONRPCConnection::InboundRequest> requests;
    OneShotEvent release;
};

// Holds the connection weakly because the connection itself stores the handler that calls this; a
// strong pointer there would form a cycle and keep it alive for good.
asio::awaitable<void> answer(std::weak_ptr<JSONRPCConnection> weak, std::shared_ptr<Inbound> inbound,
                             JSONRPCConnection::InboundRequest request) {
    // Recorded before anything can suspend, so the vector shows the order in which handlers
    // started, even for requests whose answer comes much later.
    inbound->requests.push_back(request);
    if (request.method == "hold") co_await inbound->release.wait();
    if (request.method == "release") inbound->release.set();
    // Locked only after the wait, since the connection may have gone in the meantime. In that case
    // the request stays unanswered.
    const auto connection = weak.lock();
    if (!connection) co_return;
    JSONObject result;
    result.set("answered", JSONValue(request.method));
    co_await connection->reply(request.id, JSONValue(std::move(result)));
}

// Unwraps a stored exception into a value that tests can compare. When there is no error, or one
// of another type, it records a failure and returns a placeholder, so the caller's comparison can
// still run.
RPCError rpcError(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const RPCError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not an RPCError: " << e.what();
    }
    ADD_FAILURE() << "no error";
    return RPCError::server(0, "<none>");
}

class JSONRPCConnectionTest : public ::testing::Test {
protected:
    // Builds a connection on the fixture's peer, makes it the current one and starts it. A null
    // clock leaves the choice of clock to the connection; tests of deadlines pass a ManualClock.
    std::shared_ptr<JSONRPCConnection> connect(bool header = true,
                                               std::shared_ptr<MonotonicClock> clock = nullptr) {
        connection =
            std::make_shared<JSONRPCConnection>(io.get_executor(), peer.child, header, std::move(clock));
        std::weak_ptr<JSONRPCConnection> weak = connection;
        // Copying the shared pointer lets the handler own the recorder without capturing the
        // fixture.
        auto recorder = inbound;
        runBounded(io, connection->start([weak, recorder](JSONRPCConnection::InboundRequest request) {
            return answer(weak, recorder, std::move(request));
        }));
        return connection;
    }

    // Only queues the request: nothing is written until the io_context next runs, for instance in
    // written() or settle(). Two sends in a row are both queued before either starts. The call
    // uses whichever connection is current at this moment.
    std::shared_ptr<PendingCall> send(std::string method, std::optional<JSONValue> params = std::nullopt,
                                      std::optional<std::uint64_t> timeout = std::nullopt) {
        auto call = std::make_shared<PendingCall>();
        asio::co_spawn(io, runCall(connection, call, std::move(method), std::move(params), timeout),
                       asio::detached);
        return call;
    }
    void settle(const std::shared_ptr<PendingCall>& call) { runBounded(io, waitForCall(call)); }
    // A failed request is reported and then replaced by a placeholder value, so the test fails at
    // this point and again at its comparison, without crashing on a missing result.
    JSONValue resultOf(const std::shared_ptr<PendingCall>& call) {
        settle(call);
        if (call->error) ADD_FAILURE() << "the request failed: " << rpcError(call->error).what();
        return call->result.value_or(JSONValue("<no result>"));
    }
    RPCError errorOf(const std::shared_ptr<PendingCall>& call) {
        settle(call);
        return rpcError(call->error);
    }

    // The next line the connection wrote to the child's stdin.
    std::string written() { return runBounded(io, nextLine(peer.child->stderrLines())); }
    std::optional<JSONRPCConnection::Notification> notification() {
        return runBounded(io, nextNotification(connection));
    }
    // Every line said before this has been taken in once the probe notification arrives.
    void awaitIngested(const std::string& probe = "probe") {
        // The probe travels the same pipe as the earlier lines, and lines are taken in order, so
        // its arrival proves that they were handled. Earlier notifications must have been
        // collected first, or the oldest of them would arrive here in place of the probe.
        peer.say(R"({"method":")" + probe + R"("})");
        const auto received = notification();
        ASSERT_TRUE(received);
        ASSERT_EQ(received->method, probe);
    }

    // The io_context and settings come before the peer because its initializer uses both, and
    // members are destroyed in reverse order, so they also outlive it.
    asio::io_context io;
    InMemorySettingsStore settings;
    ScriptedPeer peer{io, settings};
    std::shared_ptr<Inbound> inbound = std::make_shared<Inbound>();
    std::shared_ptr<JSONRPCConnection> connection;
};

TEST_F(JSONRPCConnectionTest, WritesEachMessageShapeWithOrWithoutTheVersionHeader) {
    struct Case {
        bool header;
        std::vector<std::string> lines;
    };
    // The expected lines have their keys in alphabetical order at every level. Missing params
    // leave the key out altogether, whereas a null result is still written as null.
    const std::vector<Case> cases = {
        {true,
         {R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"morvane"}}})",
          R"({"id":2,"jsonrpc":"2.0","method":"thread/start"})",
          R"({"jsonrpc":"2.0","method":"initialized"})",
          R"({"jsonrpc":"2.0","method":"note","params":[1,"a/b"]})",
          R"({"id":7,"jsonrpc":"2.0","result":{"ok":true}})", R"({"id":"abc","jsonrpc":"2.0","result":null})",
          R"({"error":{"code":-32601,"message":"Unknown method"},"id":8,"jsonrpc":"2.0"})"}},
        {false,
         {R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"morvane"}}})",
          R"({"id":2,"method":"thread/start"})", R"({"method":"initialized"})",
          R"({"method":"note","params":[1,"a/b"]})", R"({"id":7,"result":{"ok":true}})",
          R"({"id":"abc","result":null})", R"({"error":{"code":-32601,"message":"Unknown method"},"id":8})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header ? "with the header" : "without the header");
        ScriptedPeer ownPeer(io, settings);
        auto own = std::make_shared<JSONRPCConnection>(io.get_executor(), ownPeer.child, c.header);
        // Makes this connection the fixture's current one so that send uses it; the second swap at
        // the end of the loop undoes that. It is never started, which shows that writing and
        // closing do not depend on a running reader.
        std::swap(connection, own);
        const auto first =
            send("initialize", JSONValue::object({{"clientInfo", JSONValue::object({{"name", "morvane"}})}}));
        const auto second = send("thread/start");
        std::vector<std::string> lines;
        const auto take = [&] { lines.push_back(runBounded(io, nextLine(ownPeer.child->stderrLines()))); };
        take();
        take();
        // The two requests race for the stdin; each is one whole line either way.
        if (lines[0] != c.lines[0]) std::swap(lines[0], lines[1]);
        runBounded(io, connection->notify("initialized"));
        take();
        runBounded(io, connection->notify("note", JSONValue::array({1, "a/b"})));
        take();
        runBounded(io, connection->reply(7, JSONValue::object({{"ok", true}})));
        take();
        runBounded(io, connection->reply("abc", nullptr));
        take();
        runBounded(io, connection->replyError(8, -32601, "Unknown method"));
        take();
        EXPECT_EQ(lines, c.lines);
        // Both requests are still unanswered, so closing is what settles them. Asking for their
        // errors before this would wait for an outcome that nothing produces.
        runBounded(io, connection->close());
        EXPECT_EQ(errorOf(first), RPCError::connectionClosed());
        EXPECT_EQ(errorOf(second), RPCError::connectionClosed());
        std::swap(connection, own);
    }
}

TEST_F(JSONRPCConnectionTest, MatchesAnswersByIntegerIdOnly) {
    connect();
    const auto first = send("first");
    const auto second = send("second");
    // Seeing both lines on the wire shows that ids 1 and 2 are in use before the peer starts
    // answering.
    written();
    written();
    // Ids that are no request's: a string, a fraction, past the 64-bit range, null, unknown.
    peer.say(R"({"id":"2","result":"string id"})");
    peer.say(R"({"id":2.5,"result":"fraction"})");
    peer.say(R"({"id":18446744073709551616,"result":"too large"})");
    peer.say(R"({"id":null,"result":"null id"})");
    peer.say(R"({"result":"no id"})");
    peer.say(R"({"id":99,"result":"unknown"})");
    awaitIngested();
    EXPECT_FALSE(first->done.isSet());
    EXPECT_FALSE(second->done.isSet());

    // Answers the later request first, so a connection that matched by order of sending would
    // settle the wrong one.
    peer.say(R"({"id":2,"result":{"thread":{"id":"t-1"}}})");
    EXPECT_EQ(resultOf(second), JSONValue::object({{"thread", JSONValue::object({{"id", "t-1"}})}}));
    EXPECT_FALSE(first->done.isSet());
    // 1.0 is the integer 1; a second answer to it changes nothing.
    peer.say(R"({"id":1.0})");
    peer.say(R"({"id":1,"result":"again"})");
    // An answer with neither result nor error still succeeds, with a default JSONValue. Had the
    // duplicate counted, this would read "again".
    EXPECT_EQ(resultOf(first), JSONValue());

    // The stray and repeated answers do not disturb the numbering: two requests have been sent, so
    // this one gets 3.
    const auto third = send("third");
    EXPECT_EQ(written(), R"({"id":3,"jsonrpc":"2.0","method":"third"})");
    peer.say(R"({"id":3,"result":"third answer"})");
    EXPECT_EQ(resultOf(third), JSONValue("third answer"));
}

TEST_F(JSONRPCConnectionTest, ErrorAnswersCarryThePeersCodeAndMessage) {
    struct Case {
        std::string error;
        RPCError expected;
    };
    // Code and message fall back separately, to -1 and "RPC error". For example
    // 9223372036854775808 is one more than a signed 64-bit integer holds, so the code becomes -1
    // while the message "big" is kept. An error that is no object loses both, and even a null
    // error still fails the request.
    const std::vector<Case> cases = {
        {R"({"code":-32601,"message":"Method not found"})", RPCError::server(-32601, "Method not found")},
        {R"({})", RPCError::server(-1, "RPC error")},
        {R"({"code":3.5,"message":7})", RPCError::server(-1, "RPC error")},
        {R"({"code":9223372036854775808,"message":"big"})", RPCError::server(-1, "big")},
        {R"({"code":"1","message":"text code"})", RPCError::server(-1, "text code")},
        {R"("boom")", RPCError::server(-1, "RPC error")},
        {R"(null)", RPCError::server(-1, "RPC error")},
    };
    connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto call = send("ask");
        // The id is read back from the written line because each round of the loop uses a new one
        // on the same connection.
        const auto request = JSONValue::parse(written());
        const auto id = request["id"]->intValue().value();
        // An error wins over a result given beside it.
        peer.say(R"({"id":)" + std::to_string(id) + R"(,"result":1,"error":)" + c.error + "}");
        EXPECT_EQ(errorOf(call), c.expected);
    }
}

TEST_F(JSONRPCConnectionTest, DeliversNotificationsInOrderAndRequestsToTheHandler) {
    // Notifications said before anyone reads, and before reading starts, are kept.
    peer.say(R"({"method":"turn/started","params":{"turn":{"id":"u1"}}})");
    connect(false);
    peer.say(R"({"method":"item/started"})");
    peer.say(R"({"method":"item/delta","id":null,"params":["wrong","type"]})");
    peer.say(R"({"method":"no/such/method","params":"text"})");
    peer.say(R"({"method":"approval","id":7,"params":{"command":"ls"}})");
    peer.say(R"({"method":"approval","id":"abc"})");
    peer.say(R"({"method":"approval","id":{"odd":true},"params":null})");
    std::vector<JSONRPCConnection::Notification> received;
    for (int i = 0; i < 4; ++i)
        received.push_back(notification().value());
    // The item/delta message carries a null id and is still a notification, not a request. Missing
    // params arrive as an empty object, while params of another type, such as an array or a text,
    // pass through unchanged.
    const std::vector<JSONRPCConnection::Notification> expected = {
        {"turn/started", JSONValue::object({{"turn", JSONValue::object({{"id", "u1"}})}})},
        {"item/started", JSONValue(JSONObject())},
        {"item/delta", JSONValue::array({"wrong", "type"})},
        {"no/such/method", JSONValue("text")},
    };
    EXPECT_EQ(received, expected);

    // Each reply echoes the peer's id exactly; the three run in tasks of their own, so their
    // order on the wire is theirs.
    std::vector<std::string> replies = {written(), written(), written()};
    // Sorting makes the comparison independent of the order of the replies. The lines first differ
    // after the id key, where a quote sorts before the digit 7 and the digit before an opening
    // brace.
    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(replies, (std::vector<std::string>{R"({"id":"abc","result":{"answered":"approval"}})",
                                                 R"({"id":7,"result":{"answered":"approval"}})",
                                                 R"({"id":{"odd":true},"result":{"answered":"approval"}})"}));
    // All three replies have been seen and the handler records before it replies, so the list is
    // complete here. An explicit null in params stays null, unlike missing params.
    ASSERT_EQ(inbound->requests.size(), 3u);
    EXPECT_EQ(inbound->requests[0],
              (JSONRPCConnection::InboundRequest{7, "approval", JSONValue::object({{"command", "ls"}})}));
    EXPECT_EQ(inbound->requests[1],
              (JSONRPCConnection::InboundRequest{"abc", "approval", JSONValue(JSONObject())}));
    EXPECT_EQ(inbound->requests[2],
              (JSONRPCConnection::InboundRequest{JSONValue::object({{"odd", true}}), "approval", nullptr}));
}

TEST_F(JSONRPCConnectionTest, HandlesThePeersRequestsConcurrently) {
    connect();
    // The first cannot answer before the second has been handled.
    peer.say(R"({"method":"hold","id":1})");
    peer.say(R"({"method":"release","id":2})");
    // Handling one request at a time would hang here: "hold" would occupy the handler while
    // "release", which frees it, waited behind it.
    EXPECT_EQ(written(), R"({"id":2,"jsonrpc":"2.0","result":{"answered":"release"}})");
    EXPECT_EQ(written(), R"({"id":1,"jsonrpc":"2.0","result":{"answered":"hold"}})");
}

TEST_F(JSONRPCConnectionTest, ASecondStartOnlyReplacesTheHandler) {
    connect();
    auto replaced = std::make_shared<Inbound>();
    std::weak_ptr<JSONRPCConnection> weak = connection;
    runBounded(io, connection->start([weak, replaced](JSONRPCConnection::InboundRequest request) {
        return answer(weak, replaced, std::move(request));
    }));
    peer.say(R"({"method":"approval","id":1})");
    for (int i = 0; i < 20; ++i)
        peer.say(R"({"method":"n","params":{"i":)" + std::to_string(i) + "}}");
    // Waiting for the reply guarantees that a handler has run, so the two checks on the recorders
    // that follow are not made too early.
    EXPECT_EQ(written(), R"({"id":1,"jsonrpc":"2.0","result":{"answered":"approval"}})");
    EXPECT_TRUE(inbound->requests.empty());
    EXPECT_EQ(replaced->requests.size(), 1u);
    // One reader: nothing is lost or reordered between two.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(notification().value(),
                  (JSONRPCConnection::Notification{"n", JSONValue::object({{"i", i}})}));
}

TEST_F(JSONRPCConnectionTest, IgnoresLinesThatAreNoMessage) {
    connect();
    const auto call = send("ask");
    written();
    // These 1200 characters are balanced brackets nested 600 deep. The value is an array, so it is
    // no message whether or not the parser accepts that depth.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    // Several lines hold an answer to the pending id 1 that would settle it if read leniently: one
    // is cut off, one is wrapped in an array and one has text after the closing brace. The request
    // has to survive all of them.
    for (const std::string& line :
         {std::string("not json at all"), std::string(R"({"id":1,"res)"),
          std::string(R"([{"id":1,"result":"in an array"}])"), std::string(R"("a string")"),
          std::string("42"), std::string("null"), std::string("{}"), std::string(" "),
          std::string(R"({"method":5,"params":{}})"), std::string(R"({"id":1,"result":1} x)"),
          std::string("\xff\xfe{}"), deep})
        peer.say(line);
    peer.say("");
    awaitIngested();
    EXPECT_FALSE(call->done.isSet());
    // A "method" that is no string makes the message an answer.
    peer.say(R"({"method":5,"id":1,"result":"answered"})");
    EXPECT_EQ(resultOf(call), JSONValue("answered"));
    EXPECT_TRUE(inbound->requests.empty());
}

TEST_F(JSONRPCConnectionTest, CloseFailsPendingRequestsAndLaterOnesWithoutWriting) {
    connect();
    const auto first = send("one");
    const auto second = send("two");
    // Both requests must be on the wire before the close; otherwise they could fail as late
    // requests rather than as pending ones.
    written();
    written();
    runBounded(io, connection->close());
    EXPECT_EQ(errorOf(first), RPCError::connectionClosed());
    EXPECT_EQ(errorOf(second), RPCError::connectionClosed());
    EXPECT_EQ(errorOf(send("three")), RPCError::connectionClosed());
    EXPECT_FALSE(notification());
    // The third request wrote nothing; other messages are still written.
    runBounded(io, connection->notify("marker"));
    // The marker being the very next line is the proof that request "three" never reached the
    // stdin.
    EXPECT_EQ(written(), R"({"jsonrpc":"2.0","method":"marker"})");
    // Reading has stopped: what the peer says now is left in its output, unread.
    peer.say(R"({"method":"approval","id":5})");
    EXPECT_EQ(runBounded(io, nextLine(peer.child->stdoutLines())), R"({"method":"approval","id":5})");
    EXPECT_TRUE(inbound->requests.empty());
}

TEST_F(JSONRPCConnectionTest, TheEndOfOutputFailsPendingRequestsAndWritesFollowTheStdin) {
    connect();
    const auto pending = send("turn/start");
    written();
    peer.say(R"({"method":"last"})");
    peer.hangUp();
    EXPECT_EQ(errorOf(pending), RPCError::connectionClosed());
    // A notification taken in before the end of the output is still delivered afterwards; only
    // then does the stream report its end.
    EXPECT_EQ(notification().value().method, "last");
    EXPECT_FALSE(notification());
    EXPECT_EQ(errorOf(send("again")), RPCError::connectionClosed());

    // The process still reads its stdin: a reply goes through. Once it is closed, the handle's
    // error comes back.
    runBounded(io, connection->reply(3, true));
    EXPECT_EQ(written(), R"({"id":3,"jsonrpc":"2.0","result":true})");
    // The reader's end does not stop replies, but a closed stdin does. The ProcessError reaches
    // the caller as it is, not turned into an RPCError.
    peer.child->closeStdin();
    try {
        runBounded(io, connection->reply(4, true));
        ADD_FAILURE() << "the reply was written";
    } catch (const ProcessError& error) {
        EXPECT_EQ(error, ProcessError::notRunning());
    }
}

TEST_F(JSONRPCConnectionTest, ADeadlineFailsARequestThePeerDoesNotAnswer) {
    auto clock = std::make_shared<ManualClock>(io.get_executor());
    connect(true, clock);
    const auto unanswered = send("initialize", std::nullopt, 120 * oneSecondNanos);
    written();
    // The timer has to be asleep on the manual clock before the clock moves. Advancing earlier
    // would let the deadline be counted from the later time, and the 120 seconds would not run out
    // where the test expects it.
    ASSERT_TRUE(runBounded(io, eventually([&] { return clock->sleeperCount() == 1; })));
    // At 119 of 120 seconds the request must still wait; the probe gives a timer that fired too
    // early the chance to show itself. One more second reaches the deadline exactly.
    clock->advance(119 * oneSecondNanos);
    awaitIngested();
    EXPECT_FALSE(unanswered->done.isSet());
    clock->advance(1 * oneSecondNanos);
    EXPECT_EQ(errorOf(unanswered), RPCError::timedOut());

    // Too late: ignored. The connection goes on, and an answer in time leaves no timer behind.
    peer.say(R"({"id":1,"result":"late"})");
    const auto answered = send("thread/start", std::nullopt, 120 * oneSecondNanos);
    EXPECT_EQ(written(), R"({"id":2,"jsonrpc":"2.0","method":"thread/start"})");
    peer.say(R"({"id":2,"result":"in time"})");
    EXPECT_EQ(resultOf(answered), JSONValue("in time"));
    // The answer has to cancel its timer as well. A sleeper left behind would stay counted until
    // the clock passed its deadline.
    EXPECT_TRUE(runBounded(io, eventually([&] { return clock->sleeperCount() == 0; })));
    // A deadline too far to add up is none at all.
    const auto unbounded = send("turn/start", std::nullopt, std::numeric_limits<std::uint64_t>::max());
    written();
    // In unsigned 64-bit arithmetic, adding the largest value to the current time wraps to one
    // nanosecond before it. A wrapped deadline would have expired at once, so still waiting after
    // 1000 seconds shows that none was set.
    clock->advance(1000 * oneSecondNanos);
    awaitIngested();
    EXPECT_FALSE(unbounded->done.isSet());
    runBounded(io, connection->close());
    EXPECT_EQ(errorOf(unbounded), RPCError::connectionClosed());
}

TEST_F(JSONRPCConnectionTest, EndingNotificationsLeavesRequestsWorking) {
    connect();
    const auto call = send("ask");
    written();
    peer.say(R"({"method":"kept"})");
    EXPECT_EQ(notification().value().method, "kept");
    // Later notifications are read and thrown away rather than left in the pipe. The answer that
    // follows "dropped" arrives only if the reader got past it.
    runBounded(io, connection->endNotifications());
    peer.say(R"({"method":"dropped"})");
    peer.say(R"({"id":1,"result":"still answered"})");
    EXPECT_EQ(resultOf(call), JSONValue("still answered"));
    EXPECT_FALSE(notification());
}

TEST_F(JSONRPCConnectionTest, AConnectionLetGoIsNotKeptAliveByItsOutput) {
    connect();
    // The fixture holds the only strong reference in the test, and the installed handler has a
    // weak one. The pointer expires only if the connection's own reading task does not own it
    // either.
    std::weak_ptr<JSONRPCConnection> weak = connection;
    connection.reset();
    io.poll();
    EXPECT_TRUE(weak.expired());
    peer.say(R"({"method":"approval","id":1})");
    peer.say(R"({"method":"after"})");
    peer.hangUp();
    // The output is still read to its end, and nothing answers the request.
    peer.child->closeStdin();
    // The foreground cat exits once its stdin is closed, which lets the termination come. By then
    // a handler that had been called would have recorded the request.
    runBounded(io, peer.child->termination());
    EXPECT_TRUE(inbound->requests.empty());
}

// A handle whose output and writes the test decides: a read error or a failed write, which a
// real pipe does not give on demand.
class ScriptedHandle final : public ProcessHandle {
public:
    explicit ScriptedHandle(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    LineStream& stdoutLines() override { return out; }
    LineStream& stderrLines() override { return err_; }
    std::int32_t processID() const override { return 0; }
    // Being a coroutine, it throws when awaited and not when called, so the failure reaches the
    // connection at its co_await. A failed write leaves nothing in the list.
    asio::awaitable<void> writeLine(std::string bytes) override {
        if (failWrites) throw ProcessError::notRunning();
        written.push_back(std::move(bytes));
        co_return;
    }
    void closeStdin() override {}
    void sendSignal(std::int32_t) override {}
    asio::awaitable<ProcessTermination> termination() override { co_return ProcessTermination::exited(0); }
    asio::any_io_executor executor() const override { return executor_; }

    // Tests play the peer's output by yielding lines into this stream, and end it with finish,
    // which can carry an error.
    LineStream out;
    std::vector<std::string> written;
    bool failWrites = false;

private:
    asio::any_io_executor executor_;
    LineStream err_;
};

// Leaves the peer's requests unanswered, so the list of written lines holds only what the test
// itself sent.
asio::awaitable<void> ignoreRequest(JSONRPCConnection::InboundRequest) {
    co_return;
}

// Swaps the transport under the inherited helpers: send, settle and notification work as before.
// The base fixture still launches its real peer, but this connection does not use it, so written()
// and awaitIngested() say nothing about it.
class JSONRPCConnectionOverScriptedHandle : public JSONRPCConnectionTest {
protected:
    void SetUp() override {
        connection = std::make_shared<JSONRPCConnection>(io.get_executor(), handle, true);
        runBounded(io, connection->start(&ignoreRequest));
    }
    // Until the request is registered and written.
    void awaitWrites(std::size_t count) {
        ASSERT_TRUE(runBounded(io, eventually([&] { return handle->written.size() == count; })));
    }

    std::shared_ptr<ScriptedHandle> handle = std::make_shared<ScriptedHandle>(io.get_executor());
};

TEST_F(JSONRPCConnectionOverScriptedHandle, AReadErrorFailsPendingRequestsWithThatError) {
    const auto call = send("ask");
    awaitWrites(1);
    handle->out.yield(R"({"method":"before"})");
    handle->out.finish(std::make_exception_ptr(std::runtime_error("the pipe broke")));
    settle(call);
    // The reader's own exception is passed on unchanged to requests pending at that moment.
    // Requests made afterwards get connectionClosed instead, and write nothing.
    try {
        std::rethrow_exception(call->error);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "the pipe broke");
    }
    EXPECT_EQ(notification().value().method, "before");
    EXPECT_FALSE(notification());
    EXPECT_EQ(errorOf(send("again")), RPCError::connectionClosed());
    EXPECT_EQ(handle->written.size(), 1u);
}

TEST_F(JSONRPCConnectionOverScriptedHandle, AFailedWriteOrEncodingFailsTheRequestAndUsesItsId) {
    // A number JSON cannot carry: nothing is written.
    const auto unencodable =
        send("ask", JSONValue::object({{"x", std::numeric_limits<double>::quiet_NaN()}}));
    // The encoding fails after the request has taken its id, so id 1 is used up although no line
    // carried it. The failed write below uses up id 2 in the same way.
    settle(unencodable);
    EXPECT_THROW(std::rethrow_exception(unencodable->error), JSONError);
    handle->failWrites = true;
    const auto unwritten = send("ask");
    settle(unwritten);
    try {
        std::rethrow_exception(unwritten->error);
    } catch (const ProcessError& error) {
        EXPECT_EQ(error, ProcessError::notRunning());
    }
    EXPECT_TRUE(handle->written.empty());

    // Neither is waiting any more: their ids answer nothing, the next request has its own.
    handle->failWrites = false;
    handle->out.yield(R"({"id":1,"result":"late"})");
    handle->out.yield(R"({"id":2,"result":"late"})");
    // The two late answers are already in the stream when this request starts. If an id were
    // handed out again, one of them could settle it with "late".
    const auto next = send("next");
    awaitWrites(1);
    EXPECT_EQ(handle->written[0], R"({"id":3,"jsonrpc":"2.0","method":"next"})");
    handle->out.yield(R"({"id":3,"result":"answer"})");
    EXPECT_EQ(resultOf(next), JSONValue("answer"));
}

TEST_F(JSONRPCConnectionOverScriptedHandle, ALineOverTheLimitFailsTheRequestItAnswers) {
    // `{ID}` is the first request's id; `{PAD}` makes the line longer than the process layer
    // keeps, so only its first 16 MiB arrive, cut.
    struct Case {
        const char* name;
        std::string line;
        bool firstFails, secondFails;
    };
    // When the id can be read before the cut, only that request fails. When it lies behind the cut
    // or is itself cut, the answer could belong to either, so both fail. A method marks the line
    // as the peer's own message and fails nothing, even with an id equal to ours. The brackets and
    // the escaped quote inside one string would mislead a scan that ignores strings.
    const std::vector<Case> cases = {
        {"an answer with its id before the cut", R"({"id":{ID},"result":{"text":"{PAD}"}})", true, false},
        {"an error answer", R"({"jsonrpc":"2.0","id":{ID},"error":{"code":1,"message":"{PAD}"}})", true,
         false},
        {"an answer with its id behind the cut", R"({"result":[{"a":"]}\"["},"{PAD}"],"id":{ID}})", true,
         true},
        {"an id cut itself", R"({"result":null,"id":{PAD}})", true, true},
        {"the peer's notification", R"({"method":"item/completed","params":{"text":"{PAD}"}})", false, false},
        {"the peer's request with an id of ours", R"({"id":{ID},"method":"approve","params":"{PAD}"})", false,
         false},
    };
    // Digits fit every case: inside quotes they are plain text, and as a bare id they form a
    // number whose visible part looks complete although it is cut.
    const std::string pad(OutputLimits::defaultMaxLineBytes + 1024, '7');
    const auto idOf = [&](std::size_t write) {
        return JSONValue::parse(handle->written.at(write)).objectValue()->find("id")->intValue().value();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = send("first");
        const auto second = send("second");
        // The argument is computed while the two sends are only queued, so it means two more lines
        // than now.
        awaitWrites(handle->written.size() + 2);
        // The two lines may be written in either order, so the smaller id is the first request's.
        // The second request's id is one more.
        const std::int64_t firstID =
            std::min(idOf(handle->written.size() - 2), idOf(handle->written.size() - 1));
        std::string line = c.line;
        line.replace(line.find("{PAD}"), 5, pad);
        if (const auto at = line.find("{ID}"); at != std::string::npos)
            line.replace(at, 4, std::to_string(firstID));
        // Cuts the line with the process layer's own splitter, so the connection gets what it
        // would get from a real child: the shortened line, then the intact probe.
        LineSplitter splitter;
        const auto lines = splitter.push(line + "\n" + R"({"method":"probe"})" + "\n");
        ASSERT_EQ(lines.size(), 2u);
        ASSERT_LT(lines[0].size(), line.size());
        for (const auto& received : lines)
            handle->out.yield(received);
        // Once the line after it has come through, whatever the cut line caused has happened.
        ASSERT_EQ(notification().value().method, "probe");
        // An io_context that has stopped runs nothing until it is restarted. The poll then
        // finishes the calls that the cut line failed, so done can be checked without waiting.
        io.restart();
        io.poll();
        ASSERT_EQ(first->done.isSet(), c.firstFails);
        ASSERT_EQ(second->done.isSet(), c.secondFails);
        // The stream goes on after the cut line: what is still waiting is answered as usual.
        for (const auto& [call, fails, id] :
             {std::tuple{first, c.firstFails, firstID}, std::tuple{second, c.secondFails, firstID + 1}}) {
            if (fails) {
                EXPECT_EQ(errorOf(call), RPCError::lineTooLong());
                continue;
            }
            // Answering the survivors also leaves nothing pending for the next case, which shares
            // this connection.
            handle->out.yield(R"({"id":)" + std::to_string(id) + R"(,"result":"whole"})");
            EXPECT_EQ(resultOf(call), JSONValue("whole"));
        }
    }
    EXPECT_STREQ(RPCError::lineTooLong().what(), "lineTooLong: the answer was a line longer than 16 MiB");
}

// A peer that writes faster than the backend reads: the connection holds no more than its
// bounds, leaves the rest in the pipe, and loses nothing.
class JSONRPCConnectionUnderLoad : public JSONRPCConnectionOverScriptedHandle {
protected:
    // Deliberately empty: each test here connects with limits of its own, and one of them does so
    // again for every case.
    void SetUp() override {}
    void connectWith(JSONRPCConnectionLimits limits, JSONRPCConnection::RequestHandler handler) {
        connection = std::make_shared<JSONRPCConnection>(io.get_executor(), handle, true, nullptr, limits);
        runBounded(io, connection->start(std::move(handler)));
    }
    // Runs everything that is ready and returns without waiting. A reader that has paused at its
    // bound produces no event to wait for, so this is how the tests look at the stalled state.
    void settleIO() {
        io.restart();
        io.poll();
    }
};

TEST_F(JSONRPCConnectionUnderLoad, NotificationsStopTheReadingAtTheirBoundAndAllArriveInOrder) {
    // With 60 bytes of padding each line is exactly 100 bytes long, so two of them fill the bound
    // of 200. With a bound of 20 one is still let in, since a notification larger than the bound
    // could otherwise never be delivered.
    struct Case {
        const char* name;
        JSONRPCConnectionLimits limits;
        std::size_t padding;  // bytes of each notification's text
        std::size_t mostHeld; // the most the queue may hold
    } cases[] = {
        {"by count", {.maxQueuedNotifications = 4}, 10, 4},
        {"by bytes", {.maxQueuedNotificationBytes = 200}, 60, 2},
        {"one line over the byte bound", {.maxQueuedNotificationBytes = 20}, 60, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handle = std::make_shared<ScriptedHandle>(io.get_executor());
        connectWith(c.limits, &ignoreRequest);
        const auto call = send("ask");
        awaitWrites(1);
        constexpr int count = 10;
        for (int i = 0; i < count; ++i)
            handle->out.yield(R"({"method":"n","params":{"i":)" + std::to_string(i) + R"(,"pad":")" +
                              std::string(c.padding, 'x') + R"("}})");
        // The answer comes behind them, and waits with them.
        handle->out.yield(R"({"id":1,"result":"behind"})");
        settleIO();
        EXPECT_EQ(connection->queuedNotifications(), c.mostHeld);
        EXPECT_GT(handle->out.unreadBytes(), 0u) << "the rest stays in the pipe";
        // Answers share the stream with notifications, so a full queue holds them back too. The
        // request completes only once the notifications before it have been taken.
        EXPECT_FALSE(call->done.isSet());
        for (int i = 0; i < count; ++i) {
            const auto received = notification();
            ASSERT_TRUE(received);
            EXPECT_EQ(*received->params["i"], JSONValue(i));
            // Taking one makes room, and this lets the reader refill the queue at once. Checking
            // after each step shows that the bound holds during the refill and not only at the
            // first stop.
            settleIO();
            ASSERT_LE(connection->queuedNotifications(), c.mostHeld) << "after " << i;
        }
        EXPECT_EQ(resultOf(call), JSONValue("behind"));
        runBounded(io, connection->close());
    }
}

TEST_F(JSONRPCConnectionUnderLoad, ThePeersRequestsWaitForAFreeHandlerAndAllAreHandled) {
    auto held = std::make_shared<Inbound>();
    // The weak pointer is empty on purpose: each handler records its request, waits for the
    // release and ends without a reply. Only the number of running handlers matters here.
    connectWith({.maxRequestsInFlight = 2},
                [weak = std::weak_ptr<JSONRPCConnection>(), held](JSONRPCConnection::InboundRequest request) {
                    return answer(weak, held, std::move(request));
                });
    constexpr int count = 12;
    for (int i = 0; i < count; ++i)
        handle->out.yield(R"({"method":"hold","id":)" + std::to_string(i) + "}");
    handle->out.yield(R"({"method":"probe"})");
    settleIO();
    EXPECT_EQ(connection->requestsInFlight(), 2u);
    EXPECT_EQ(held->requests.size(), 2u);
    EXPECT_EQ(connection->queuedNotifications(), 0u) << "nothing behind the held requests was read";
    EXPECT_GT(handle->out.unreadBytes(), 0u);

    // The event stays set, so the ten requests still unread pass straight through their wait as
    // handlers become free.
    held->release.set();
    // The probe stands behind all twelve requests, so its arrival means that each of them has been
    // handed to a handler.
    EXPECT_EQ(notification().value().method, "probe");
    ASSERT_EQ(held->requests.size(), std::size_t(count));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(held->requests[i].id, JSONValue(i)) << "in the order they came";
    // The last handlers may still be finishing when the probe arrives, so the count is awaited
    // rather than checked once.
    EXPECT_TRUE(runBounded(io, eventually([&] { return connection->requestsInFlight() == 0; })));
}

} // namespace
} // namespace morvane
