// The agent shell's spool: the drain over real files, and the "shell-events" operation both
// called directly and through the agent program.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "../src/OpsShellDrain.h"
#include "AgentTestPeer.h"
#include "Support/TempDir.h"
#include "VMAgentCore/AgentWire.h"
#include "VMAgentCore/ShellSpool.h"

namespace {

namespace fs = std::filesystem;
using morvane::testing::TempDir;
using morvane::vmagent::serveShellEvents;
using morvane::vmagent::shellEventsTruthy;
using morvane::vmagent::ShellSpool::drain;
using morvane::vmagent::testing::AgentPeer;
using morvane::vmagent::testing::AgentProcess;

void shellSpoolWrite(const fs::path& dir, const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
}

TEST(ShellSpoolDrain, DeliversWholeFilesInNameOrderWithinTheBudget) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::int64_t budget;
        std::string data;
        std::vector<std::string> delivered;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {"empty folder", {}, 4'194'304, "", {}, false},
        {"name order, other names ignored",
         {{"b.jsonl", "{\"b\":1}\n"}, {"a.jsonl", "{\"a\":1}\n"}, {"notes.txt", "x\n"}, {"c.JSONL", "y\n"}},
         4'194'304,
         "{\"a\":1}\n{\"b\":1}\n",
         {"a.jsonl", "b.jsonl"},
         false},
        {"a file too big is skipped, a smaller later one still fits",
         {{"a.jsonl", "1234567\n"}, {"b.jsonl", "1234\n"}, {"c.jsonl", "1\n"}},
         10,
         "1234567\n1\n",
         {"a.jsonl", "c.jsonl"},
         true},
        {"a full budget stops the drain",
         {{"a.jsonl", "123456789\n"}, {"b.jsonl", "\n"}},
         10,
         "123456789\n",
         {"a.jsonl"},
         true},
        {"no budget", {{"a.jsonl", "1\n"}}, 0, "", {}, true},
        {"no budget and nothing to deliver", {{"a.txt", "1\n"}}, -5, "", {}, false},
        // Files are joined byte for byte: a last line without its newline runs on.
        {"no separators",
         {{"1.jsonl", "{\"a\":"}, {"2.jsonl", "1}\n"}},
         100,
         "{\"a\":1}\n",
         {"1.jsonl", "2.jsonl"},
         false},
    };
    for (const Case& c : cases) {
        TempDir dir("morvane-spool");
        for (const auto& [name, bytes] : c.files)
            shellSpoolWrite(dir.path, name, bytes);
        const auto result = drain(dir.path.string(), c.budget);
        EXPECT_EQ(result.data, c.data) << c.what;
        EXPECT_EQ(result.truncated, c.truncated) << c.what;
        std::vector<std::string> expected;
        for (const auto& name : c.delivered)
            expected.push_back((dir.path / name).string());
        EXPECT_EQ(result.drainedPaths, expected) << c.what;
        EXPECT_EQ(result.files, static_cast<std::int64_t>(expected.size())) << c.what;
        // The drain itself never deletes.
        for (const auto& [name, bytes] : c.files)
            EXPECT_TRUE(fs::exists(dir.path / name)) << c.what;
    }
}

TEST(ShellSpoolDrain, SkipsWhatIsNoReadableRegularFile) {
    TempDir dir("morvane-spool");
    TempDir outside("morvane-spool-outside");
    shellSpoolWrite(outside.path, "secret", "outside\n");
    fs::create_symlink(outside.path / "secret", dir.path / "a.jsonl");
    fs::create_directory(dir.path / "b.jsonl");
    shellSpoolWrite(dir.path, "c.jsonl", "{}\n");
    const auto result = drain(dir.path.string(), 100);
    EXPECT_EQ(result.data, "{}\n");
    EXPECT_EQ(result.files, 1);

    const auto missing = drain((dir.path / "none").string(), 100);
    EXPECT_EQ(missing, morvane::vmagent::ShellSpool::DrainResult{});
    const auto notAFolder = drain((dir.path / "c.jsonl").string(), 100);
    EXPECT_EQ(notAFolder, morvane::vmagent::ShellSpool::DrainResult{});
}

TEST(ShellSpoolServe, TruncatesOnlyWhenAskedAndTheReplyWentOut) {
    struct Case {
        std::string truncate; // the JSON of "truncate", or empty for none
        bool writeSucceeds;
        bool deletes;
        // Out of the spool while the reply is written: a drain the host starts the moment the
        // reply reaches it must not find the delivered file again.
        bool goneWhileWriting;
    };
    const std::vector<Case> cases = {
        {"", true, false, false},      {"true", true, true, true},       {"1", true, true, true},
        {"1.0", true, true, true},     {"\"true\"", true, false, false}, {"0", true, false, false},
        {"false", true, false, false}, {"0.0", true, false, false},      {"null", true, false, false},
        {"true", false, false, true},
    };
    for (const Case& c : cases) {
        TempDir dir("morvane-spool");
        shellSpoolWrite(dir.path, "a.jsonl", "{\"type\":\"shell-batch\"}\n");
        shellSpoolWrite(dir.path, "skip.txt", "x\n");
        std::string request = "{\"op\":\"shell-events\",\"dir\":" +
                              boost::json::serialize(boost::json::value(dir.path.string()));
        if (!c.truncate.empty()) request += ",\"truncate\":" + c.truncate;
        request += "}";
        std::string written;
        bool inSpoolWhileWriting = false;
        const bool served = serveShellEvents(request, [&](std::string_view bytes) {
            written = std::string(bytes);
            inSpoolWhileWriting = fs::exists(dir.path / "a.jsonl");
            return c.writeSucceeds;
        });
        EXPECT_EQ(inSpoolWhileWriting, !c.goneWhileWriting) << c.truncate;
        EXPECT_EQ(served, c.writeSucceeds) << c.truncate;
        EXPECT_EQ(fs::exists(dir.path / "a.jsonl"), !c.deletes) << c.truncate;
        EXPECT_TRUE(fs::exists(dir.path / "skip.txt")) << c.truncate;
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(written.back(), '\n');
        const auto reply = boost::json::parse(written).as_object();
        EXPECT_EQ(reply.at("ok"), true);
        EXPECT_EQ(*morvane::vmagent::AgentWire::base64Decode(reply.at("events").as_string()),
                  "{\"type\":\"shell-batch\"}\n");
        EXPECT_EQ(reply.at("files"), 1);
        EXPECT_EQ(reply.at("bytes"), 23);
        EXPECT_EQ(reply.at("truncated"), false);
    }
}

TEST(ShellSpoolServe, MalformedFieldsTakeTheirDefaults) {
    TempDir home("morvane-spool-home");
    const std::string spool = morvane::vmagent::AgentWire::ShellEvents::defaultDir(home.path.string());
    fs::create_directories(spool);
    shellSpoolWrite(spool, "a.jsonl", "{}\n");
    const char* previous = std::getenv("HOME");
    const std::string savedHome = previous ? previous : "";
    ::setenv("HOME", home.path.c_str(), 1);
    for (const std::string line :
         {"not json", "[1]", "{\"dir\":3,\"maxBytes\":\"9\",\"truncate\":\"yes\"}", "{\"maxBytes\":2.5}"}) {
        std::string written;
        EXPECT_TRUE(serveShellEvents(line, [&](std::string_view bytes) {
            written = std::string(bytes);
            return true;
        }));
        const auto reply = boost::json::parse(written).as_object();
        EXPECT_EQ(reply.at("files"), 1) << line;
        EXPECT_EQ(reply.at("truncated"), false) << line;
        EXPECT_TRUE(fs::exists(fs::path(spool) / "a.jsonl")) << line;
    }
    if (previous)
        ::setenv("HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("HOME");
    const boost::json::value big = 1e300;
    EXPECT_TRUE(shellEventsTruthy(&big));
    EXPECT_FALSE(shellEventsTruthy(nullptr));
}

TEST(ShellSpoolAgent, TheAgentServesTheDrainAndKeepsTheConnection) {
    TempDir dir("morvane-spool-agent");
    const std::string spool = (dir.path / "spool").string();
    fs::create_directories(spool);
    shellSpoolWrite(spool, "1.jsonl", "{\"n\":1}\n");
    shellSpoolWrite(spool, "2.jsonl", "{\"n\":2}\n");
    AgentProcess agent((dir.path / "agent.sock").string(), (dir.path / "agent.log").string(),
                       {"MORVANE_TOLM_DISABLE=1"});
    AgentPeer peer((dir.path / "agent.sock").string());
    ASSERT_TRUE(peer.connected());
    const std::string request = "{\"op\":\"shell-events\",\"truncate\":1,\"maxBytes\":10,\"dir\":" +
                                boost::json::serialize(boost::json::value(spool)) + "}\n";
    ASSERT_TRUE(peer.send(request));
    auto reply = peer.readObject();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*morvane::vmagent::AgentWire::base64Decode(reply->at("events").as_string()), "{\"n\":1}\n");
    EXPECT_EQ(reply->at("truncated"), true);
    // The same connection drains on: what was left waits for the next drain, and what was
    // delivered (deleted once the reply went out) is not delivered again.
    ASSERT_TRUE(peer.send(request));
    reply = peer.readObject();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(fs::exists(fs::path(spool) / "1.jsonl"));
    EXPECT_EQ(*morvane::vmagent::AgentWire::base64Decode(reply->at("events").as_string()), "{\"n\":2}\n");
    EXPECT_EQ(reply->at("truncated"), false);
    ASSERT_TRUE(peer.send(request));
    reply = peer.readObject();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("events"), "");
    EXPECT_EQ(reply->at("files"), 0);
}

} // namespace
