// The lock table as the store reads and releases it: a chat's held paths, a release of some
// paths and a release of all, with the lines they log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "../Process/ProcessTestSupport.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {
namespace {

using ::testing::ElementsAre;
using testing::runBounded;

class DavevaLockManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        runBounded(io, manager.restore({
                           {"main", "src/b.c", SessionID("a")},
                           {"main", "src/a.c", SessionID("a")},
                           {"main", "src", SessionID("a")},
                           {"release", "src/a.c", SessionID("a")},
                           {"main", "docs/x.md", SessionID("other")},
                       }));
    }

    std::vector<std::string> held(const std::string& session) {
        return runBounded(io, manager.heldPaths(SessionID(session)));
    }
    std::vector<std::string> lockLines() const {
        std::vector<std::string> lines;
        for (const auto& record : log.records())
            if (record.category == LogCategory::locks) lines.push_back(record.message);
        return lines;
    }

    boost::asio::io_context io;
    DavevaLockManager manager;
    CapturedLog log;
};

TEST_F(DavevaLockManagerTest, AChatsHeldPathsAreSortedOverEveryDomain) {
    EXPECT_THAT(held("a"), ElementsAre("src", "src/a.c", "src/a.c", "src/b.c"));
    EXPECT_THAT(held("other"), ElementsAre("docs/x.md"));
    EXPECT_TRUE(held("nobody").empty());
}

TEST_F(DavevaLockManagerTest, AReleaseGivesUpTheNormalisedPathsInEveryDomainAndNothingBeneathAFolder) {
    const DavevaHead head{{"4F2C0A6E-0000-4000-8000-000000000001", DavevaStreamKind::history, std::nullopt},
                          "manifest-1",
                          1,
                          7,
                          false};
    runBounded(io, manager.release(SessionID("a"), {" ./src/a.c", "docs/x.md", "nowhere"}, {head}));
    EXPECT_THAT(held("a"), ElementsAre("src", "src/b.c")) << "the folder src keeps the files under it";
    EXPECT_THAT(held("other"), ElementsAre("docs/x.md")) << "another chat's lock stays";

    runBounded(io, manager.release(SessionID("a"), {"src/"}, {}));
    runBounded(io, manager.release(SessionID("a"), {"docs/x.md"}, {}));
    EXPECT_THAT(held("a"), ElementsAre("src/b.c"));
    EXPECT_THAT(lockLines(),
                ElementsAre("LOCKTRACE release session=a paths=src/a.c,src/a.c remaining=2 fenced=1",
                            "LOCKTRACE release session=a paths=src remaining=1 fenced=0"))
        << "a release of nothing the chat holds says nothing";
}

TEST_F(DavevaLockManagerTest, AReleaseOfAllEmptiesTheChatsLocksAndSaysWhatWent) {
    runBounded(io, manager.releaseAll(SessionID("a"), {}));
    runBounded(io, manager.releaseAll(SessionID("a"), {}));
    EXPECT_TRUE(held("a").empty());
    EXPECT_THAT(held("other"), ElementsAre("docs/x.md"));
    EXPECT_THAT(lockLines(), ElementsAre("LOCKTRACE releaseAll session=a paths=src,src/a.c,src/a.c,src/b.c",
                                         "LOCKTRACE releaseAll session=a held-nothing"));
    EXPECT_THAT(manager.persistedLocks(),
                ElementsAre(PersistedLock{"main", "docs/x.md", SessionID("other")}));
}

} // namespace
} // namespace morvane
