// The exported chat read back by a CommonMark parser: the sections and their lines, the record's
// missing values, and event text that would break out of a fenced block if it were fenced
// naively.

#include <gtest/gtest.h>

#include <cmark-gfm.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Intelligence/ConversationExport.h"
#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {
namespace {

// The blocks of a document at its top level and inside lists, as "<kind>: <text>".
class ParsedMarkdown {
public:
    explicit ParsedMarkdown(const std::string& text)
        : root_(cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT)) {
        walk(root_);
    }
    ~ParsedMarkdown() { cmark_node_free(root_); }
    ParsedMarkdown(const ParsedMarkdown&) = delete;
    ParsedMarkdown& operator=(const ParsedMarkdown&) = delete;

    std::vector<std::string> headings;
    std::vector<std::string> items;      // text of each list item
    std::vector<std::string> codeBlocks; // literal of each fenced block
    std::vector<std::string> paragraphs; // top-level paragraphs

private:
    static std::string inlineText(cmark_node* node) {
        std::string out;
        for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
            const cmark_node_type type = cmark_node_get_type(child);
            if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE)
                out += cmark_node_get_literal(child);
            else if (type == CMARK_NODE_STRONG)
                out += "<" + inlineText(child) + ">";
            else if (type == CMARK_NODE_SOFTBREAK)
                out += "\n";
            else
                out += inlineText(child);
        }
        return out;
    }
    void walk(cmark_node* node) {
        for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
            const cmark_node_type type = cmark_node_get_type(child);
            if (type == CMARK_NODE_HEADING) {
                headings.push_back(std::string(cmark_node_get_heading_level(child), '#') + " " +
                                   inlineText(child));
            } else if (type == CMARK_NODE_CODE_BLOCK) {
                codeBlocks.emplace_back(cmark_node_get_literal(child));
            } else if (type == CMARK_NODE_ITEM) {
                if (cmark_node* first = cmark_node_first_child(child)) items.push_back(inlineText(first));
            } else if (type == CMARK_NODE_PARAGRAPH && node == root_) {
                paragraphs.push_back(inlineText(child));
            } else if (type == CMARK_NODE_LIST) {
                walk(child);
            }
        }
    }
    cmark_node* root_;
};

Session exportedChat() {
    Session s;
    s.id = SessionID("0123456789abcdef");
    s.projectID = ProjectID("project-1");
    s.title = "Fix the parser";
    s.status = SessionStatus::awaitingApproval;
    s.backend = BackendID::codex;
    s.branch = "morvane/fix-the-parser";
    s.worktreePath = "/tmp/work/fix";
    s.lastSeq = 4;
    s.transcriptPath = "/tmp/sessions/0123456789abcdef/transcript.jsonl";
    s.createdAt = Date::fromUnixSeconds(1'700'000'000);
    s.updatedAt = Date::fromUnixSeconds(1'700'000'060);
    return s;
}

AgentEvent exportedEvent(std::uint64_t seq, AgentEvent::Kind kind) {
    AgentEvent e;
    e.sessionID = SessionID("0123456789abcdef");
    e.seq = seq;
    e.at = Date::fromUnixSeconds(1'700'000'000 + static_cast<std::int64_t>(seq));
    e.kind = std::move(kind);
    return e;
}

std::vector<AgentEvent> exportedEvents() {
    return {
        exportedEvent(1, kind::UserText{{"user-1", "Why does `parse` fail?"}}),
        exportedEvent(2, kind::ToolCallStarted{{"call-1", "Bash",
                                                JSONValue(JSONObject{{"command", JSONValue("cat a/b")}})}}),
        // A result holding a fence of its own must stay one block.
        exportedEvent(
            3, kind::ToolResult{{"call-1", JSONValue("before\n```\n## not a heading\n```\nafter"), false}}),
        exportedEvent(4, kind::AssistantText{{"reply-1", "It reads past the end."}}),
    };
}

TEST(ConversationExport, SectionsAndRecordLinesReadBackAsWritten) {
    Project project;
    project.id = ProjectID("project-1");
    project.name = "Parser";
    project.rootPath = "/src/parser";
    project.defaultBranch = "main";

    const ParsedMarkdown doc(ConversationExport::markdown(exportedChat(), project, exportedEvents()));

    ASSERT_GE(doc.headings.size(), 4u);
    EXPECT_EQ(doc.headings.front(), "# Morvane session export");
    EXPECT_EQ(doc.headings[1], "## Session");
    EXPECT_EQ(doc.headings[2], "## Project");
    EXPECT_EQ(doc.headings[3], "## Conversation");
    EXPECT_EQ(doc.headings.back(), "## Raw events (JSONL)");
    // One block per event between Conversation and the raw events, and nothing from inside a
    // tool's output promoted to a heading.
    EXPECT_EQ(doc.headings.size(), 4u + exportedEvents().size() + 1u);
    for (const auto& heading : doc.headings)
        EXPECT_EQ(heading.find("not a heading"), std::string::npos) << heading;

    const std::string dash = "\u2014";
    const std::vector<std::string> expected{
        "<Title:> Fix the parser",
        "<ID:> 0123456789abcdef",
        "<Status:> Awaiting approval",
        "<Backend:> codex",
        "<Backend session id:> " + dash,
        "<Model:> default",
        "<Effort:> default",
        "<Branch:> morvane/fix-the-parser",
        "<Worktree:> /tmp/work/fix",
        "<Base SHA:> " + dash,
        "<Last seq:> 4",
        "<Transcript path:> /tmp/sessions/0123456789abcdef/transcript.jsonl",
        "<Created:> " + Date::fromUnixSeconds(1'700'000'000).iso8601(),
        "<Updated:> " + Date::fromUnixSeconds(1'700'000'060).iso8601(),
        "<Name:> Parser",
        "<Root:> /src/parser",
        "<Default branch:> main",
    };
    EXPECT_EQ(doc.items, expected);
    EXPECT_NE(std::find(doc.paragraphs.begin(), doc.paragraphs.end(),
                        "Full normalized event stream for debugging:"),
              doc.paragraphs.end());
}

TEST(ConversationExport, FencedBlocksKeepToolOutputAndEveryRawEventIntact) {
    Session chat = exportedChat();
    chat.diffStat = DiffStat{3, 10, 2};
    const std::vector<AgentEvent> events = exportedEvents();

    const ParsedMarkdown doc(ConversationExport::markdown(chat, std::nullopt, events));

    EXPECT_EQ(std::count(doc.headings.begin(), doc.headings.end(), "## Project"), 0);
    EXPECT_NE(std::find(doc.items.begin(), doc.items.end(), "<Diff:> 3 files changed, +10 -2"),
              doc.items.end());
    EXPECT_NE(std::find(doc.codeBlocks.begin(), doc.codeBlocks.end(),
                        "before\n```\n## not a heading\n```\nafter\n"),
              doc.codeBlocks.end());

    // The last block is the raw stream: one line per event, each the event itself.
    ASSERT_FALSE(doc.codeBlocks.empty());
    const std::string& raw = doc.codeBlocks.back();
    std::vector<AgentEvent> decoded;
    std::size_t start = 0;
    while (start < raw.size()) {
        const std::size_t end = raw.find('\n', start);
        decoded.push_back(
            AgentEvent::fromJSONLine(raw.substr(start, end - start), CodingOptions{DateCoding::iso8601}));
        start = end + 1;
    }
    EXPECT_EQ(decoded, events);
    // Slashes stay as they are and keys come sorted.
    EXPECT_NE(raw.find("\"command\":\"cat a/b\""), std::string::npos) << raw;
    EXPECT_LT(raw.find("\"at\""), raw.find("\"seq\""));
}

TEST(ConversationExport, AChatWithoutEventsStillHasEverySection) {
    const ParsedMarkdown doc(ConversationExport::markdown(exportedChat(), std::nullopt, {}));
    EXPECT_EQ(doc.headings, (std::vector<std::string>{"# Morvane session export", "## Session",
                                                      "## Conversation", "## Raw events (JSONL)"}));
    ASSERT_EQ(doc.codeBlocks.size(), 1u);
    EXPECT_EQ(doc.codeBlocks.front(), "");
}

} // namespace
} // namespace morvane
