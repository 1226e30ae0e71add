// The exported chat read back by a CommonMark parser and rendered by the cmark-gfm program: the
// sections and their lines, the paragraph of every event kind, the raw stream read back by the
// event decoder, chat text that would swallow the rest of the document if pasted in as it is,
// and the suggested file name.

#include <gtest/gtest.h>

#include <cmark-gfm.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Intelligence/ConversationExport.h"
#include "MorvaneCore/Store/Slug.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

// The blocks of a document at its top level and inside lists, as "<kind>: <text>".
class ParsedMarkdown {
public:
    // Parsing uses plain CommonMark without extensions, so a table in the chat comes back here as
    // paragraph text. The vectors are declared before `root_`, so they exist by the time the body
    // fills them.
    explicit ParsedMarkdown(const std::string& text)
        : root_(cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT)) {
        // The walk compares each parent with `root_` to tell top-level blocks from nested ones, so
        // `root_` must already hold the tree.
        walk(root_);
    }
    // Freeing the root frees the whole tree. The vectors hold copies of the text, so nothing in
    // them points into it.
    ~ParsedMarkdown() { cmark_node_free(root_); }
    // The object owns its tree through a bare pointer. A copy would free the same tree a second
    // time, so copying and assignment are both ruled out.
    ParsedMarkdown(const ParsedMarkdown&) = delete;
    ParsedMarkdown& operator=(const ParsedMarkdown&) = delete;

    // Each entry carries its level as leading `#` signs, so a level-two heading reads "##
    // Session". Headings inside a quote or a list item are not collected, since the walk does not
    // enter those.
    std::vector<std::string> headings;
    std::vector<std::string> items;      // text of each list item
    // Indented code has the same node type as a fenced block and lands here too. Tests whose chat
    // text may hold code therefore look for the raw stream at the back of the list.
    std::vector<std::string> codeBlocks; // literal of each top-level fenced block
    std::vector<std::string> paragraphs; // top-level paragraphs
    std::vector<std::string> htmlBlocks; // top-level raw HTML blocks

private:
    // Flattens inline markup to text the tests can compare. Strong text is put in angle brackets,
    // so "**Title:** Fix the parser" becomes "<Title:> Fix the parser". Code spans lose their
    // backticks and emphasis leaves no mark, so "`#2` _sentinel_" becomes "#2 sentinel". Nodes
    // with neither text nor children, such as inline HTML, add nothing.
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
    // Looks at the children of the root and, through the list branch, at the items of top-level
    // lists. Items and quotes are not descended into, so a block swallowed by one of them is
    // missing from the vectors, which is how the tests notice it.
    void walk(cmark_node* node) {
        for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
            const cmark_node_type type = cmark_node_get_type(child);
            if (type == CMARK_NODE_HEADING) {
                headings.push_back(std::string(cmark_node_get_heading_level(child), '#') + " " +
                                   inlineText(child));
            } else if (type == CMARK_NODE_CODE_BLOCK && node == root_) {
                codeBlocks.emplace_back(cmark_node_get_literal(child));
            } else if (type == CMARK_NODE_HTML_BLOCK && node == root_) {
                htmlBlocks.emplace_back(cmark_node_get_literal(child));
            } else if (type == CMARK_NODE_ITEM) {
                // An item contributes the text of its first block. A bare "-" has no child and is
                // skipped, so `items` can be shorter than the number of bullets.
                if (cmark_node* first = cmark_node_first_child(child)) items.push_back(inlineText(first));
            } else if (type == CMARK_NODE_PARAGRAPH && node == root_) {
                paragraphs.push_back(inlineText(child));
            } else if (type == CMARK_NODE_LIST) {
                walk(child);
            }
        }
    }
    // Owned by this object from the parse until the destructor.
    cmark_node* root_;
};

// The document as HTML, rendered by the cmark-gfm program with its table extension.
std::string renderedHTML(const std::string& markdown) {
    // The directory object has to live until the program has read the file, so it stays in scope
    // for the whole function.
    const testing::TempDir dir("morvane-export");
    const std::string path = dir.write("chat.md", markdown).string();
    // Raw HTML is not enabled on the command line, so the program puts a "raw HTML omitted"
    // comment in place of any it finds. The rendering test searches for that text to detect
    // unescaped markup. The quotes keep a path with spaces as one argument.
    const std::string command = "cmark-gfm -e table --to html '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    // An empty result stands for a pipe that could not be opened. The caller asserts that the HTML
    // is not empty before looking into it.
    if (!pipe) return {};
    std::string html;
    char buffer[4096];
    // Reads until `fread` returns zero. The output has to be drained before `pclose`, or the
    // program could fail while still writing to a closed pipe.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        html.append(buffer, n);
    // The status is non-zero when the program fails and also when the shell cannot find it, so a
    // machine without cmark-gfm fails here with the command in the message.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return html;
}

// Counts matches that do not overlap, because each search resumes after the previous match.
// `piece` must not be empty, as the search position would then stop advancing.
std::size_t exportOccurrences(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

// Decodes the raw stream line by line. Each line, the last included, must end in a newline,
// because the loop finishes when `start` lands exactly on the size of the block. An empty block
// gives an empty list.
std::vector<AgentEvent> decodedLines(const std::string& block) {
    std::vector<AgentEvent> decoded;
    std::size_t start = 0;
    while (start < block.size()) {
        const std::size_t end = block.find('\n', start);
        // The dates are read as ISO 8601 text, the form the exported lines carry. Events compare
        // equal afterwards only if the times survive, and the events built here use whole seconds.
        decoded.push_back(
            AgentEvent::fromJSONLine(block.substr(start, end - start), CodingOptions{DateCoding::iso8601}));
        start = end + 1;
    }
    return decoded;
}

// The common chat of these tests. The backend session id, model, effort, base SHA and diff stat
// stay unset on purpose of the expected lines: the first and fourth print as a dash, model and
// effort as "default", and the diff line is left out.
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
    // This is 2023-11-14T22:13:20Z in the expected lines, and the update time is sixty seconds
    // later, at 22:14:20Z. The two differ so that a mix-up would show.
    s.createdAt = Date::fromUnixSeconds(1'700'000'000);
    s.updatedAt = Date::fromUnixSeconds(1'700'000'060);
    return s;
}

// Builds an event whose time follows from its number: event 4 happens four seconds after the chat
// was created. The native type matters for raw events, whose paragraph names it or shows "?" when
// it is absent.
AgentEvent exportedEvent(std::uint64_t seq, AgentEvent::Kind kind,
                         std::optional<std::string> nativeType = std::nullopt) {
    AgentEvent e;
    e.sessionID = SessionID("0123456789abcdef");
    e.seq = seq;
    e.at = Date::fromUnixSeconds(1'700'000'000 + static_cast<std::int64_t>(seq));
    e.nativeType = std::move(nativeType);
    e.kind = std::move(kind);
    return e;
}

// One short exchange with a tool call in it. The start and the completion of the call carry the
// same input, but only the completion gets a paragraph, so the conversation has four paragraphs
// for five events.
std::vector<AgentEvent> exportedEvents() {
    return {
        exportedEvent(1, kind::UserText{{"user-1", "Why does `parse` fail?"}}),
        exportedEvent(2, kind::ToolCallStarted{{"call-1", "Bash",
                                                JSONValue(JSONObject{{"command", JSONValue("cat a/b")}})}}),
        exportedEvent(3, kind::ToolCallCompleted{{"call-1", "Bash",
                                                  JSONValue(JSONObject{{"command", JSONValue("cat a/b")}})}}),
        // A result holding a fence and a heading of its own stays inside its paragraph.
        exportedEvent(
            4, kind::ToolResult{{"call-1", JSONValue("before\n```\n## not a heading\n```\nafter"), false}}),
        exportedEvent(5, kind::AssistantText{{"reply-1", "It reads past the end."}}),
    };
}

// The conversation section of a document: what lies between its heading and the raw stream's.
std::string conversationOf(const std::string& document) {
    // The blank line after the heading belongs to the marker, so the result starts with the first
    // paragraph's own text.
    const std::string head = "\n## Conversation\n\n";
    const std::size_t begin = document.find(head);
    // The marker begins with the newline that comes after the last paragraph's blank line. With no
    // events the two markers touch, `end` equals `begin + head.size()`, and the result is an empty
    // string, which "<missing>" keeps apart from a document lacking a section.
    const std::size_t end = document.find("\n## Raw events (JSONL)\n");
    if (begin == std::string::npos || end == std::string::npos || end < begin + head.size())
        return "<missing>";
    return document.substr(begin + head.size(), end - begin - head.size());
}

// Checks the document's structure through a parser, so it holds whatever exact spacing is used.
// The next test pins the exact text.
TEST(ConversationExport, SectionsAndRecordLinesReadBackAsWritten) {
    Project project;
    project.id = ProjectID("project-1");
    project.name = "Parser";
    project.rootPath = "/src/parser";
    project.defaultBranch = "main";

    const ParsedMarkdown doc(ConversationExport::markdown(exportedChat(), project, exportedEvents()));

    // Nothing from inside a tool's output is promoted to a heading.
    EXPECT_EQ(doc.headings, (std::vector<std::string>{"# Morvane session export", "## Session", "## Project",
                                                      "## Conversation", "## Raw events (JSONL)"}));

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
        "<Created:> 2023-11-14T22:13:20Z",
        "<Updated:> 2023-11-14T22:14:20Z",
        "<Name:> Parser",
        "<Root:> /src/parser",
        "<Default branch:> main",
    };
    // Session and project records come back as one run of items in document order. The exact
    // comparison also proves that no diff line appears when the chat has no diff stat.
    EXPECT_EQ(doc.items, expected);
    EXPECT_NE(std::find(doc.paragraphs.begin(), doc.paragraphs.end(),
                        "Full normalized event stream for debugging:"),
              doc.paragraphs.end());
    // One paragraph per shown event: the tool-call start leaves none.
    const std::vector<std::string> conversation(doc.paragraphs.begin(), doc.paragraphs.begin() + 4);
    // The tool result is written as JSON, so its line breaks become the two characters `\n` and it
    // stays on one line. The triple backticks then pair up as a code span, which is why they
    // vanish from the parsed text while "## not a heading" stays inside the paragraph.
    EXPECT_EQ(conversation, (std::vector<std::string>{
                                "#1 <User:> Why does parse fail?",
                                "#3 <Tool> Bash \u2014 {\"command\":\"cat a/b\"}",
                                "#4 <Result>: \"before\\n\\n## not a heading\\n\\nafter\"",
                                "#5 <Assistant:> It reads past the end.",
                            }));
}

// Compares the whole document character by character with the optional fields filled in, including
// the blank lines around an empty conversation and a fence with nothing in it.
TEST(ConversationExport, TheRecordLinesFollowTheirTextsExactly) {
    Session chat = exportedChat();
    // The three numbers are files, additions and deletions, printed as "3 files +10 −2". The sign
    // before the deletions is the Unicode minus U+2212, not a hyphen.
    chat.diffStat = DiffStat{3, 10, 2};
    chat.backendSessionID = "thread-9";
    chat.model = "gpt-5";
    chat.effort = "high";
    chat.baseSHA = "abc123";

    const std::string withDiff = ConversationExport::markdown(chat, std::nullopt, {});
    EXPECT_EQ(withDiff, "# Morvane session export\n\n## Session\n"
                        "- **Title:** Fix the parser\n"
                        "- **ID:** 0123456789abcdef\n"
                        "- **Status:** Awaiting approval\n"
                        "- **Backend:** codex\n"
                        "- **Backend session id:** thread-9\n"
                        "- **Model:** gpt-5\n"
                        "- **Effort:** high\n"
                        "- **Branch:** morvane/fix-the-parser\n"
                        "- **Worktree:** /tmp/work/fix\n"
                        "- **Base SHA:** abc123\n"
                        "- **Diff:** 3 files +10 \u22122\n"
                        "- **Last seq:** 4\n"
                        "- **Transcript path:** /tmp/sessions/0123456789abcdef/transcript.jsonl\n"
                        "- **Created:** 2023-11-14T22:13:20Z\n"
                        "- **Updated:** 2023-11-14T22:14:20Z\n"
                        "\n## Conversation\n\n"
                        "\n## Raw events (JSONL)\n\nFull normalized event stream for debugging:\n\n"
                        "```jsonl\n```\n");

    // Without a diff stat the line goes; with a project its section comes before the conversation.
    chat.diffStat.reset();
    // The project has no id here, and none is expected, since its section lists just the name, the
    // root and the default branch.
    Project project;
    project.name = "Parser";
    project.rootPath = "/src/parser";
    project.defaultBranch = "trunk";
    const std::string withProject = ConversationExport::markdown(chat, project, {});
    // The search covers the whole document, which works because no other expected line contains
    // the word "Diff".
    EXPECT_EQ(withProject.find("Diff"), std::string::npos);
    EXPECT_NE(withProject.find("- **Updated:** 2023-11-14T22:14:20Z\n\n## Project\n- **Name:** Parser\n"
                               "- **Root:** /src/parser\n- **Default branch:** trunk\n\n## Conversation\n\n"),
              std::string::npos)
        << withProject;
}

// One event and the exact Markdown it must produce, with the blank line that ends the paragraph.
// The name appears in the failure message.
struct EventParagraphCase {
    const char* name;
    AgentEvent event;
    std::string paragraph; // "" for a kind the conversation leaves out
};

// Without a value the weekly window stays unset, which differs from a window at zero: the
// paragraph then shows "?" instead of a percentage.
CodexUsage codexPeak(std::optional<double> utilization) {
    CodexUsage usage;
    if (utilization) usage.weekly = CodexUsageWindow{*utilization, 10080, std::nullopt};
    return usage;
}

// The paragraph is expected to show the title and the risk, "Run make on the host [hostExec]". The
// tool name and its input appear only in the raw stream.
ApprovalRequest approvalAsked() {
    ApprovalRequest request;
    request.id = ApprovalID("ap-1");
    request.sessionID = SessionID("0123456789abcdef");
    request.toolName = "host_exec";
    request.input = JSONValue(JSONObject{{"command", JSONValue("make")}});
    request.title = "Run make on the host";
    request.risk = Risk::hostExec;
    return request;
}

// Whoever decided goes into the label, giving "Approval You:", followed by the word "resolved".
// The decision itself is not part of the paragraph.
ApprovalResolved approvalAnswered() {
    ApprovalResolved resolved;
    resolved.id = ApprovalID("ap-1");
    resolved.decision = Decision::allow();
    resolved.decidedBy = "You";
    return resolved;
}

TEST(ConversationExport, EveryEventKindHasItsParagraph) {
    // The keys are given out of order on purpose: the expected paragraph has "limit" before
    // "path", so it shows that payloads are written with sorted keys.
    const JSONValue input(JSONObject{{"path", JSONValue("src/a.cpp")}, {"limit", JSONValue(2)}});
    RateLimit limit;
    limit.rateLimitType = "five_hour";
    limit.status = "allowed_warning";
    Usage usage;
    usage.inputTokens = 1200;
    usage.outputTokens = 34;
    const std::string dash = "\u2014";
    // Each event's number is its place in the table, and a new case should keep that up, since one
    // check below picks an event by number. Partial user text is shown while partial assistant
    // text is not. Percentages round to the nearest whole number, 41.5 to 42 and 41.4 to 41, and a
    // value that is not a number or is as large as 1e300 shows "?".
    const std::vector<EventParagraphCase> cases{
        {"session started", exportedEvent(1, kind::SessionStarted{{"thread-1", "claude-opus", "/w", {}}}),
         "`#1` **session started** " + dash + " model claude-opus\n\n"},
        {"user text", exportedEvent(2, kind::UserText{{"u", "Make it fast"}}),
         "`#2` **User:** Make it fast\n\n"},
        {"partial user text", exportedEvent(3, kind::UserText{{"u", "Make", true}}),
         "`#3` **User:** Make\n\n"},
        {"assistant text", exportedEvent(4, kind::AssistantText{{"a", "Done."}}),
         "`#4` **Assistant:** Done.\n\n"},
        {"partial assistant text", exportedEvent(5, kind::AssistantText{{"a", "Do", true}}), ""},
        {"thinking", exportedEvent(6, kind::Thinking{{"t", "hmm"}}), ""},
        {"tool call started", exportedEvent(7, kind::ToolCallStarted{{"c", "Read", input}}), ""},
        {"tool input delta", exportedEvent(8, kind::ToolCallInputDelta{{"c", "{\"pa"}}), ""},
        {"tool call completed", exportedEvent(9, kind::ToolCallCompleted{{"c", "Read", input}}),
         "`#9` **Tool** `Read` " + dash + " {\"limit\":2,\"path\":\"src/a.cpp\"}\n\n"},
        {"tool result",
         exportedEvent(10, kind::ToolResult{{"c", JSONValue(JSONArray{JSONValue("ok")}), false}}),
         "`#10` **Result**: [\"ok\"]\n\n"},
        {"failed tool result", exportedEvent(11, kind::ToolResult{{"c", JSONValue("no such file"), true}}),
         "`#11` **Result** (error): \"no such file\"\n\n"},
        {"file deleted", exportedEvent(12, kind::FileChange{{"src/old.cpp", FileChange::ChangeKind::remove}}),
         "`#12` **File delete:** src/old.cpp\n\n"},
        {"file renamed", exportedEvent(13, kind::FileChange{{"src/new.cpp", FileChange::ChangeKind::rename}}),
         "`#13` **File rename:** src/new.cpp\n\n"},
        {"approval requested", exportedEvent(14, kind::ApprovalRequested{approvalAsked()}),
         "`#14` **Approval requested:** Run make on the host [hostExec]\n\n"},
        {"approval resolved", exportedEvent(15, kind::ApprovalResolved{approvalAnswered()}),
         "`#15` **Approval You:** resolved\n\n"},
        {"usage", exportedEvent(16, kind::Usage{usage}), "`#16` _usage in=1200 out=34_\n\n"},
        {"usage without counts", exportedEvent(17, kind::Usage{Usage{}}), "`#17` _usage in=0 out=0_\n\n"},
        {"rate limit", exportedEvent(18, kind::RateLimit{limit}),
         "`#18` _rate limit five_hour allowed_warning_\n\n"},
        {"rate limit without values", exportedEvent(19, kind::RateLimit{RateLimit{}}),
         "`#19` _rate limit ? _\n\n"},
        {"codex usage without a window", exportedEvent(20, kind::CodexUsage{codexPeak(std::nullopt)}),
         "`#20` _codex usage peak ?_\n\n"},
        {"codex usage on a half", exportedEvent(21, kind::CodexUsage{codexPeak(41.5)}),
         "`#21` _codex usage peak 42%_\n\n"},
        {"codex usage below a half", exportedEvent(22, kind::CodexUsage{codexPeak(41.4)}),
         "`#22` _codex usage peak 41%_\n\n"},
        {"codex usage beyond whole numbers", exportedEvent(23, kind::CodexUsage{codexPeak(1e300)}),
         "`#23` _codex usage peak ?_\n\n"},
        {"codex usage not a number",
         exportedEvent(24, kind::CodexUsage{codexPeak(std::numeric_limits<double>::quiet_NaN())}),
         "`#24` _codex usage peak ?_\n\n"},
        {"turn completed", exportedEvent(25, kind::TurnCompleted{{}}),
         "`#25` _" + dash + " turn completed " + dash + "_\n\n"},
        {"run finished", exportedEvent(26, kind::RunFinished{{RunFinished::Outcome::maxTurns}}),
         "`#26` _" + dash + " run maxTurns " + dash + "_\n\n"},
        {"recoverable error", exportedEvent(27, kind::Error{{true, "overloaded"}}),
         "`#27` \u26a0\ufe0f **recoverable**: overloaded\n\n"},
        {"fatal error", exportedEvent(28, kind::Error{{false, "auth failed"}}),
         "`#28` \u26a0\ufe0f **fatal**: auth failed\n\n"},
        {"note", exportedEvent(29, kind::Note{{"Autoship: shipped"}}), "`#29` _Autoship: shipped_\n\n"},
        {"raw", exportedEvent(30, kind::Raw{{JSONValue(JSONObject{{"a", JSONValue(1)}})}}, "stream_event"),
         "`#30` `raw[stream_event]` {\"a\":1}\n\n"},
        {"raw without a native type", exportedEvent(31, kind::Raw{{JSONValue(nullptr)}}),
         "`#31` `raw[?]` null\n\n"},
    };
    std::vector<AgentEvent> all;
    std::string allParagraphs;
    for (const EventParagraphCase& c : cases) {
        // Each event is first exported alone, so a wrong paragraph is reported under its own case
        // name rather than lost in one long comparison.
        EXPECT_EQ(conversationOf(ConversationExport::markdown(exportedChat(), std::nullopt, {c.event})),
                  c.paragraph)
            << c.name;
        all.push_back(c.event);
        allParagraphs += c.paragraph;
    }
    // Together, in the order given, with nothing between them; every one of them in the stream.
    const std::string document = ConversationExport::markdown(exportedChat(), std::nullopt, all);
    // Kinds without a paragraph add an empty string, so this also shows that a skipped event
    // leaves no stray blank line behind.
    EXPECT_EQ(conversationOf(document), allParagraphs);
    const ParsedMarkdown doc(document);
    ASSERT_FALSE(doc.codeBlocks.empty());
    // A utilization that is not a number has no JSON text: only that event is missing there.
    std::vector<AgentEvent> encodable;
    // The event with 1e300 stays in the list: it is finite and so can be written as JSON, even
    // though its paragraph shows "?".
    std::copy_if(all.begin(), all.end(), std::back_inserter(encodable),
                 [](const AgentEvent& e) { return e.seq != 24; });
    EXPECT_EQ(decodedLines(doc.codeBlocks.back()), encodable);
}

TEST(ConversationExport, LongPayloadsAreCutAtWholeCharacters) {
    // "e" and a combining acute accent: one character of three bytes.
    const std::string accented = "e\u0301";
    // Each accented character is two code points, so a limit counted in bytes or code points would
    // cut much earlier than one counted in whole characters.
    std::string long3000; // 2998 characters, 3000 with the canonical quotes
    for (int i = 0; i < 2998; ++i)
        long3000 += accented;
    // The opening quote and 1999 letters make the 2000 characters kept of a tool result. The
    // closing quote falls beyond the cut, and no mark is expected in its place.
    std::string firstOfResult = "\"";
    for (int i = 0; i < 1999; ++i)
        firstOfResult += accented;
    // Raw events are cut shorter: the quote and 499 letters make 500 characters.
    std::string firstOfRaw = "\"";
    for (int i = 0; i < 499; ++i)
        firstOfRaw += accented;

    const std::string document =
        ConversationExport::markdown(exportedChat(), std::nullopt,
                                     {exportedEvent(1, kind::ToolResult{{"c", JSONValue(long3000), false}}),
                                      exportedEvent(2, kind::Raw{{JSONValue(long3000)}})});

    EXPECT_EQ(conversationOf(document),
              "`#1` **Result**: " + firstOfResult + "\n\n`#2` `raw[?]` " + firstOfRaw + "\n\n");
}

TEST(ConversationExport, TheRawStreamReadsBackAndLeavesOutWhatCannotBeEncoded) {
    std::vector<AgentEvent> events = exportedEvents();
    // JSON has no way to write infinity, so this event cannot become a line of the stream. It sits
    // between two good ones to show that the export carries on after it.
    const AgentEvent unencodable = exportedEvent(
        6, kind::ToolCallCompleted{{"call-2", "Bash", JSONValue(std::numeric_limits<double>::infinity())}});
    events.push_back(unencodable);
    events.push_back(exportedEvent(7, kind::AssistantText{{"reply-2", "Fixed."}}));

    const std::string document = ConversationExport::markdown(exportedChat(), std::nullopt, events);
    const ParsedMarkdown doc(document);

    ASSERT_EQ(doc.codeBlocks.size(), 1u);
    const std::string& raw = doc.codeBlocks.back();
    std::vector<AgentEvent> encodable = events;
    // Index 5 is the sixth event, the one holding infinity.
    encodable.erase(encodable.begin() + 5);
    // Every event takes one line because line breaks inside strings are escaped in JSON, and each
    // line begins with a brace, so no event can close the fence around the stream.
    EXPECT_EQ(decodedLines(raw), encodable);
    // Its paragraph stays.
    EXPECT_NE(conversationOf(document).find("`#6` **Tool** `Bash`"), std::string::npos);
    // Slashes stay as they are and keys come sorted.
    EXPECT_NE(raw.find("\"command\":\"cat a/b\""), std::string::npos) << raw;
    // Compares the first places of both keys, which lie in the first event's line; "at" sorts
    // before "seq".
    EXPECT_LT(raw.find("\"at\""), raw.find("\"seq\""));
}

// With neither a project nor events, the project section is gone, while the conversation and raw
// sections keep their headings and the fence is present but empty.
TEST(ConversationExport, AChatWithoutEventsStillHasEverySection) {
    const ParsedMarkdown doc(ConversationExport::markdown(exportedChat(), std::nullopt, {}));
    EXPECT_EQ(doc.headings, (std::vector<std::string>{"# Morvane session export", "## Session",
                                                      "## Conversation", "## Raw events (JSONL)"}));
    ASSERT_EQ(doc.codeBlocks.size(), 1u);
    EXPECT_EQ(doc.codeBlocks.front(), "");
}

// Chat text as agents and people write it, Markdown included, and text that would run past its
// own paragraph: each keeps its rendering and leaves the document's sections whole.
struct RenderedTextCase {
    // Also used to build the note that follows the text, so names must differ from one another for
    // a missing note to be traced to its case.
    const char* name;
    std::string text;
    std::vector<std::string> html; // pieces the rendered chat must show
};

TEST(ConversationExport, ChatTextRendersWithoutLossOrBreakingTheDocument) {
    // In the list item case, the fence at the left margin does not close the inner one: it ends
    // the list and opens a new block, so "loose text" is expected as code. The comment inside a
    // code span matters because a line starting with `<!--` opens an HTML block before inline code
    // is considered. Markup the writer had already escaped must not be escaped twice.
    const std::vector<RenderedTextCase> cases{
        {"a table",
         "Timings:\n\n| step | ms |\n|---|---|\n| parse | 12 |",
         {"<table>", "<th>step</th>", "<td>parse</td>", "<td>12</td>"}},
        {"a closed fence holding a shorter one",
         "See:\n````md\n```\nnested\n```\n````\nafter it",
         {"<pre><code class=\"language-md\">```\nnested\n```\n</code></pre>", "after it"}},
        {"a fence left open",
         "Run this:\n```sh\nmake check",
         {"<code class=\"language-sh\">make check\n</code>"}},
        {"a tilde fence left open around a backtick one",
         "Look:\n~~~~\ninside\n```\nstill inside",
         {"<pre><code>inside\n```\nstill inside\n</code></pre>"}},
        {"a fence open inside a list item",
         "Steps:\n\n- build\n  ```\n  cmake --build",
         {"<li>build\n<pre><code>cmake --build\n"}},
        {"a fence open inside a quote",
         "Quote:\n> quoted\n> ```\n> in quote",
         {"<blockquote>", "in quote\n</code>"}},
        {"a fence closed past its list item",
         "Steps:\n\n- a\n  ```\n  code\n```\nloose text",
         {"<li>a\n<pre><code>code\n</code></pre>\n</li>\n</ul>\n<pre><code>loose text\n</code></pre>"}},
        {"an HTML comment left open", "Look <b>here</b>:\n<!-- unfinished", {"&lt;!-- unfinished"}},
        {"an HTML comment opened inside a code span", "a `b\n<!-- c`", {"&lt;!-- c"}},
        {"a script element", "<script>alert(1)</script>\nbye", {"&lt;script&gt;alert(1)&lt;/script&gt;"}},
        {"an HTML block", "before\n\n<div>inner</div>", {"&lt;div&gt;inner&lt;/div&gt;"}},
        {"inline HTML, code and a link",
         "use <b>bold</b>, `<i>` and <https://example.com/a>",
         {"use &lt;b&gt;bold&lt;/b&gt;", "<code>&lt;i&gt;</code>", "<a href=\"https://example.com/a\">"}},
        {"escaped markup stays as the writer had it", "a \\<b> and \\`x`", {"a &lt;b&gt; and `x`"}},
    };
    std::vector<AgentEvent> events;
    std::uint64_t seq = 0;
    for (const RenderedTextCase& c : cases) {
        // Every text is followed by a note. If the text leaves a block open, the note is swallowed
        // and no longer renders as a paragraph of its own.
        events.push_back(exportedEvent(++seq, kind::UserText{{"u", c.text}}));
        events.push_back(exportedEvent(++seq, kind::Note{{"after " + std::string(c.name)}}));
    }
    Session chat = exportedChat();
    // The title is printed in a list item near the top, so a line break, fence or comment getting
    // through from it could take over everything below.
    chat.title = "Markup\n```\n<!-- in the title";

    const std::string document = ConversationExport::markdown(chat, std::nullopt, events);
    const std::string html = renderedHTML(document);
    ASSERT_FALSE(html.empty());

    for (const RenderedTextCase& c : cases) {
        for (const std::string& piece : c.html)
            EXPECT_NE(html.find(piece), std::string::npos) << c.name << ": " << piece << "\n" << html;
        // The event after each one is still a paragraph of its own.
        EXPECT_NE(html.find("<em>after " + std::string(c.name) + "</em></p>"), std::string::npos) << c.name;
    }
    // Nothing was dropped as raw HTML, and the sections are all there, once each.
    EXPECT_EQ(html.find("raw HTML omitted"), std::string::npos);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    // Session, Conversation and Raw events; there is no project here. A heading swallowed by a
    // block would lower the count.
    EXPECT_EQ(exportOccurrences(html, "<h2>"), 3u) << html;
    EXPECT_NE(html.find("<h2>Conversation</h2>"), std::string::npos);
    // The heading, the sentence and the code block must follow each other directly. The match
    // stops at the opening brace because the quotes in the JSON are escaped in HTML.
    EXPECT_NE(html.find("<h2>Raw events (JSONL)</h2>\n<p>Full normalized event stream for debugging:</p>\n"
                        "<pre><code class=\"language-jsonl\">{"),
              std::string::npos);
    EXPECT_TRUE(html.ends_with("</code></pre>\n"))
        << html.substr(html.size() - std::min<std::size_t>(200, html.size()));

    // The stream is the last block and reads back whole.
    const ParsedMarkdown doc(document);
    EXPECT_TRUE(doc.htmlBlocks.empty());
    ASSERT_FALSE(doc.codeBlocks.empty());
    // The stream holds the texts as they were given, so escaping done for the conversation must
    // not reach it.
    EXPECT_EQ(decodedLines(doc.codeBlocks.back()), events);
}

// Text pieced together from the lines that open and close blocks, in many orders: whatever a
// message holds, the event after it is still a paragraph of its own and the raw stream is still
// the document's last block.
TEST(ConversationExport, NoMixOfBlockMarkupSwallowsTheSectionsAfterIt) {
    // Fences of several lengths and indents, list and quote markers, HTML openers and closers,
    // unfinished code spans and escapes. Most are harmless alone; the trouble comes from their
    // order.
    const std::vector<std::string> pieces{
        "```",    "````",    "~~~",      "  ```",     "    ```", "\t```",    "```js",     "``` a`b",
        "- item", "  - sub", "1. one",   "2) two",    "-",       "> quote",  "> ```",     ">",
        "",       "  ",      "text",     "    code",  "* * *",   "===",      "## head",   "   ~~~ x",
        "<!-- c", "-->",     "<script>", "</script>", "<div>",   "<?php",    "<![CDATA[", "]]>",
        "a `b",   "c`",      "<!x",      "> - ```",   "- > ```", "   - ```", "\\```",     "&lt;",
    };
    // The plain newline is listed three times so that it is drawn more often. CommonMark also ends
    // a line at a carriage return, alone or before a newline, so a block can open after one.
    const std::vector<std::string> breaks{"\n", "\n", "\n", "\r\n", "\r"};
    // The fixed seed gives the same texts on each run of a build, so a failing round can be
    // repeated.
    std::mt19937 random(20240501);
    for (int round = 0; round < 300; ++round) {
        std::string text = "x";
        // Between one and eight pieces follow the starting "x".
        const int lines = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < lines; ++i)
            text += breaks[random() % breaks.size()] + pieces[random() % pieces.size()];
        const std::vector<AgentEvent> events{exportedEvent(1, kind::UserText{{"u", text}}),
                                             exportedEvent(2, kind::Note{{"sentinel"}})};

        const std::string document = ConversationExport::markdown(exportedChat(), std::nullopt, events);
        const ParsedMarkdown doc(document);

        EXPECT_TRUE(doc.htmlBlocks.empty()) << ::testing::PrintToString(text);
        EXPECT_NE(std::find(doc.paragraphs.begin(), doc.paragraphs.end(), "#2 sentinel"),
                  doc.paragraphs.end())
            << ::testing::PrintToString(text) << "\n"
            << document;
        ASSERT_FALSE(doc.codeBlocks.empty()) << ::testing::PrintToString(text);
        EXPECT_EQ(decodedLines(doc.codeBlocks.back()), events) << ::testing::PrintToString(text);
        ASSERT_FALSE(doc.headings.empty());
        // Only the last heading is checked, because a message may rightly produce headings of its
        // own from "## head" or from text above "===".
        EXPECT_EQ(doc.headings.back(), "## Raw events (JSONL)") << ::testing::PrintToString(text);
    }
}

// A title and an identifier with the whole file name expected from them.
struct FileNameCase {
    const char* name;
    std::string title;
    std::string id;
    std::string expected;
};

TEST(ConversationExport, SuggestedFileNames) {
    // The title is lowercased, letters beyond ASCII included, and each run of spaces and
    // punctuation becomes one hyphen, with none left at the ends. A title with nothing to keep
    // becomes "session". The name ends with the first eight characters of the identifier, or all
    // of it when it is shorter.
    const std::vector<FileNameCase> cases{
        {"words and punctuation", "Fix: login / SSO (beta)!", "a1b2c3d4e5f6",
         "morvane-fix-login-sso-beta-a1b2c3d4.md"},
        {"empty title", "", "0123456789abcdef", "morvane-session-01234567.md"},
        {"only punctuation", "?!: / ()", "5c4a7c4e-aaaa", "morvane-session-5c4a7c4e.md"},
        {"letters beyond ASCII", "Über Straße", "0123456789abcdef", "morvane-über-straße-01234567.md"},
        {"another script", "修复 登录", "0123456789abcdef", "morvane-修复-登录-01234567.md"},
        {"a short identifier", "Notes", "abc", "morvane-notes-abc.md"},
    };
    for (const FileNameCase& c : cases) {
        Session chat = exportedChat();
        chat.title = c.title;
        chat.id = SessionID(c.id);
        EXPECT_EQ(ConversationExport::suggestedFileName(chat), c.expected) << c.name;
    }
}

TEST(ConversationExport, ALongTitleIsCutToAFileNameThatCanBeSaved) {
    // `slugStart` is how the name must go on after "morvane-".
    struct LongCase {
        const char* name;
        std::string title;
        std::string slugStart;
    };
    // All three titles are far longer than the room for them, so each one is cut.
    std::string ascii, accented, separated;
    for (int i = 0; i < 400; ++i)
        ascii += 'a';
    for (int i = 0; i < 300; ++i)
        accented += "\u00e9"; // two bytes each: 235 bytes of room is not a whole number of them
    // Words of four letters and a space, placed so that a cut by bytes alone would end in "-".
    for (int i = 0; i < 80; ++i)
        separated += "word ";
    for (const LongCase& c : std::vector<LongCase>{{"ASCII", ascii, "aaaa"},
                                                   {"two-byte letters", accented, "\u00e9\u00e9"},
                                                   {"words", separated, "word-word"}}) {
        Session chat = exportedChat();
        chat.title = c.title;
        const std::string name = ConversationExport::suggestedFileName(chat);
        // The limit is 255 bytes, not characters. "morvane-" takes 8 and "-01234567.md" takes 12,
        // which leaves 235 for the slug. The ASCII title fills them all; 117 two-byte letters take
        // 234, giving a name of 254 bytes.
        EXPECT_LE(name.size(), 255u) << c.name;
        // Guards against cutting far more than needed: giving up part of a character or a trailing
        // hyphen costs just a few bytes.
        EXPECT_GE(name.size(), 250u) << c.name;
        EXPECT_TRUE(name.starts_with("morvane-" + c.slugStart)) << name;
        EXPECT_TRUE(name.ends_with("-01234567.md")) << name;
        // 235 bytes of "word-" are exactly 47 words with a hyphen at the end. Keeping that hyphen
        // would put two in a row before the identifier.
        EXPECT_EQ(name.find("--"), std::string::npos) << name;
        // The slug is the start of the whole one, cut between two characters.
        const std::string whole = Slug::sanitize(c.title, "session");
        // Takes off the 8 bytes of "morvane-" and the ending, leaving the slug as it was cut.
        const std::string slug = name.substr(8, name.size() - 8 - std::string("-01234567.md").size());
        ASSERT_TRUE(whole.starts_with(slug)) << name;
        const std::string_view next = std::string_view(whole).substr(slug.size());
        // Something must be left over, otherwise the title was not cut and the check below would
        // have no byte to look at.
        ASSERT_FALSE(next.empty());
        // In UTF-8 a byte whose top two bits are 10 continues a character. For "é", stored as C3
        // A9, a cut before C3 passes, while a cut before A9 gives 0x80 and fails.
        EXPECT_TRUE(next.front() == '-' || (static_cast<unsigned char>(next.front()) & 0xC0) != 0x80) << name;
    }
}

} // namespace
} // namespace morvane
