#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "ApprovalTestSupport.h"
#include "MorvaneCore/Approval/UnixSocketError.h"
#include "MorvaneCore/Platform/AppPaths.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace fs = std::filesystem;

using MCPListenerTest = ServerFixture;

mode_t listenerModeOf(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

std::string unixFailure(asio::thread_pool& pool, MCPListener& listener, const std::string& path) {
    try {
        await(pool, listener.startUnixSocket(path));
    } catch (const UnixSocketError& e) {
        return e.description();
    }
    return "no failure";
}

TEST_F(MCPListenerTest, ServesCurlOverLoopbackTCP) {
    const auto port = startTCP();
    EXPECT_NE(port, 0);
    EXPECT_EQ(await(pool, listener->port()), port);
    const std::string out =
        curl("-X POST -H 'Content-Type: application/json' --data '{\"id\":1}' http://127.0.0.1:" +
             std::to_string(port) + "/mcp");
    EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Connection: keep-alive\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\n\r\nPOST /mcp {\"id\":1}"), std::string::npos) << out;
}

TEST_F(MCPListenerTest, ServesCurlOverAUnixSocketMadePrivate) {
    TempFolder temp;
    const fs::path folder = temp.path / "sockets" / "sandbox";
    const std::string path = (folder / "control.sock").string();
    EXPECT_EQ(await(pool, listener->startUnixSocket(path)), path);
    EXPECT_EQ(listenerModeOf(folder), 0700u);
    EXPECT_EQ(listenerModeOf(path), 0600u);
    EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::socket);
    EXPECT_EQ(await(pool, listener->boundUnixSocketPath()), path);

    const std::string out = curl("--unix-socket " + path + " -X POST --data hello http://localhost/mcp");
    EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\n\r\nPOST /mcp hello"), std::string::npos) << out;

    await(pool, listener->stop());
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_FALSE(await(pool, listener->boundUnixSocketPath()));
}

TEST_F(MCPListenerTest, ReusesAListenerForTheSameHost) {
    std::vector<std::future<std::uint16_t>> starts;
    for (int i = 0; i < 4; ++i)
        starts.push_back(asio::co_spawn(pool, listener->startTCP("127.0.0.1"), asio::use_future));
    std::set<std::uint16_t> ports;
    for (auto& start : starts)
        ports.insert(start.get());
    ASSERT_EQ(ports.size(), 1u);
    const auto port = *ports.begin();
    EXPECT_EQ(startTCP(), port);
}

TEST_F(MCPListenerTest, KeepsAUnixSocketItStillServesAndRebindsOneReplaced) {
    TempFolder temp;
    const std::string path = (temp.path / "s.sock").string();
    await(pool, listener->startUnixSocket(path));
    struct stat before {};
    ::lstat(path.c_str(), &before);
    EXPECT_EQ(await(pool, listener->startUnixSocket(path)), path);
    struct stat again {};
    ::lstat(path.c_str(), &again);
    EXPECT_EQ(again.st_ino, before.st_ino);
    EXPECT_TRUE(await(pool, listener->isUnixSocketListening(path)));
    EXPECT_FALSE(await(pool, listener->isUnixSocketListening(path + ".other")));

    // Another process puts its own socket there.
    fs::remove(path);
    ASSERT_TRUE(leaveStaleSocket(path));
    EXPECT_FALSE(await(pool, listener->isUnixSocketListening(path)));
    await(pool, listener->startUnixSocket(path));
    EXPECT_TRUE(await(pool, listener->isUnixSocketListening(path)));
    auto client = RawClient::unix(path);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.send(post("/mcp", "rebound")));
    EXPECT_EQ(bodyOf(client.readResponse().value()), "POST /mcp rebound");

    // A file that replaced ours after the bind is not ours to remove on stop.
    fs::remove(path);
    std::ofstream(path) << "someone else's";
    await(pool, listener->stop());
    EXPECT_TRUE(fs::is_regular_file(path));
}

TEST_F(MCPListenerTest, ReplacesOnlyAStaleSocketOfThisUser) {
    TempFolder temp;
    const fs::path stale = temp.path / "stale.sock";
    ASSERT_TRUE(leaveStaleSocket(stale));
    EXPECT_EQ(await(pool, listener->startUnixSocket(stale.string())), stale.string());
    auto client = RawClient::unix(stale.string());
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.send(post("/mcp", "x")));
    EXPECT_TRUE(client.readResponse());

    const fs::path file = temp.path / "notes.txt";
    std::ofstream(file) << "keep me";
    EXPECT_EQ(unixFailure(pool, *listener, file.string()),
              "refusing to replace " + file.string() + ": it is not a socket of this user");
    EXPECT_TRUE(fs::is_regular_file(file));

    const fs::path link = temp.path / "link.sock";
    fs::create_symlink(stale, link);
    EXPECT_EQ(unixFailure(pool, *listener, link.string()),
              "refusing to replace " + link.string() + ": it is not a socket of this user");
    EXPECT_TRUE(fs::is_symlink(link));

    const fs::path shared = temp.path / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(unixFailure(pool, *listener, (shared / "s.sock").string()),
              "socket folder refused: " + shared.string() + " is not a private folder of this user");
    EXPECT_FALSE(fs::exists(shared / "s.sock"));
}

TEST_F(MCPListenerTest, LimitsTheSocketPathLength) {
    TempFolder temp;
    const std::string folder = temp.path.string() + "/";
    const std::string longest = folder + std::string(103 - folder.size(), 'p');
    const std::string tooLong = longest + "q";
    ASSERT_EQ(longest.size(), 103u);
    EXPECT_EQ(await(pool, listener->startUnixSocket(longest)), longest);
    EXPECT_EQ(unixFailure(pool, *listener, tooLong), "socket path too long (104 ≥ 104): " + tooLong);
}

TEST_F(MCPListenerTest, StopEndsOpenConnectionsAndListeners) {
    TempFolder temp;
    const std::string path = (temp.path / "s.sock").string();
    const auto port = startTCP();
    await(pool, listener->startUnixSocket(path));

    Gate never(pool);
    std::atomic<bool> cancelled{false};
    handler = [&](HTTPRequest) -> asio::awaitable<HTTPResponse> {
        try {
            co_await never.wait();
        } catch (const boost::system::system_error&) {
            cancelled = true;
        }
        co_return HTTPResponse{};
    };
    auto idle = RawClient::tcp(port);
    auto waitingTCP = RawClient::tcp(port);
    auto waitingUnix = RawClient::unix(path);
    ASSERT_TRUE(idle.connected && waitingTCP.connected && waitingUnix.connected);
    ASSERT_TRUE(waitingTCP.send(post("/mcp", "t")));
    ASSERT_TRUE(waitingUnix.send(post("/mcp", "u")));
    ASSERT_TRUE(pollUntil([&] { return never.waiting == 2; }));

    await(pool, listener->stop());
    EXPECT_TRUE(idle.peerClosed());
    // The cancelled handlers' replies are written as the connections end.
    EXPECT_TRUE(waitingTCP.readResponse());
    EXPECT_TRUE(waitingTCP.peerClosed());
    EXPECT_TRUE(waitingUnix.readResponse());
    EXPECT_TRUE(waitingUnix.peerClosed());
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(RawClient::tcp(port).connected);
    EXPECT_FALSE(RawClient::unix(path).connected);
    EXPECT_EQ(await(pool, listener->port()), port);

    // A stopped listener starts again.
    handler = nullptr;
    auto again = RawClient::tcp(startTCP());
    ASSERT_TRUE(again.send(post("/mcp", "again")));
    EXPECT_EQ(bodyOf(again.readResponse().value()), "POST /mcp again");
}

// The engine's socket folder: private to this user, never a shared one.
class MCPListenerRuntimeDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME"})
            if (const char* value = std::getenv(name)) saved[name] = value;
    }
    void TearDown() override {
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME"}) {
            if (saved.count(name))
                ::setenv(name, saved[name].c_str(), 1);
            else
                ::unsetenv(name);
        }
    }
    std::map<std::string, std::string> saved;
    TempFolder temp;
};

TEST_F(MCPListenerRuntimeDirectory, IsAPrivateFolderOfThisUser) {
    ::setenv("XDG_RUNTIME_DIR", temp.path.c_str(), 1);
    EXPECT_EQ(runtimeDirectory(), temp.path / "morvane");
    EXPECT_EQ(listenerModeOf(temp.path / "morvane"), 0700u);

    fs::permissions(temp.path / "morvane", fs::perms::owner_all | fs::perms::others_exec);
    EXPECT_THROW(runtimeDirectory(), std::runtime_error);

    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_DATA_HOME", temp.path.c_str(), 1);
    EXPECT_EQ(runtimeDirectory(), temp.path / "Morvane" / "run");
    EXPECT_EQ(listenerModeOf(temp.path / "Morvane" / "run"), 0700u);
    EXPECT_EQ(listenerModeOf(temp.path / "Morvane"), 0700u);
}

} // namespace
} // namespace morvane
