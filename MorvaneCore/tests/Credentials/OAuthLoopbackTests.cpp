#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Credentials/OAuthLoopback.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using Callback = OAuthLoopback::Callback;
using LoopbackError = OAuthLoopback::LoopbackError;

constexpr auto loopbackBound = std::chrono::seconds(20);
// Long enough never to end a test's wait on its own.
constexpr double longWait = 60;

// The listener's context, run by the test's own thread so that "the wait is suspended" is a
// settled state rather than a guess: `settle` runs everything that is ready, `step` waits a
// little for the next event.
struct Driver {
    asio::io_context io;

    void step() {
        io.run_one_for(std::chrono::milliseconds(5));
        if (io.stopped()) io.restart();
    }
    void settle() {
        while (io.poll() > 0) {
        }
        io.restart();
    }
    // Drives the context until `done` holds; false when the bound passes first.
    bool until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + loopbackBound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            step();
        }
        return true;
    }
    template <class T> bool ready(std::future<T>& future) {
        return until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    }
};

// A client socket that never blocks the thread which drives the listener: whenever it would
// wait, it drives the context instead.
class Client {
public:
    Client(Driver& driver, std::uint16_t port) : driver_(driver) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes the handshake from the backlog; no accept is needed for this.
        connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        connectErrno = connected ? 0 : errno;
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    Client(const Client&) = delete;
    ~Client() { ::close(fd_); }

    bool send(std::string_view bytes) {
        const auto deadline = std::chrono::steady_clock::now() + loopbackBound;
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            if (std::chrono::steady_clock::now() > deadline) return false;
            driver_.step();
        }
        return true;
    }
    // Everything the listener sends until it closes its side; nothing when the connection is
    // reset or the bound passes.
    std::optional<std::string> readToEnd() {
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + loopbackBound;
        for (;;) {
            char chunk[8192];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                received.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) return received;
            // A reset may have thrown away part of the page: a browser would show an error.
            if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            driver_.step();
        }
    }

    bool connected = false;
    int connectErrno = 0;

private:
    Driver& driver_;
    int fd_ = -1;
};

std::string getRequest(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n";
}

std::string titleOf(const std::string& response) {
    const auto at = response.find("<title>");
    const auto end = response.find("</title>");
    if (at == std::string::npos || end == std::string::npos) return "(no title)";
    return response.substr(at + 7, end - at - 7);
}

// Checks the head of a page and that its Content-Length counts the body's bytes.
void expectWellFramed(const std::string& response) {
    const auto headEnd = response.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << response;
    const std::string head = response.substr(0, headEnd + 4);
    const std::string body = response.substr(headEnd + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n")) << head;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos)
        << head << " for a body of " << body.size() << " bytes";
    EXPECT_TRUE(head.ends_with("\r\nConnection: close\r\n\r\n")) << head;
    EXPECT_TRUE(body.starts_with("<!doctype html>")) << body;
    EXPECT_TRUE(body.ends_with("</p></div></body></html>")) << body;
}

// The entries of /proc/self/net/<table> listening on `port`, as "address:port" in the table's hex.
std::vector<std::string> listeners(const std::string& table, std::uint16_t port) {
    std::ifstream in("/proc/self/net/" + table);
    std::vector<std::string> found;
    std::string line;
    std::getline(in, line); // the column names
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.ends_with(portHex)) found.push_back(local);
    }
    return found;
}

class OAuthLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        loopback = OAuthLoopback::start(driver.io.get_executor(), std::nullopt, "/callback", issuedState);
        ASSERT_TRUE(loopback);
    }
    void TearDown() override {
        if (loopback) loopback->stop();
        driver.settle();
    }

    std::future<Callback> startWaiting(double timeoutSeconds = longWait) {
        auto future = asio::co_spawn(driver.io, loopback->waitForCallback(timeoutSeconds), asio::use_future);
        driver.settle();
        return future;
    }
    // One request sent in the given pieces (the context runs between them); the whole answer.
    std::string exchange(const std::vector<std::string>& pieces) {
        Client client(driver, loopback->port());
        EXPECT_TRUE(client.connected);
        for (const auto& piece : pieces) {
            EXPECT_TRUE(client.send(piece));
            driver.settle();
        }
        return client.readToEnd().value_or("(reset, or no answer within the bound)");
    }
    bool refusesConnections() {
        Client client(driver, loopback->port());
        return !client.connected && client.connectErrno == ECONNREFUSED;
    }
    static std::optional<LoopbackError> failureOf(std::future<Callback>& future) {
        try {
            future.get();
        } catch (const OAuthLoopback::Failure& failure) {
            return failure.error();
        }
        return std::nullopt;
    }

    Driver driver;
    // The state the sign-in sent; a callback counts only with it.
    std::string issuedState = "s";
    std::shared_ptr<OAuthLoopback> loopback;
};

TEST_F(OAuthLoopbackTest, ListensOnIPv4LoopbackOnlyAndNamesLocalhost) {
    const auto port = loopback->port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(loopback->redirectURI(), "http://localhost:" + std::to_string(port) + "/callback");
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, "%04X", port);
    EXPECT_EQ(listeners("tcp", port), std::vector<std::string>{std::string("0100007F:") + portHex});
    EXPECT_TRUE(listeners("tcp6", port).empty());

    auto fixed = OAuthLoopback::start(driver.io.get_executor(), std::uint16_t(port + 1), "/auth/callback",
                                      issuedState);
    if (fixed) { // the next port may be someone else's
        EXPECT_EQ(fixed->port(), port + 1);
        EXPECT_EQ(fixed->redirectURI(), "http://localhost:" + std::to_string(port + 1) + "/auth/callback");
    }
}

TEST_F(OAuthLoopbackTest, GivesNothingWhenThePortIsTaken) {
    auto second = OAuthLoopback::start(driver.io.get_executor(), loopback->port(), "/callback", issuedState);
    EXPECT_FALSE(second);
}

// The browser's redirect as curl follows it: "localhost" may be tried on ::1 first, where
// nothing listens, and then on 127.0.0.1.
TEST_F(OAuthLoopbackTest, ARedirectBeforeTheWaitIsReturnedAtOnceAndThePortThenRefuses) {
    issuedState = "s t";
    TearDown();
    SetUp();
    const std::string url = loopback->redirectURI() + "?code=c%2B1%2Fx&state=s%20t";
    auto curl = std::async(std::launch::async, [url] {
        std::string out;
        FILE* pipe = ::popen(("curl -s -i --noproxy '*' --max-time 15 '" + url + "' 2>&1").c_str(), "r");
        char chunk[4096];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
            out.append(chunk, n);
        ::pclose(pipe);
        return out;
    });
    ASSERT_TRUE(driver.ready(curl));
    const std::string page = curl.get();
    EXPECT_EQ(titleOf(page), "Signed in") << page;
    expectWellFramed(page);
    EXPECT_FALSE(refusesConnections()); // held, not yet handed out

    auto wait = startWaiting();
    ASSERT_TRUE(driver.ready(wait));
    EXPECT_EQ(wait.get(), (Callback{"c+1/x", "s t"}));
    EXPECT_TRUE(refusesConnections());
}

// Each case is sent while a wait is suspended; only a head that carries both parameters ends it.
TEST_F(OAuthLoopbackTest, AnswersEveryHeadWithAPageAndEndsTheWaitOnlyForACallback) {
    const std::string padding(70 * 1024, 'x');
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::optional<Callback> delivered;
    };
    const std::vector<Case> cases = {
        {"a favicon request", {getRequest("/favicon.ico")}, std::nullopt},
        {"a redirect with an error instead of a code",
         {getRequest("/callback?error=access_denied&state=s1")},
         std::nullopt},
        {"a code with an empty state", {getRequest("/callback?code=abc&state=")}, std::nullopt},
        {"bytes that are not UTF-8",
         {"GET /callback?code=a&state=b HTTP/1.1\r\nX-Name: \xff\xfe\r\n\r\n"},
         std::nullopt},
        // The request line alone would parse; a head this large is not a browser's redirect.
        {"a head over 64 KiB",
         {"GET /callback?code=big&state=s HTTP/1.1\r\nX-Padding: " + padding + "\r\n\r\n"},
         std::nullopt},
        // One receive would see only "G"; the head is read until its blank line.
        {"a head in many small writes",
         {"G", "ET /call", "back?co", "de=split", "&sta", "te=s HT", "TP/1.1\r", "\nHost: localhost\r\n\r",
          "\n"},
         Callback{"split", "s"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        auto wait = startWaiting();
        const std::string page = exchange(c.pieces);
        expectWellFramed(page);
        EXPECT_EQ(titleOf(page), c.delivered ? "Signed in" : "Sign-in error");
        // The page is written after the outcome is decided, so a wait still pending now goes on.
        driver.settle();
        const bool ended = wait.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        EXPECT_EQ(ended, c.delivered.has_value());
        if (ended) {
            EXPECT_EQ(wait.get(), *c.delivered);
            EXPECT_TRUE(refusesConnections());
            continue;
        }
        EXPECT_FALSE(refusesConnections());
        const std::string later = exchange({getRequest("/callback?code=after&state=s")});
        EXPECT_EQ(titleOf(later), "Signed in");
        ASSERT_TRUE(driver.ready(wait));
        EXPECT_EQ(wait.get(), (Callback{"after", "s"}));
    }
}

// Whatever a local process sends is answered with the error page and ends nothing: targets the
// URL parser must never see, and callbacks whose state is not the one the sign-in issued. The
// browser's own redirect afterwards still signs in.
TEST_F(OAuthLoopbackTest, HostileTargetsAndForeignStatesEndNothing) {
    const std::vector<std::string> targets = {
        "/callback?#x",
        "/callback?&#",
        "/callback?code=a&state=s#x#y",
        "/callback?code=a&state=s#%",
        "/callback?code=a&state=s%",
        "/callback?code=%4&state=s",
        "/callback?code=a&state=%G0",
        "/callback?code=\xC3\xA9&state=s",
        "/callback?code=a&state=s\x7F",
        "/callback?code=a&state=s|",
        "*",
        "http://localhost/callback?code=a&state=s",
        "callback?code=a&state=s",
        "/callback??code=a&state=s",
        "/callback?code=a&state=other",
        "/callback?code=a&state=s%20",
        "/callback?code=a&state=S",
        "/callback?code=a",
        "/callback?code=a&state=",
    };
    auto wait = startWaiting();
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        const std::string page = exchange({getRequest(target)});
        expectWellFramed(page);
        EXPECT_EQ(titleOf(page), "Sign-in error");
        driver.settle();
        EXPECT_EQ(wait.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    EXPECT_EQ(titleOf(exchange({getRequest("/callback?code=genuine&state=s")})), "Signed in");
    ASSERT_TRUE(driver.ready(wait));
    EXPECT_EQ(wait.get(), (Callback{"genuine", "s"}));
}

// One with another state that comes before the wait is not held for it either.
TEST_F(OAuthLoopbackTest, AForeignStateBeforeTheWaitIsNotHeld) {
    EXPECT_EQ(titleOf(exchange({getRequest("/callback?code=forged&state=other")})), "Sign-in error");
    auto wait = startWaiting(0.05);
    ASSERT_TRUE(driver.ready(wait));
    EXPECT_EQ(failureOf(wait), LoopbackError::timedOut);
}

TEST_F(OAuthLoopbackTest, TwoRedirectsDuringTheWaitReturnTheFirstAndBothTabsAreSignedIn) {
    auto wait = startWaiting();
    // Connected first, so accepted before the first redirect closes the port.
    Client second(driver, loopback->port());
    ASSERT_TRUE(second.connected);
    ASSERT_TRUE(second.send("GET /callback?code=two&state=s HTTP/1.1\r\n"));
    driver.settle();

    EXPECT_EQ(titleOf(exchange({getRequest("/callback?code=one&state=s")})), "Signed in");
    ASSERT_TRUE(driver.ready(wait));
    EXPECT_EQ(wait.get(), (Callback{"one", "s"}));

    ASSERT_TRUE(second.send("Host: localhost\r\n\r\n"));
    const auto page = second.readToEnd();
    ASSERT_TRUE(page);
    EXPECT_EQ(titleOf(*page), "Signed in");
    EXPECT_TRUE(refusesConnections());
}

// A client that connects and says nothing (a browser's speculative connection) neither holds
// up the redirect nor keeps its connection beyond the listener's bound of about 10 s.
TEST_F(OAuthLoopbackTest, AnIdleConnectionDelaysNothingAndIsClosedInTime) {
    auto wait = startWaiting();
    Client idle(driver, loopback->port());
    ASSERT_TRUE(idle.connected);
    driver.settle();
    EXPECT_EQ(titleOf(exchange({getRequest("/callback?code=c&state=s")})), "Signed in");
    ASSERT_TRUE(driver.ready(wait));
    EXPECT_EQ(wait.get(), (Callback{"c", "s"}));

    // Closed without a page, well before the client's own bound of 20 s.
    EXPECT_EQ(idle.readToEnd(), "");
}

TEST_F(OAuthLoopbackTest, TwoRedirectsBeforeTheWaitReturnTheLater) {
    EXPECT_EQ(titleOf(exchange({getRequest("/callback?code=early&state=s")})), "Signed in");
    EXPECT_EQ(titleOf(exchange({getRequest("/callback?code=later&state=s")})), "Signed in");
    auto wait = startWaiting();
    ASSERT_TRUE(driver.ready(wait));
    EXPECT_EQ(wait.get(), (Callback{"later", "s"}));
}

// A child inherits every descriptor not marked close-on-exec, and a listener it holds keeps
// taking connections into its backlog after the attempt has closed ours.
TEST_F(OAuthLoopbackTest, AChildStartedDuringTheAttemptDoesNotKeepThePortOpen) {
    // The child says so once it runs: a descriptor marked close-on-exec is closed only late in
    // the exec, after the spawning thread has already gone on.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    pid_t child = 0;
    const char* argv[] = {"sh", "-c", "echo ready; exec sleep 30", nullptr};
    const int spawned =
        ::posix_spawnp(&child, "sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    ASSERT_EQ(spawned, 0);
    pollfd readable{ready[0], POLLIN, 0};
    char said[8] = {};
    const bool started = ::poll(&readable, 1, 20'000) == 1 && ::read(ready[0], said, sizeof said) > 0;
    ::close(ready[0]);

    if (started) {
        auto wait = startWaiting();
        EXPECT_EQ(titleOf(exchange({getRequest("/callback?code=c&state=s")})), "Signed in");
        EXPECT_TRUE(driver.ready(wait));
        EXPECT_TRUE(refusesConnections());
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(started);
}

TEST_F(OAuthLoopbackTest, TimesOutWithoutARedirectAndClosesThePort) {
    auto wait = startWaiting(0.05);
    ASSERT_TRUE(driver.ready(wait));
    EXPECT_EQ(failureOf(wait), LoopbackError::timedOut);
    EXPECT_TRUE(refusesConnections());

    // The attempt is over: a second wait is cancelled at once.
    auto again = startWaiting();
    ASSERT_TRUE(driver.ready(again));
    EXPECT_EQ(failureOf(again), LoopbackError::cancelled);
}

// A time-out whose nanoseconds overflow must not turn into a deadline in the past.
TEST_F(OAuthLoopbackTest, AnEnormousTimeOutStillWaits) {
    for (const double timeout : {1e10, 1e300, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(timeout);
        TearDown();
        SetUp();
        auto wait = startWaiting(timeout);
        EXPECT_EQ(wait.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        EXPECT_EQ(titleOf(exchange({getRequest("/callback?code=c&state=s")})), "Signed in");
        ASSERT_TRUE(driver.ready(wait));
        EXPECT_EQ(wait.get(), (Callback{"c", "s"}));
    }
}

TEST_F(OAuthLoopbackTest, StopCancelsAWaitBeforeOrDuringItAndClosesThePort) {
    auto during = startWaiting();
    loopback->stop();
    ASSERT_TRUE(driver.ready(during));
    EXPECT_EQ(failureOf(during), LoopbackError::cancelled);
    driver.settle();
    EXPECT_TRUE(refusesConnections());
    loopback->stop(); // again: nothing happens

    TearDown();
    SetUp();
    EXPECT_EQ(titleOf(exchange({getRequest("/callback?code=held&state=s")})), "Signed in");
    loopback->stop();
    auto after = startWaiting();
    ASSERT_TRUE(driver.ready(after));
    EXPECT_EQ(failureOf(after), LoopbackError::cancelled);
}

TEST_F(OAuthLoopbackTest, ACancelledWaitEndsTheAttempt) {
    asio::cancellation_signal cancel;
    auto wait = asio::co_spawn(driver.io, loopback->waitForCallback(longWait),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    driver.settle();
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(driver.ready(wait));
    EXPECT_EQ(failureOf(wait), LoopbackError::cancelled);
    driver.settle();
    EXPECT_TRUE(refusesConnections());
}

TEST(OAuthLoopbackParse, TakesCodeAndStateFromTheRequestTarget) {
    struct Case {
        std::string text;
        std::optional<Callback> expected;
    };
    const std::optional<Callback> none;
    const Callback ab{"a", "b"};
    const std::vector<Case> cases = {
        {"GET /callback?code=a&state=b HTTP/1.1\r\nHost: localhost\r\n\r\n", ab},
        // Percent-escapes are decoded; a plus is a plus, not a space.
        {"GET /callback?code=a%2Fb%3D%25+c&state=x%20y HTTP/1.1\r\n", Callback{"a/b=%+c", "x y"}},
        {"GET /callback?state=b&other=1&code=a HTTP/1.1\r\n", ab},
        {"GET /callback?code=a&code=z&state=b&state=z HTTP/1.1\r\n", ab}, // the first of each
        {"GET /callback?%63ode=a&state=b HTTP/1.1\r\n", ab},              // the name decoded too
        {"POST /elsewhere?code=a&state=b HTTP/1.0\r\n", ab},              // method and path unchecked
        {"GET    /callback?code=a&state=b    HTTP/1.1\r\n", ab},          // runs of spaces
        {"GET /callback?code=a&state=b", ab},                             // no version, no break
        {"GET /callback?code=a&state=b#frag HTTP/1.1\r\n", ab},
        {"GET /callback?code=a&state=b# HTTP/1.1\r\n", ab},
        {"GET /callback?&code=a&&state=b& HTTP/1.1\r\n", ab},
        {"GET /callback?code=a=b&state=c HTTP/1.1\r\n", Callback{"a=b", "c"}},
        {"GET /callback?#x HTTP/1.1\r\n", none},
        {"GET /callback?code=a&state=b#x#y HTTP/1.1\r\n", none},
        {"GET http://localhost/callback?code=a&state=b HTTP/1.1\r\n", none},
        {"\r\n\n\r\nGET /callback?code=a&state=b HTTP/1.1\r\n", ab}, // empty lines dropped
        {"GET /callback?code=a&state= HTTP/1.1\r\n", none},
        {"GET /callback?code=&state=b HTTP/1.1\r\n", none},
        {"GET /callback?code&state=b HTTP/1.1\r\n", none},
        {"GET /callback?state=b HTTP/1.1\r\n", none},
        {"GET /callback?error=access_denied&state=b HTTP/1.1\r\n", none},
        {"GET /callback HTTP/1.1\r\n", none},
        {"GET /callback? HTTP/1.1\r\n", none},
        {"GET /callback?code=%zz&state=b HTTP/1.1\r\n", none},  // not a URL
        {"GET\r\n/callback?code=a&state=b HTTP/1.1\r\n", none}, // the target is on the first line only
        {"GET", none},
        {"", none},
        {"\r\n\r\n", none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OAuthLoopback::parseCallback(c.text), c.expected) << c.text;

    // Every kind of line break ends the request line; without that the rest would join the state.
    for (const std::string separator :
         {"\n", "\r", "\r\n", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        const std::string text = separator + "GET /callback?code=a&state=b" + separator + "rest" + separator;
        EXPECT_EQ(OAuthLoopback::parseCallback(text), ab) << ::testing::PrintToString(separator);
    }
}

TEST(OAuthLoopbackPage, NamesTheOutcomeAndCountsItsBytes) {
    for (const bool success : {true, false}) {
        const std::string response = OAuthLoopback::httpResponse(success);
        SCOPED_TRACE(response);
        expectWellFramed(response);
        const std::string title = success ? "Signed in" : "Sign-in error";
        EXPECT_EQ(titleOf(response), title);
        EXPECT_NE(response.find("<h2>" + title + "</h2>"), std::string::npos);
        EXPECT_NE(
            response.find(success ? "<p>Morvane captured your sign-in. You can close this tab and return to "
                                    "Morvane.</p>"
                                  : "<p>Morvane could not read the sign-in response. Return to Morvane and "
                                    "try again.</p>"),
            std::string::npos);
        EXPECT_NE(response.find("<meta charset=\"utf-8\">"), std::string::npos);
    }
}

} // namespace
} // namespace morvane
