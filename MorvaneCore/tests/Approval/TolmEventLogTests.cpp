#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Approval/TolmEventLog.h"
#include "MorvaneProtocol/Base64.h"

namespace morvane {
namespace {

using ShellCall = MCPReportRecords::ShellReportCall;
using ShellKind = ShellCall::Kind;

const Date loggedAt = Date::fromReferenceSeconds(1000);
const SessionID a("session-a");
const SessionID b("session-b");

ShellCall call(ShellKind kind, std::optional<TolmEnvironment> environment = std::nullopt) {
    return ShellCall{std::move(kind), std::nullopt, std::move(environment)};
}

ShellCall exec(std::string word) {
    return call(ShellKind::exec({std::move(word)}, "/w", 0, std::nullopt));
}

TolmEvent projected(const ShellKind& kind) {
    return TolmEventLog::project(7, loggedAt, a, TolmEnvironment::agent(), kind);
}

std::vector<std::uint64_t> loggedSeqs(const std::vector<TolmEvent>& events) {
    std::vector<std::uint64_t> out;
    for (const auto& event : events)
        out.push_back(event.seq);
    return out;
}

TEST(TolmEventLogTest, CapacityKeepsTheNewestWhileTotalsCountEverything) {
    for (std::int64_t capacity : {0, -5}) {
        TolmEventLog log(capacity);
        EXPECT_EQ(log.capacity(), 1);
        log.record(a, exec("one"), std::nullopt, loggedAt);
        log.record(a, exec("two"), std::nullopt, loggedAt);
        ASSERT_EQ(log.events(a).size(), 1u);
        EXPECT_EQ(log.events(a).front().summary, "two");
    }

    TolmEventLog log(1000);
    for (int i = 0; i < 1001; ++i)
        log.record(a, exec("c" + std::to_string(i)), std::nullopt, loggedAt);
    ASSERT_EQ(log.events(a).size(), 1000u);
    EXPECT_EQ(log.events(a).front().summary, "c1");
    EXPECT_EQ(log.events(a).front().seq, 2u);
    EXPECT_EQ(log.events(a).back().seq, 1001u);
    EXPECT_EQ(log.total(a), 1001);
    EXPECT_EQ(log.total(a, TolmEvent::Kind::exec), 1001);
}

TEST(TolmEventLogTest, SequenceNumbersAreSharedByAllSessions) {
    TolmEventLog log(10);
    EXPECT_EQ(log.nextSeq(), 1u);
    for (int i = 0; i < 3; ++i) {
        log.record(a, exec("x"), std::nullopt, loggedAt);
        log.record(b, exec("y"), std::nullopt, loggedAt);
    }
    EXPECT_EQ(loggedSeqs(log.events(a)), (std::vector<std::uint64_t>{1, 3, 5}));
    EXPECT_EQ(loggedSeqs(log.events(b)), (std::vector<std::uint64_t>{2, 4, 6}));
    EXPECT_EQ(log.nextSeq(), 7u);
}

TEST(TolmEventLogTest, ClearKeepsTotalsAndPlacesButForgetRemovesEverything) {
    TolmEventLog log(10);
    log.record(a, exec("x"), TolmEnvironment::host(), loggedAt);
    log.record(a, call(ShellKind::cd("/a", "/b")), std::nullopt, loggedAt);
    log.record(b, exec("y"), std::nullopt, loggedAt);

    log.clear(a);
    EXPECT_TRUE(log.events(a).empty());
    EXPECT_EQ(log.total(a), 2);
    EXPECT_EQ(log.total(a, TolmEvent::Kind::cd), 1);
    EXPECT_EQ(log.environments(a), (std::vector{TolmEnvironment::agent(), TolmEnvironment::host()}));

    log.forget(a);
    EXPECT_TRUE(log.events(a).empty());
    EXPECT_EQ(log.total(a), 0);
    EXPECT_EQ(log.total(a, TolmEvent::Kind::exec), 0);
    EXPECT_TRUE(log.environments(a).empty());
    EXPECT_EQ(log.total(b), 1);

    log.record(a, exec("again"), std::nullopt, loggedAt);
    EXPECT_EQ(log.total(a), 1);
    EXPECT_EQ(log.events(a).front().seq, 4u);
}

// A view learns of every change to a session instead of polling; a change that changes nothing
// (clearing an empty list, forgetting an unknown session) tells nobody.
TEST(TolmEventLogTest, ObserversHearOfEachChangeAndMayComeAndGoWhileTold) {
    TolmEventLog log(10);
    std::vector<std::string> heard;
    const auto listen = [&](std::string name) {
        return [&heard, name](const SessionID& id) { heard.push_back(name + ":" + id.rawValue()); };
    };
    const TolmEventLog::ObserverID first = log.addObserver(listen("1"));
    log.record(a, exec("x"), std::nullopt, loggedAt);
    log.clear(a);
    log.clear(a);
    log.clear(b);
    log.forget(b);
    log.forget(a);
    log.forget(a);
    EXPECT_EQ(heard, (std::vector<std::string>{"1:session-a", "1:session-a", "1:session-a"}));

    // One that leaves at its first word and brings another, which hears only the next change.
    heard.clear();
    TolmEventLog::ObserverID second = 0;
    second = log.addObserver([&](const SessionID& id) {
        heard.push_back("2:" + id.rawValue());
        log.removeObserver(second);
        log.addObserver(listen("3"));
    });
    log.record(b, exec("y"), std::nullopt, loggedAt);
    EXPECT_EQ(heard, (std::vector<std::string>{"1:session-b", "2:session-b"}));
    heard.clear();
    log.removeObserver(first);
    log.removeObserver(9999);
    log.record(b, exec("z"), std::nullopt, loggedAt);
    EXPECT_EQ(heard, (std::vector<std::string>{"3:session-b"}));
}

TEST(TolmEventLogTest, UnknownSessionsReadEmpty) {
    TolmEventLog log(10);
    EXPECT_TRUE(log.events(a).empty());
    EXPECT_TRUE(log.environments(a).empty());
    EXPECT_EQ(log.total(a), 0);
    EXPECT_EQ(log.total(a, TolmEvent::Kind::pipe), 0);
    log.clear(a);
    log.forget(a);
    EXPECT_TRUE(log.events(a).empty());
}

TEST(TolmEventLogTest, EnvironmentChoiceAndOrder) {
    const TolmEnvironment reported{TolmEnvironment::Kind::linuxVM, "linux-vm:a", "Linux VM"};
    const TolmEnvironment explicitPlace = TolmEnvironment::app("buildrun:1", "Build & Run");
    TolmEventLog log(10);

    // The explicit place wins over the reported one, which wins over the agent.
    EXPECT_EQ(log.record(a, call(ShellKind::dropped(1), reported), explicitPlace, loggedAt).environment,
              explicitPlace);
    EXPECT_EQ(log.record(a, call(ShellKind::dropped(1), reported), std::nullopt, loggedAt).environment,
              reported);
    EXPECT_EQ(log.record(a, call(ShellKind::dropped(1)), std::nullopt, loggedAt).environment,
              TolmEnvironment::agent());

    TolmEventLog order(10);
    order.record(a, exec("x"), TolmEnvironment::container("web"), loggedAt);
    order.record(a, exec("x"), TolmEnvironment::host(), loggedAt);
    order.record(a, exec("x"), TolmEnvironment::agent(), loggedAt);
    order.record(a, exec("x"), TolmEnvironment::host(), loggedAt);
    EXPECT_EQ(order.environments(a), (std::vector{TolmEnvironment::agent(), TolmEnvironment::host(),
                                                  TolmEnvironment::container("web")}));

    // The same id under another label is another place.
    order.record(a, exec("x"), TolmEnvironment{TolmEnvironment::Kind::host, "host", "Laptop"}, loggedAt);
    EXPECT_EQ(order.environments(a).size(), 4u);
}

TEST(TolmEventLogTest, EnvironmentValuesAndSortKeys) {
    using K = TolmEnvironment::Kind;
    EXPECT_EQ(TolmEnvironment::host().sortKey(), "1-host-host");
    EXPECT_EQ(TolmEnvironment::macVM("dev"), (TolmEnvironment{K::macVM, "mac-vm:dev", "macOS VM"}));
    EXPECT_EQ(TolmEnvironment::linuxVM("ci"), (TolmEnvironment{K::linuxVM, "linux-vm:ci", "Linux VM"}));
    EXPECT_EQ(TolmEnvironment::container("web"), (TolmEnvironment{K::container, "container:web", "web"}));
    EXPECT_EQ(TolmEnvironment::app("x", "App"), (TolmEnvironment{K::app, "app:x", "App"}));
    EXPECT_EQ(TolmEnvironment::macVM("dev").sortKey(), "2-macos vm-mac-vm:dev");
    EXPECT_EQ(TolmEnvironment::app("o", "Build & Run").sortKey(), "5-build & run-app:o");
}

TEST(TolmEventLogTest, ProjectionOfEveryKind) {
    const std::string hello = base64::encode(std::string_view("hello\n"));
    struct Case {
        ShellKind kind;
        TolmEvent::Kind expectedKind;
        std::string summary;
        std::optional<std::string> detail;
        std::optional<std::string> preview;
        std::optional<std::int64_t> bytes;
        bool truncated;
    };
    const std::vector<Case> cases{
        {ShellKind::exec({"git", "status"}, "/work", 0, std::nullopt), TolmEvent::Kind::exec, "git status",
         "in /work", std::nullopt, std::nullopt, false},
        {ShellKind::exec({"make"}, "/work", 2, 1500), TolmEvent::Kind::exec, "make",
         "in /work \u00B7 exit 2 \u00B7 1.5s", std::nullopt, std::nullopt, false},
        {ShellKind::exec({"ls"}, "/", 0, 999), TolmEvent::Kind::exec, "ls", "in / \u00B7 999ms", std::nullopt,
         std::nullopt, false},
        {ShellKind::cd("/a", "/b"), TolmEvent::Kind::cd, "cd /b", "from /a", std::nullopt, std::nullopt,
         false},
        {ShellKind::export_("export", {"A", "B"}), TolmEvent::Kind::export_, "export A B", std::nullopt,
         std::nullopt, std::nullopt, false},
        {ShellKind::redirect(">", 1, "out.log", 2048, true, "0123456789abcdef", hello),
         TolmEvent::Kind::redirect, "1> out.log", "2.0 KB \u00B7 0123456789ab", "hello\n", 2048, true},
        {ShellKind::redirect(">", 1, std::nullopt, 5, false, "", ""), TolmEvent::Kind::redirect,
         "1> (inline)", "5 B \u00B7 no hash", std::nullopt, 5, false},
        {ShellKind::cmdsub(1048576, false, "abc", hello), TolmEvent::Kind::cmdsub, "$(\u2026) \u2192 1.0 MB",
         "abc", "hello\n", 1048576, false},
        {ShellKind::pipe(4, 0, 1, 1023, false, "h", ""), TolmEvent::Kind::pipe,
         "stage 0 | stage 1 \u2192 1023 B", "pipeline 4 \u00B7 h", std::nullopt, 1023, false},
        {ShellKind::fallback("heredoc", "cat <<EOF"), TolmEvent::Kind::fallback, "re-execed bash: heredoc",
         "cat <<EOF", std::nullopt, std::nullopt, false},
        {ShellKind::fallback("syntax", ""), TolmEvent::Kind::fallback, "re-execed bash: syntax", std::nullopt,
         std::nullopt, std::nullopt, false},
        {ShellKind::dropped(1), TolmEvent::Kind::dropped, "dropped 1 event under back-pressure", std::nullopt,
         std::nullopt, std::nullopt, false},
        {ShellKind::dropped(3), TolmEvent::Kind::dropped, "dropped 3 events under back-pressure",
         std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const TolmEvent event = projected(c.kind);
        SCOPED_TRACE(c.summary);
        EXPECT_EQ(event.seq, 7u);
        EXPECT_EQ(event.id(), 7u);
        EXPECT_EQ(event.at, loggedAt);
        EXPECT_EQ(event.sessionID, a);
        EXPECT_EQ(event.kind, c.expectedKind);
        EXPECT_EQ(event.summary, c.summary);
        EXPECT_EQ(event.detail, c.detail);
        EXPECT_EQ(event.preview, c.preview);
        EXPECT_EQ(event.bytes, c.bytes);
        EXPECT_EQ(event.truncated, c.truncated);
    }
}

TEST(TolmEventLogTest, PreviewsThatCannotBeShownFaithfullyAreLeftOut) {
    const std::string notUTF8 = base64::encode(std::string_view("\xff\xfe"));
    const std::string empty = base64::encode(std::string_view(""));
    for (const std::string& preview :
         {notUTF8, empty, std::string("aGVsbG8=\n"), std::string("a b"), std::string("not base64!")}) {
        SCOPED_TRACE(preview);
        const TolmEvent event = projected(ShellKind::cmdsub(9, true, "h", preview));
        EXPECT_EQ(event.preview, std::nullopt);
        EXPECT_EQ(event.bytes, 9);
        EXPECT_TRUE(event.truncated);
    }
}

TEST(TolmEventLogTest, QuantitiesAndKinds) {
    EXPECT_EQ(TolmEventLog::formatDuration(0), "0ms");
    EXPECT_EQ(TolmEventLog::formatDuration(999), "999ms");
    EXPECT_EQ(TolmEventLog::formatDuration(1000), "1.0s");
    EXPECT_EQ(TolmEventLog::formatDuration(1500), "1.5s");
    EXPECT_EQ(TolmEventLog::formatBytes(0), "0 B");
    EXPECT_EQ(TolmEventLog::formatBytes(1023), "1023 B");
    EXPECT_EQ(TolmEventLog::formatBytes(1024), "1.0 KB");
    EXPECT_EQ(TolmEventLog::formatBytes(1048575), "1024.0 KB");
    EXPECT_EQ(TolmEventLog::formatBytes(1048576), "1.0 MB");

    EXPECT_EQ(TolmEvent::label(TolmEvent::Kind::export_), "Export");
    EXPECT_EQ(TolmEvent::label(TolmEvent::Kind::cmdsub), "Cmdsub");
    EXPECT_EQ(rawValue(TolmEvent::Kind::export_), "export");
    EXPECT_EQ(enumFromRaw<TolmEvent::Kind>("export"), TolmEvent::Kind::export_);
    EXPECT_EQ(enumFromRaw<TolmEvent::Kind>("Exec"), std::nullopt);
    EXPECT_EQ(allCases<TolmEvent::Kind>().size(), 8u);
    EXPECT_EQ(allCases<TolmEvent::Kind>().back(), TolmEvent::Kind::dropped);
}

} // namespace
} // namespace morvane
