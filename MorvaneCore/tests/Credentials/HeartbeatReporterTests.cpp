// The install heartbeat over the real HTTP client against a loopback stand-in of the telemetry
// service that answers with a chosen status, or not at all.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/HeartbeatReporter.h"
#include "MorvaneCore/Credentials/HeartbeatSchedule.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneProtocol/Identifier.h"
#include "MorvaneProtocol/JSONValue.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using std::chrono::system_clock;

// One request as the stand-in received it.
struct ReceivedHeartbeat {
    // Everything before the blank line. The cut falls before "\r\n\r\n", so the last header stands
    // here without its own line end, and a search for "...\r\n" finds a header only if another
    // follows it.
    std::string head;
    std::string body;
};

// The telemetry service on loopback: answers each request with `status`, or, with `silent`,
// reads it and never answers until the stand-in goes.
class TelemetryStandIn {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
    // thread starts last, once the listener and port_ are set.
    TelemetryStandIn() {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 8) != 0)
            throw std::runtime_error("no loopback listener");
        socklen_t length = sizeof address;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // serve() sees the flag after at most one 20 ms wait in readable(). The join has to finish
    // before the members the thread uses are destroyed.
    ~TelemetryStandIn() {
        stopping_ = true;
        thread_.join();
    }

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/heartbeat"; }
    // Both switches are atomic because the test thread sets them while the serving thread reads
    // them.
    std::atomic<int> status{200};
    std::atomic<bool> silent{false};

    // Hands out a copy taken under the lock, so a test can look through it while serve() goes on
    // appending.
    std::vector<ReceivedHeartbeat> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    // The short wait is what lets both loops in serve() look at stopping_ regularly. A closed or
    // failed connection also counts as readable; the read that follows then returns 0 or less and
    // ends the request.
    bool readable(int fd) const {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, 20) > 0;
    }

    // Takes one connection at a time and one request from each: read the head, read as much body
    // as it announces, record it, then answer or hold the connection open.
    void serve() {
        // Keeps the unanswered connections open. If they were closed at once, the client would see
        // the connection end instead of waiting until its timeout.
        std::vector<UniqueFd> held;
        while (!stopping_) {
            if (!readable(listener_.get())) continue;
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) continue;
            std::string data;
            std::size_t headEnd = std::string::npos;
            std::size_t wanted = 0;
            while (!stopping_) {
                // A request may arrive in several pieces. With the head ending at 150 and a
                // Content-Length of 20, reading goes on until 150 + 4 + 20 = 174 bytes are there.
                if (headEnd != std::string::npos && data.size() >= headEnd + 4 + wanted) break;
                if (!readable(connection.get())) continue;
                char chunk[4096];
                const ssize_t n = ::read(connection.get(), chunk, sizeof chunk);
                if (n <= 0) break;
                data.append(chunk, static_cast<std::size_t>(n));
                if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
                    const auto at = data.find("Content-Length: ");
                    // 16 is the length of "Content-Length: ", and stoul stops at the line end
                    // after the digits. A match beyond the head is ignored, since it would be body
                    // text.
                    if (at != std::string::npos && at < headEnd) wanted = std::stoul(data.substr(at + 16));
                }
            }
            // A connection that ended before its head was complete is not counted as a request.
            if (headEnd == std::string::npos) continue;
            {
                // Recorded before the reply is written, so a test whose report has had its answer
                // is sure to find the request in received().
                std::lock_guard lock(mutex_);
                received_.push_back({data.substr(0, headEnd), data.substr(headEnd + 4)});
            }
            if (silent) {
                held.push_back(std::move(connection));
                continue;
            }
            const std::string reply = "HTTP/1.1 " + std::to_string(status.load()) +
                                      " Answer\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            [[maybe_unused]] const ssize_t written = ::write(connection.get(), reply.data(), reply.size());
        }
    }

    UniqueFd listener_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<ReceivedHeartbeat> received_;
    std::thread thread_;
};

// 2026-03-14 12:00 UTC.
const system_clock::time_point heartbeatNoon{std::chrono::seconds(1773489600)};

class HeartbeatReporterTest : public ::testing::Test {
protected:
    morvane::testing::TempDir dir{"morvane-heartbeat"};
    std::shared_ptr<FileKeychain> keychain = std::make_shared<FileKeychain>(dir.path / "Secrets");
    InMemorySettingsStore settings;
    TelemetryStandIn telemetry;
    asio::io_context io;
    std::shared_ptr<HTTPSClient> client = HTTPSClient::create(io.get_executor(), {.allowLoopbackHTTP = true});
    system_clock::time_point now = heartbeatNoon;

    void SetUp() override { settings.set(HeartbeatSchedule::endpointKey, telemetry.endpoint()); }

    // The clock lambda reads the fixture's now at the time of the call, so a test moves time by
    // assigning now before its next report(). The 400 ms timeout keeps the unanswered case short.
    HeartbeatReporter::Environment environment(std::string channel = "canary") {
        return {.channel = std::move(channel),
                .appVersion = "1.2.3",
                .build = "45",
                .platform = "linux",
                .osVersion = "6.1",
                .arch = "x86_64",
                .locale = "de",
                .timeout = std::chrono::milliseconds(400),
                .now = [this] { return now; }};
    }

    // The coroutine advances only while this thread runs io, so the loop pumps it until the future
    // is ready. The 20 second limit turns a hang into a failure, and get() rethrows whatever the
    // coroutine threw.
    void report(HeartbeatReporter::Environment with) {
        auto future =
            asio::co_spawn(io, HeartbeatReporter::reportIfDue(client, settings, keychain, std::move(with)),
                           asio::use_future);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            // An io_context that has run out of work stays stopped and would return at once.
            // Without the restart, a second report() in the same test would never run.
            if (io.stopped()) io.restart();
            io.run_one_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        future.get();
    }
    void report() { report(environment()); }

    std::optional<std::string> markedDay() const {
        return settings.stringValue(HeartbeatSchedule::lastDayKey);
    }
};

TEST_F(HeartbeatReporterTest, ADueHeartbeatIsPostedAsTheEightFieldsAndMarksTheDay) {
    report();
    const auto received = telemetry.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].head.starts_with("POST /v1/heartbeat HTTP/1.1\r\n")) << received[0].head;
    EXPECT_NE(received[0].head.find("Content-Type: application/json\r\n"), std::string::npos)
        << received[0].head;

    const JSONValue body = JSONValue::parse(received[0].body);
    ASSERT_NE(body.objectValue(), nullptr);
    EXPECT_EQ(body.objectValue()->size(), 8u);
    const std::string installID = *body["installId"]->stringValue();
    EXPECT_EQ(parseUUIDString(installID), installID) << "upper-case UUID text";
    // Comparing the whole text also pins the order of the fields and the absence of spaces, which
    // the parsed value cannot show.
    EXPECT_EQ(received[0].body,
              "{\"installId\":\"" + installID +
                  "\",\"platform\":\"linux\",\"osVersion\":\"6.1\",\"channel\":\"canary\","
                  "\"appVersion\":\"1.2.3\",\"build\":\"45\",\"arch\":\"x86_64\",\"locale\":\"de\"}");
    EXPECT_EQ(markedDay(), "2026-03-14");

    // Nothing more that day; the next UTC day sends again with the same identifier.
    now = heartbeatNoon + std::chrono::hours(11) + std::chrono::minutes(59);
    report();
    EXPECT_EQ(telemetry.received().size(), 1u);
    // 12 hours and 1 minute past noon is 00:01 UTC on the 15th, while the report before it, at
    // 23:59, still fell on the marked 14th.
    now = heartbeatNoon + std::chrono::hours(12) + std::chrono::minutes(1);
    report();
    ASSERT_EQ(telemetry.received().size(), 2u);
    EXPECT_EQ(*JSONValue::parse(telemetry.received()[1].body)["installId"]->stringValue(), installID);
    EXPECT_EQ(markedDay(), "2026-03-15");
}

TEST_F(HeartbeatReporterTest, OnlyA2xxAnswerMarksTheDay) {
    struct Case {
        int status;
        bool marks;
    } cases[] = {{204, true}, {299, true}, {304, false}, {404, false}, {500, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // The clock stands still here, so a mark left by one case would keep the next from being
        // sent.
        settings.remove(HeartbeatSchedule::lastDayKey);
        telemetry.status = c.status;
        report();
        EXPECT_EQ(markedDay().has_value(), c.marks);
    }
    // Five reports made five requests: the unmarked cases did reach the service, and none was
    // tried again within its report.
    EXPECT_EQ(telemetry.received().size(), std::size(cases));
}

TEST_F(HeartbeatReporterTest, AnAnswerThatNeverComesEndsTheAttemptUnmarked) {
    telemetry.silent = true;
    const auto started = std::chrono::steady_clock::now();
    report();
    // Far above the 400 ms timeout to allow for a slow machine, yet below the 20 seconds at which
    // report() gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The request did arrive, so it was the wait for the answer that ended the attempt.
    EXPECT_EQ(telemetry.received().size(), 1u);
    EXPECT_EQ(markedDay(), std::nullopt);

    // Nobody listening at all is no different.
    settings.set(HeartbeatSchedule::endpointKey, std::string("http://127.0.0.1:9/v1/heartbeat"));
    // Due without clearing anything first, because the failed attempt left the day unmarked.
    report();
    EXPECT_EQ(markedDay(), std::nullopt);
}

TEST_F(HeartbeatReporterTest, TheSwitchAndADevBuildKeepItFromBeingSent) {
    // Only a stored false turns sending off; an absent value or a text such as "no" leaves it on.
    // The dev channel stays silent even with the switch on.
    struct Case {
        const char* name;
        std::optional<SettingsStore::Value> stored;
        const char* channel;
        bool sends;
    } cases[] = {
        {"switch absent", std::nullopt, "canary", true},
        {"switch on", SettingsStore::Value(true), "release", true},
        {"switch holding text", SettingsStore::Value(std::string("no")), "canary", true},
        {"switch off", SettingsStore::Value(false), "canary", false},
        {"dev build", std::nullopt, "dev", false},
        {"dev build, switch on", SettingsStore::Value(true), "dev", false},
        {"local build", std::nullopt, "local", false},
        {"beta build", std::nullopt, "beta", true},
    };
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.remove(HeartbeatSchedule::lastDayKey);
        // Clears the switch as well, or the value of one case would carry over into a later one
        // that expects it absent.
        settings.remove(HeartbeatSettings::enabledKey);
        if (c.stored) settings.set(HeartbeatSettings::enabledKey, *c.stored);
        report(environment(c.channel));
        if (c.sends) ++sent;
        EXPECT_EQ(telemetry.received().size(), sent);
        EXPECT_EQ(markedDay().has_value(), c.sends);
    }
}

TEST_F(HeartbeatReporterTest, TheEnvironmentNamesTheEndpointBeforeTheSetting) {
    settings.set(HeartbeatSchedule::endpointKey, std::string("http://127.0.0.1:9/v1/heartbeat"));
    ::setenv("MORVANE_HEARTBEAT_ENDPOINT", telemetry.endpoint().c_str(), 1);
    report();
    ::unsetenv("MORVANE_HEARTBEAT_ENDPOINT");
    EXPECT_EQ(telemetry.received().size(), 1u);

    // An absent endpoint and one of nothing but spaces both give the default. The variable has to
    // be unset by now, as it would win over either.
    InMemorySettingsStore empty;
    EXPECT_EQ(HeartbeatSchedule::endpoint(empty), HeartbeatSchedule::defaultEndpoint);
    empty.set(HeartbeatSchedule::endpointKey, std::string("  "));
    EXPECT_EQ(HeartbeatSchedule::endpoint(empty), HeartbeatSchedule::defaultEndpoint);
}

TEST(HeartbeatFieldsTest, LanguageCodesAndDayKeys) {
    // The language is what stands before "_", "." or "@", as in "sr@latin" giving "sr". "C",
    // "POSIX", an empty locale and an upper-case code all give "und".
    struct Case {
        const char* locale;
        const char* language;
    } cases[] = {{"de_CH.UTF-8", "de"}, {"en_US", "en"},    {"fil_PH.UTF-8", "fil"},
                 {"sr@latin", "sr"},    {"C.UTF-8", "und"}, {"POSIX", "und"},
                 {"", "und"},           {"EN_us", "und"}};
    for (const Case& c : cases)
        EXPECT_EQ(HeartbeatReporter::languageCode(c.locale), c.language) << c.locale;

    EXPECT_EQ(HeartbeatSchedule::dayKey(system_clock::time_point{std::chrono::seconds(0)}), "1970-01-01");
    // 23:59:59 and 00:00:00 UTC fall on two days, whatever the local time zone says.
    EXPECT_EQ(HeartbeatSchedule::dayKey(heartbeatNoon + std::chrono::hours(12) - std::chrono::seconds(1)),
              "2026-03-14");
    EXPECT_EQ(HeartbeatSchedule::dayKey(heartbeatNoon + std::chrono::hours(12)), "2026-03-15");

    // Read from the real build and machine, so the system version and architecture, which differ
    // between machines, are checked only loosely. The expected appVersion has to change along with
    // the program's version.
    const HeartbeatReporter::Environment here = HeartbeatReporter::Environment::current();
    EXPECT_EQ(here.platform, "linux");
    EXPECT_EQ(here.appVersion, "0.1.0");
    EXPECT_NE(here.osVersion.find('.'), std::string::npos) << here.osVersion;
    EXPECT_FALSE(here.arch.empty());
}

} // namespace
} // namespace morvane
