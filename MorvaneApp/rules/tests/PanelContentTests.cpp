// What each kind of panel shows for the open chat, and when its content is kept or built afresh.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>

#include "MorvaneAppRules/PanelContent.h"
#include "MorvaneCore/Store/Session.h"

namespace morvane {
namespace {

// Sets just the fields these tests depend on; the rest keep Session's defaults. No worktree means
// the chat has not been provisioned yet.
Session chat(std::string id, std::optional<std::string> worktree, std::string title = "Parser rewrite") {
    Session session;
    session.id = SessionID(std::move(id));
    session.title = std::move(title);
    session.worktreePath = std::move(worktree);
    return session;
}

TEST(PanelContent, EachKindShowsWhatItWorksOnOrWhatItWaitsFor) {
    const Session ready = chat("s1", "/home/u/.morvane/worktrees/web-fix");
    const Session unprovisioned = chat("s2", std::nullopt);
    // An empty path must count as no worktree; otherwise the explorer would show a blank line
    // instead of its waiting text.
    const Session emptyPath = chat("s3", "");
    struct Case {
        PanelKind kind;
        const Session* session;
        std::string expected;
    };
    const std::string waits = "The terminal opens once this chat has provisioned its worktree.";
    // A null session stands for no open chat. The explorer and the terminal need the path, so a
    // missing chat and a missing worktree read alike there; the editor's text is the same with and
    // without a chat.
    const Case cases[] = {
        {PanelKind::fileExplorer, &ready, "/home/u/.morvane/worktrees/web-fix"},
        {PanelKind::fileExplorer, &unprovisioned, "No worktree yet"},
        {PanelKind::fileExplorer, &emptyPath, "No worktree yet"},
        {PanelKind::fileExplorer, nullptr, "No worktree yet"},
        {PanelKind::terminal, &ready, "/home/u/.morvane/worktrees/web-fix"},
        {PanelKind::terminal, &unprovisioned, waits},
        {PanelKind::terminal, nullptr, waits},
        {PanelKind::editor, &ready, "No file open"},
        {PanelKind::editor, nullptr, "No file open"},
        // The chat kinds want the chat, not its worktree.
        {PanelKind::vmMonitor, &unprovisioned, "Parser rewrite"},
        {PanelKind::subagents, &ready, "Parser rewrite"},
        {PanelKind::tolmViewer, &unprovisioned, "Parser rewrite"},
        {PanelKind::vmMonitor, nullptr, "No chat selected"},
        {PanelKind::subagents, nullptr, "No chat selected"},
        {PanelKind::tolmViewer, nullptr, "No chat selected"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PanelContent::placeholderText(c.kind, c.session), c.expected)
            << rawValue(c.kind) << (c.session ? " with " + c.session->id.rawValue() : " without a chat");

    // The title is put on one line by turning the break into a space, and the tags come through as
    // plain characters, neither stripped nor escaped.
    const Session multiLine = chat("s4", std::nullopt, "Fix\nthe <b>parser</b>");
    EXPECT_EQ(PanelContent::placeholderText(PanelKind::subagents, &multiLine), "Fix the <b>parser</b>");
}

TEST(PanelContent, TheContentIsKeptForTheSameChatOnly) {
    const PanelInstance terminal = PanelInstance::make(PanelKind::terminal);
    const PanelInstance secondTerminal = PanelInstance::make(PanelKind::terminal);
    Session first = chat("s1", std::nullopt);
    const Session second = chat("s2", std::nullopt);
    // Taken before the record changes, so the comparisons below show that the identity rests on
    // the panel and the chat's id, not on its title or status.
    const PanelIdentity shown = PanelIdentity::of(terminal, &first);

    first.title = "Renamed";
    first.status = SessionStatus::running;
    EXPECT_EQ(PanelIdentity::of(terminal, &first), shown) << "a change of the record keeps it";
    EXPECT_NE(PanelIdentity::of(terminal, &second), shown);
    EXPECT_NE(PanelIdentity::of(terminal, nullptr), shown);
    EXPECT_NE(PanelIdentity::of(secondTerminal, &first), shown) << "two terminals are two contents";
    EXPECT_EQ(PanelIdentity::of(terminal, nullptr), PanelIdentity::of(terminal, nullptr));

    // The first two entries are equal and the other two differ from them and from each other, so
    // three remain. This needs a hash that agrees with equality.
    const std::unordered_set<PanelIdentity> set = {shown, PanelIdentity::of(terminal, &first),
                                                   PanelIdentity::of(terminal, nullptr),
                                                   PanelIdentity::of(secondTerminal, &first)};
    EXPECT_EQ(set.size(), 3u);
}

TEST(PanelContent, TheSubtitleLineKeepsTheHeaderHeight) {
    // A single space still takes up a line of text, so the header does not change height when
    // there is no subtitle; an empty string is treated like none.
    EXPECT_EQ(PanelContent::subtitleLine(std::nullopt), " ");
    EXPECT_EQ(PanelContent::subtitleLine(std::string()), " ");
    EXPECT_EQ(PanelContent::subtitleLine(std::string("main.cpp")), "main.cpp");
    // A carriage return with its line feed is one break and gives one space, not two.
    EXPECT_EQ(PanelContent::subtitleLine(std::string("a\r\nb")), "a b");
}

} // namespace
} // namespace morvane
