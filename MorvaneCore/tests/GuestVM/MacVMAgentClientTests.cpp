#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/Guests/MacVMAgentClient.h"
#include "MorvaneCore/Guests/MacVMAgentError.h"
#include "MorvaneCore/Guests/MacVMAgentTimeout.h"
#include "MorvaneCore/Guests/MacVMAgentWire.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/MacVMGuestChannel.h"
#include "MorvaneProtocol/Base64.h"
#include "Support/TempDir.h"
#include "Support/ThreadLoop.h"

namespace {

namespace asio = boost::asio;
using morvane::JSONObject;
using morvane::JSONValue;
using morvane::MacVMAgentClient;
using morvane::MacVMAgentError;
using morvane::MacVMAgentHandshakeLimits;
using morvane::MacVMGuestChannel;
using morvane::MacVMUnixSocketChannel;
using AgentErrorKind = MacVMAgentError::Kind;

constexpr auto agentClientBound = std::chrono::seconds(60);
constexpr const char* agentClientPingReply =
    R"({"ok":true,"version":2,"displays":[],"readiness":{"accessibility":true,"screenRecording":true,"postEvent":true}})"
    "\n";

// One engine thread; the test thread waits on futures.
class AgentClientLoop : public morvane::testing::ThreadLoop {
public:
    AgentClientLoop() : ThreadLoop(agentClientBound * 2) {}
};

template <class Condition> bool agentClientEventually(Condition condition) {
    return morvane::testing::eventually(condition, agentClientBound);
}

int agentClientUnixSocket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        throw std::runtime_error("cannot bind " + path.string());
    return fd;
}

int agentClientTcpListener(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port = ntohs(address.sin_port);
    return fd;
}

// A guest agent that answers from a script: for each request line it writes what the script
// returns (nothing: it stays silent) and, when told, closes the connection. It serves one
// connection at a time and records every line it read.
class AgentClientScriptedAgent {
public:
    struct Answer {
        std::string bytes;
        bool close = false;
    };
    // Called with the line and its index among all lines this agent read.
    using Script = std::function<Answer(const std::string& line, std::size_t index)>;

    // `listenFd` is listening already; the agent owns it.
    AgentClientScriptedAgent(int listenFd, Script script)
        : listenFd_(listenFd), stopFd_(::eventfd(0, EFD_CLOEXEC)), script_(std::move(script)),
          thread_([this] { serve(); }) {}
    ~AgentClientScriptedAgent() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stopFd_, &one, sizeof(one));
        thread_.join();
        ::close(listenFd_);
        ::close(stopFd_);
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Connections whose host end closed (or that the script closed).
    int endedConnections() const { return ended_.load(); }
    int acceptedConnections() const { return accepted_.load(); }

private:
    // Readable `fd`, or false once the agent is told to stop.
    bool waitFor(int fd, short events) const {
        pollfd watched[2] = {{fd, events, 0}, {stopFd_, POLLIN, 0}};
        for (;;) {
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            return (watched[1].revents & POLLIN) == 0;
        }
    }

    bool sendAll(int fd, const std::string& bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            if (!waitFor(fd, POLLOUT)) return false;
            const ssize_t count =
                ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (count <= 0) return false;
            sent += static_cast<std::size_t>(count);
        }
        return true;
    }

    void serve() {
        while (waitFor(listenFd_, POLLIN)) {
            const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            ++accepted_;
            serveConnection(connection);
            ::close(connection);
            ++ended_;
        }
    }

    void serveConnection(int connection) {
        std::string pending;
        char chunk[65536];
        while (waitFor(connection, POLLIN)) {
            const ssize_t count = ::recv(connection, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (count <= 0) return;
            pending.append(chunk, static_cast<std::size_t>(count));
            for (auto feed = pending.find('\n'); feed != std::string::npos; feed = pending.find('\n')) {
                const std::string line = pending.substr(0, feed);
                pending.erase(0, feed + 1);
                std::size_t index = 0;
                {
                    std::lock_guard lock(mutex_);
                    index = lines_.size();
                    lines_.push_back(line);
                }
                const Answer answer = script_(line, index);
                if (!answer.bytes.empty() && !sendAll(connection, answer.bytes)) return;
                if (answer.close) return;
            }
        }
    }

    int listenFd_;
    int stopFd_;
    Script script_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::atomic<int> accepted_{0};
    std::atomic<int> ended_{0};
    std::thread thread_;
};

// A guest whose agent listens on "2035.sock" in a private folder.
struct AgentClientUnixGuest {
    morvane::testing::TempDir folder{"morvane-agent"};
    std::shared_ptr<const MacVMGuestChannel> channel = std::make_shared<MacVMUnixSocketChannel>(folder.path);

    std::unique_ptr<AgentClientScriptedAgent> start(AgentClientScriptedAgent::Script script) {
        const int fd = agentClientUnixSocket(folder.path / "2035.sock");
        ::listen(fd, 8);
        return std::make_unique<AgentClientScriptedAgent>(fd, std::move(script));
    }
};

// The handshake answered, then `rest` for every later line.
AgentClientScriptedAgent::Script agentClientAfterPing(AgentClientScriptedAgent::Script rest) {
    return [rest = std::move(rest)](const std::string& line, std::size_t index) {
        if (index == 0) return AgentClientScriptedAgent::Answer{agentClientPingReply};
        return rest(line, index);
    };
}

MacVMAgentHandshakeLimits agentClientQuickLimits(double readySeconds) {
    MacVMAgentHandshakeLimits limits;
    limits.readySeconds = readySeconds;
    limits.retryPauseSeconds = 0.1;
    return limits;
}

asio::awaitable<std::shared_ptr<MacVMAgentClient>>
agentClientHandshake(std::shared_ptr<const MacVMGuestChannel> channel, std::uint32_t port = 2035) {
    auto shaking = MacVMAgentClient::handshake(std::move(channel), port);
    co_return co_await std::move(shaking);
}

// The outcome of one request: the reply, or the agent error it raised.
struct AgentClientOutcome {
    std::optional<JSONValue> reply;
    std::optional<AgentErrorKind> kind;
    std::string description;
};

asio::awaitable<AgentClientOutcome> agentClientRequest(std::shared_ptr<MacVMAgentClient> client,
                                                       std::string op, JSONObject fields = {},
                                                       double timeout = 30) {
    AgentClientOutcome outcome;
    try {
        auto requesting = client->request(std::move(op), std::move(fields), timeout);
        outcome.reply = co_await std::move(requesting);
    } catch (const MacVMAgentError& error) {
        outcome.kind = error.kind();
        outcome.description = error.what();
    }
    co_return outcome;
}

TEST(MacVMAgentWireTest, RequestLinesAreCompactSortedJSONWithALineFeed) {
    const struct {
        JSONObject fields;
        std::string line;
    } cases[] = {
        {{{"op", "ping"}}, "{\"op\":\"ping\"}\n"},
        // Sorted keys, slashes left alone, whole numbers without a fraction.
        {{{"path", "/tmp/a b"}, {"op", "launch_app"}, {"x", 3}},
         "{\"op\":\"launch_app\",\"path\":\"/tmp/a b\",\"x\":3}\n"},
        // A value that cannot be encoded spoils the whole line, not just its member.
        {{{"op", "move"}, {"x", std::numeric_limits<double>::infinity()}}, "{}\n"},
        {{{"op", "click"}, {"y", std::nan("")}}, "{}\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(morvane::MacVMAgentWire::requestLineRaw(c.fields), c.line) << c.line;
}

TEST(MacVMAgentWireTest, RepliesThatAreNoObjectAreProtocolErrorsQuotingTheLine) {
    const std::string longLine = "<" + std::string(300, 'a');
    const struct {
        std::string line;
        std::string description;
    } cases[] = {
        {"[1,2]", "malformed agent reply: [1,2]"},
        {"\"ok\"", "malformed agent reply: \"ok\""},
        {"{\"ok\":true", "malformed agent reply: {\"ok\":true"},
        {"", "malformed agent reply: "},
        // Only the first 200 bytes are quoted.
        {longLine, "malformed agent reply: " + longLine.substr(0, 200)},
        // Bytes that are no UTF-8 are quoted as U+FFFD.
        {"\xff{", "malformed agent reply: \xEF\xBF\xBD{"},
    };
    for (const auto& c : cases) {
        try {
            morvane::MacVMAgentWire::parseReply(c.line);
            ADD_FAILURE() << "parsed: " << c.line;
        } catch (const MacVMAgentError& error) {
            EXPECT_EQ(error.kind(), AgentErrorKind::protocolError);
            EXPECT_EQ(std::string(error.what()), c.description);
        }
    }
    EXPECT_EQ(morvane::MacVMAgentWire::parseReply("{\"ok\":false}"), JSONValue::object({{"ok", false}}));
}

TEST(MacVMAgentWireTest, OnlyTheBooleanTrueIsSuccess) {
    const struct {
        std::string reply;
        std::string agentError; // empty: success
    } cases[] = {
        {R"({"ok":true,"x":1})", ""},
        {R"({"ok":"true"})", "the agent reported an unspecified failure"},
        {R"({"ok":1})", "the agent reported an unspecified failure"},
        {R"({"x":1})", "the agent reported an unspecified failure"},
        {R"({"ok":false,"error":"no such element"})", "no such element"},
        {R"({"ok":false,"error":7})", "the agent reported an unspecified failure"},
    };
    for (const auto& c : cases) {
        const JSONValue reply = JSONValue::parse(c.reply);
        try {
            EXPECT_EQ(morvane::MacVMAgentWire::successfulReply(reply), reply);
            EXPECT_TRUE(c.agentError.empty()) << c.reply;
        } catch (const MacVMAgentError& error) {
            EXPECT_EQ(error.kind(), AgentErrorKind::agentError) << c.reply;
            EXPECT_EQ(std::string(error.what()), c.agentError) << c.reply;
        }
    }
}

TEST(MacVMAgentWireTest, ShellEventBatchesKeepTheJSONLinesInOrder) {
    const std::string spool = "{\"a\":1}\n\nnot json\n[2]\n";
    const std::string encoded = morvane::base64::encode(spool);
    const auto values = morvane::MacVMAgentWire::ShellEvents::decodeBatches(encoded);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], JSONValue::object({{"a", 1}}));
    EXPECT_EQ(values[1], JSONValue::array({2}));
    for (const std::string& bad : {std::string(), encoded.substr(0, 4) + "\n" + encoded.substr(4),
                                   std::string("@@@@"), morvane::base64::encode(std::string("\n\n"))})
        EXPECT_TRUE(morvane::MacVMAgentWire::ShellEvents::decodeBatches(bad).empty()) << bad;
}

TEST(MacVMAgentWireTest, ErrorDescriptions) {
    EXPECT_STREQ(MacVMAgentError::ioFailed("read error 104").what(),
                 "agent connection failed: read error 104");
    EXPECT_STREQ(MacVMAgentError::protocolError("p").what(), "p");
    EXPECT_STREQ(MacVMAgentError::agentError("a").what(), "a");
    EXPECT_STREQ(MacVMAgentError::noSocketDevice().what(), "the VM has no vsock device");
    EXPECT_STREQ(MacVMAgentError::timeout().what(), "the in-guest agent did not reply in time");
}

asio::awaitable<int> agentClientLateValue(std::shared_ptr<std::atomic<bool>> finished, double seconds,
                                          int value) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds)));
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
    *finished = true;
    co_return value;
}

asio::awaitable<int> agentClientFailing() {
    throw std::logic_error("the operation's own error");
    co_return 0;
}

asio::awaitable<std::string> agentClientBounded(asio::awaitable<int> operation, double seconds) {
    try {
        auto bounded = morvane::withAgentTimeout(seconds, std::move(operation));
        const int value = co_await std::move(bounded);
        co_return std::to_string(value);
    } catch (const MacVMAgentError& error) {
        co_return error.kind() == AgentErrorKind::timeout ? "timeout" : "other agent error";
    } catch (const std::logic_error& error) {
        co_return error.what();
    }
}

TEST(MacVMAgentTimeoutTest, BoundsTheWaitWithoutCancellingTheOperation) {
    AgentClientLoop loop;
    auto quick = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(loop.run(agentClientBounded(agentClientLateValue(quick, 0, 42), 30)), "42");
    EXPECT_EQ(loop.run(agentClientBounded(agentClientFailing(), 30)), "the operation's own error");

    auto slow = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(loop.run(agentClientBounded(agentClientLateValue(slow, 1.0, 7), 0.05)), "timeout");
    // The wait gave up; the operation goes on to its end.
    EXPECT_TRUE(agentClientEventually([&] { return slow->load(); }));
}

TEST(MacVMAgentClientTest, HandshakeWithTheRightVersionThenRequests) {
    AgentClientUnixGuest guest;
    auto agent = guest.start(agentClientAfterPing([](const std::string&, std::size_t) {
        return AgentClientScriptedAgent::Answer{R"({"ok":true,"x":5,"y":6})"
                                                "\n"};
    }));
    AgentClientLoop loop;
    auto client = loop.run(agentClientHandshake(guest.channel));
    ASSERT_TRUE(client);
    // A field named "op" does not replace the request's own.
    const auto outcome =
        loop.run(agentClientRequest(client, "cursor_position", {{"op", "exec"}, {"note", "a/b"}}));
    ASSERT_TRUE(outcome.reply) << outcome.description;
    EXPECT_EQ(*outcome.reply, JSONValue::parse(R"({"ok":true,"x":5,"y":6})"));
    EXPECT_EQ(agent->lines(),
              (std::vector<std::string>{"{\"op\":\"ping\"}", R"({"note":"a/b","op":"cursor_position"})"}));
}

TEST(MacVMAgentClientTest, AWrongOrMissingVersionIsRefused) {
    const std::vector<std::string> replies{R"({"ok":true,"version":1})", R"({"ok":true,"version":2.5})",
                                           R"({"ok":true})", R"({"ok":false,"error":"busy","version":2})"};
    for (const auto& reply : replies) {
        AgentClientUnixGuest guest;
        auto agent = guest.start([reply](const std::string&, std::size_t) {
            return AgentClientScriptedAgent::Answer{reply + "\n"};
        });
        AgentClientLoop loop;
        EXPECT_FALSE(loop.run(agentClientHandshake(guest.channel))) << reply;
        // The refused connection is closed, not left open.
        EXPECT_TRUE(agentClientEventually([&] { return agent->endedConnections() >= 1; })) << reply;
    }
}

asio::awaitable<std::string> agentClientAwaitReady(std::shared_ptr<const MacVMGuestChannel> channel,
                                                   double seconds) {
    try {
        auto waiting = MacVMAgentClient::awaitReady(std::move(channel), "morvane-lin-1a2b3c4d-canary",
                                                    agentClientQuickLimits(seconds));
        auto client = co_await std::move(waiting);
        co_return client ? "ready" : "no client";
    } catch (const morvane::MacVMError& error) {
        co_return error.kind() == morvane::MacVMError::Kind::agentUnavailable ? std::string(error.what())
                                                                              : "other error";
    }
}

TEST(MacVMAgentClientTest, WaitingForTheAgentGivesUpAtTheDeadline) {
    const std::string sentence =
        "The guest agent never became reachable: the in-guest agent never answered a vsock "
        "ping for \"morvane-lin-1a2b3c4d-canary\" within the boot deadline";
    {
        // No socket ever appears.
        AgentClientUnixGuest guest;
        AgentClientLoop loop;
        EXPECT_EQ(loop.run(agentClientAwaitReady(guest.channel, 1)), sentence);
    }
    {
        // An agent that answers, but with another protocol version, is never ready.
        AgentClientUnixGuest guest;
        auto agent = guest.start([](const std::string&, std::size_t) {
            return AgentClientScriptedAgent::Answer{"{\"ok\":true,\"version\":1}\n"};
        });
        AgentClientLoop loop;
        EXPECT_EQ(loop.run(agentClientAwaitReady(guest.channel, 1)), sentence);
        EXPECT_GE(agent->acceptedConnections(), 1);
    }
}

TEST(MacVMAgentClientTest, WaitingForABootingAgentSucceedsOnceItListens) {
    AgentClientUnixGuest guest;
    // The socket exists but nobody listens yet: connecting is refused.
    const int fd = agentClientUnixSocket(guest.folder.path / "2035.sock");
    AgentClientLoop loop;
    auto waiting =
        asio::co_spawn(loop.executor(), agentClientAwaitReady(guest.channel, 120), asio::use_future);
    // Not a timing assertion: the listener only comes later, whenever the wait has retried.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(::listen(fd, 8), 0);
    AgentClientScriptedAgent agent(fd, [](const std::string&, std::size_t) {
        return AgentClientScriptedAgent::Answer{agentClientPingReply};
    });
    ASSERT_EQ(waiting.wait_for(agentClientBound * 2), std::future_status::ready);
    EXPECT_EQ(waiting.get(), "ready");
    EXPECT_EQ(agent.lines(), std::vector<std::string>{"{\"op\":\"ping\"}"});
}

TEST(MacVMAgentClientTest, MalformedAndFailedRepliesLeaveTheClientOpen) {
    AgentClientUnixGuest guest;
    auto agent = guest.start(agentClientAfterPing([](const std::string& line, std::size_t) {
        if (line.find("\"array\"") != std::string::npos) return AgentClientScriptedAgent::Answer{"[1,2]\n"};
        if (line.find("\"stringly\"") != std::string::npos)
            return AgentClientScriptedAgent::Answer{"{\"ok\":\"true\"}\n"};
        if (line.find("\"refused\"") != std::string::npos)
            return AgentClientScriptedAgent::Answer{"{\"ok\":false,\"error\":\"no element e7\"}\n"};
        // Two replies in one write: the second request is answered from what was read already.
        if (line.find("\"twice\"") != std::string::npos)
            return AgentClientScriptedAgent::Answer{"{\"ok\":true,\"n\":1}\n{\"ok\":true,\"n\":2}\n"};
        if (line.find("\"second\"") != std::string::npos) return AgentClientScriptedAgent::Answer{};
        return AgentClientScriptedAgent::Answer{"{\"ok\":true}\n"};
    }));
    AgentClientLoop loop;
    auto client = loop.run(agentClientHandshake(guest.channel));
    ASSERT_TRUE(client);

    const struct {
        std::string op;
        std::optional<AgentErrorKind> kind;
        std::string description; // or the reply's canonical text
    } cases[] = {
        {"array", AgentErrorKind::protocolError, "malformed agent reply: [1,2]"},
        {"stringly", AgentErrorKind::agentError, "the agent reported an unspecified failure"},
        {"refused", AgentErrorKind::agentError, "no element e7"},
        {"twice", std::nullopt, R"({"n":1,"ok":true})"},
        {"second", std::nullopt, R"({"n":2,"ok":true})"},
        {"after", std::nullopt, R"({"ok":true})"},
    };
    for (const auto& c : cases) {
        const auto outcome = loop.run(agentClientRequest(client, c.op));
        EXPECT_EQ(outcome.kind, c.kind) << c.op;
        EXPECT_EQ(outcome.reply ? outcome.reply->canonicalString() : outcome.description, c.description)
            << c.op;
    }
}

TEST(MacVMAgentClientTest, AReplyOverTheCapClosesTheClient) {
    AgentClientUnixGuest guest;
    auto agent = guest.start(agentClientAfterPing([](const std::string&, std::size_t) {
        return AgentClientScriptedAgent::Answer{std::string(40'000'000, 'x')};
    }));
    AgentClientLoop loop;
    auto client = loop.run(agentClientHandshake(guest.channel));
    ASSERT_TRUE(client);
    const auto over = loop.run(agentClientRequest(client, "screenshot"));
    EXPECT_EQ(over.kind, AgentErrorKind::protocolError);
    EXPECT_EQ(over.description, "agent reply exceeded 32 MB without a newline");
    const auto after = loop.run(agentClientRequest(client, "ping"));
    EXPECT_EQ(after.kind, AgentErrorKind::ioFailed);
    EXPECT_EQ(after.description, "agent connection failed: connection closed");
    EXPECT_TRUE(agentClientEventually([&] { return agent->endedConnections() == 1; }));
    // Nothing was sent on the closed client.
    EXPECT_EQ(agent->lines().size(), 2u);
}

TEST(MacVMAgentClientTest, AnAgentThatHangsUpClosesTheClient) {
    AgentClientUnixGuest guest;
    auto agent = guest.start(agentClientAfterPing([](const std::string&, std::size_t) {
        return AgentClientScriptedAgent::Answer{"", true};
    }));
    AgentClientLoop loop;
    auto client = loop.run(agentClientHandshake(guest.channel));
    ASSERT_TRUE(client);
    EXPECT_EQ(loop.run(agentClientRequest(client, "type")).description,
              "agent connection failed: the agent closed the connection");
    EXPECT_EQ(loop.run(agentClientRequest(client, "type")).description,
              "agent connection failed: connection closed");
}

TEST(MacVMAgentClientTest, ADeadlinePassingWhileTheAgentIsSilentIsATimeout) {
    AgentClientUnixGuest guest;
    // The first request gets no answer until the second one arrives; then both answers come,
    // the late one first.
    auto agent = guest.start(agentClientAfterPing([](const std::string& line, std::size_t) {
        if (line.find("\"slow\"") != std::string::npos) return AgentClientScriptedAgent::Answer{};
        return AgentClientScriptedAgent::Answer{
            "{\"ok\":true,\"for\":\"slow\"}\n{\"ok\":true,\"for\":\"next\"}\n"};
    }));
    AgentClientLoop loop;
    auto client = loop.run(agentClientHandshake(guest.channel));
    ASSERT_TRUE(client);
    const auto slow = loop.run(agentClientRequest(client, "slow", {}, 0.2));
    EXPECT_EQ(slow.kind, AgentErrorKind::timeout);
    EXPECT_EQ(slow.description, "the in-guest agent did not reply in time");
    EXPECT_EQ(agent->endedConnections(), 0);
    // The late answer is not taken for the next request's.
    const auto next = loop.run(agentClientRequest(client, "next"));
    ASSERT_TRUE(next.reply) << next.description;
    EXPECT_EQ(next.reply->canonicalString(), R"({"for":"next","ok":true})");
}

asio::awaitable<std::string> agentClientCloseWhileWaiting(std::shared_ptr<MacVMAgentClient> client) {
    auto requesting = asio::co_spawn(co_await asio::this_coro::executor, agentClientRequest(client, "silent"),
                                     asio::use_awaitable);
    asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    auto settling = settle.async_wait(asio::use_awaitable);
    co_await std::move(settling);
    auto closing = client->close();
    co_await std::move(closing);
    const auto outcome = co_await std::move(requesting);
    co_return outcome.description;
}

TEST(MacVMAgentClientTest, ClosingFailsTheRequestWaitingOnIt) {
    AgentClientUnixGuest guest;
    auto agent = guest.start(agentClientAfterPing(
        [](const std::string&, std::size_t) { return AgentClientScriptedAgent::Answer{}; }));
    AgentClientLoop loop;
    auto client = loop.run(agentClientHandshake(guest.channel));
    ASSERT_TRUE(client);
    EXPECT_EQ(loop.run(agentClientCloseWhileWaiting(client)), "agent connection failed: connection closed");
    EXPECT_TRUE(agentClientEventually([&] { return agent->endedConnections() == 1; }));
}

asio::awaitable<std::string> agentClientConnectError(std::shared_ptr<const MacVMGuestChannel> channel,
                                                     std::uint32_t port) {
    try {
        auto connecting = channel->connect(port, co_await asio::this_coro::executor);
        auto stream = co_await std::move(connecting);
        co_return "connected";
    } catch (const boost::system::system_error& error) {
        co_return std::string(std::strerror(error.code().value()));
    }
}

TEST(MacVMGuestChannelTest, UnixSocketsNeedAPrivateFolder) {
    AgentClientUnixGuest guest;
    auto agent = guest.start([](const std::string&, std::size_t) {
        return AgentClientScriptedAgent::Answer{agentClientPingReply};
    });
    AgentClientLoop loop;
    EXPECT_EQ(loop.run(agentClientConnectError(guest.channel, 2035)), "connected");
    EXPECT_EQ(loop.run(agentClientConnectError(guest.channel, 2036)), std::strerror(ENOENT));
    std::filesystem::permissions(guest.folder.path,
                                 std::filesystem::perms::group_read | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    EXPECT_EQ(loop.run(agentClientConnectError(guest.channel, 2035)), std::strerror(EACCES));
}

TEST(MacVMGuestChannelTest, LoopbackForwardsReachTheMappedPort) {
    std::uint16_t hostPort = 0;
    const int listener = agentClientTcpListener(hostPort);
    AgentClientScriptedAgent agent(listener, [](const std::string&, std::size_t) {
        return AgentClientScriptedAgent::Answer{agentClientPingReply};
    });
    auto channel = std::make_shared<morvane::MacVMLoopbackForwardChannel>(
        std::map<std::uint32_t, std::uint16_t>{{2035, hostPort}});
    AgentClientLoop loop;
    EXPECT_TRUE(loop.run(agentClientHandshake(channel, 2035)));
    EXPECT_EQ(agent.lines(), std::vector<std::string>{"{\"op\":\"ping\"}"});
    // The accessibility agent's port has no forward.
    EXPECT_EQ(loop.run(agentClientConnectError(channel, 2036)), std::strerror(ECONNREFUSED));
}

// Every local user can reach the forwarded port: each connection of the machine's own channel
// opens with the key its guest's agent asks for, before the first request.
TEST(MacVMGuestChannelTest, LoopbackForwardsOpenEachConnectionWithTheKey) {
    std::uint16_t hostPort = 0;
    const int listener = agentClientTcpListener(hostPort);
    AgentClientScriptedAgent agent(listener, [](const std::string& line, std::size_t) {
        // The agent answers nothing to the opening.
        if (line.find("\"hello\"") != std::string::npos) return AgentClientScriptedAgent::Answer{};
        return AgentClientScriptedAgent::Answer{agentClientPingReply};
    });
    auto channel = std::make_shared<morvane::MacVMLoopbackForwardChannel>(
        std::map<std::uint32_t, std::uint16_t>{{2035, hostPort}}, "0a1b");
    AgentClientLoop loop;
    EXPECT_TRUE(loop.run(agentClientHandshake(channel, 2035)));
    EXPECT_TRUE(loop.run(agentClientHandshake(channel, 2035)));
    const std::string hello = "{\"op\":\"hello\",\"key\":\"0a1b\"}";
    EXPECT_EQ(agent.lines(),
              (std::vector<std::string>{hello, "{\"op\":\"ping\"}", hello, "{\"op\":\"ping\"}"}));
}

} // namespace
