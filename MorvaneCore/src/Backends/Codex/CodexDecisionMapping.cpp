/*
 * Translates between the app-server's approval messages and the application's own types, keeping
 * no state between calls. On the way out a Decision becomes a word or a permissions reply, in the
 * current or the legacy vocabulary. On the way in a request's command is read as a line and
 * unwrapped to the script its shell would run; the review fields and the worktree guard both work
 * from that pair. User input and a turn's closing status are converted here too.
 */
#include "MorvaneCore/Backends/Codex/CodexDecisionMapping.h"

#include <array>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "MorvaneCore/Commands/RiskClassifier.h"
#include "MorvaneCore/Commands/ShellLexer.h"
#include "MorvaneCore/Commands/WorktreeMutationGuard.h"

namespace morvane {

namespace {

// The four answers of one vocabulary, in the order allow, allow always, deny, cancel run.
using Vocabulary = std::array<std::string_view, 4>;

// Position carries the meaning, since wordFor picks words by index. Reordering an entry would
// change the answer sent: index 2 has to remain the refusal in both tables.
constexpr Vocabulary currentVocabulary{"accept", "acceptForSession", "decline", "cancel"};
constexpr Vocabulary legacyVocabulary{"approved", "approved_for_session", "denied", "abort"};

std::string wordFor(const Decision& decision, const Vocabulary& words) {
    return std::visit(
        [&](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, Decision::Allow>)
                return std::string(words[0]);
            else if constexpr (std::is_same_v<C, Decision::AllowAlways>)
                return std::string(words[1]);
            else if constexpr (std::is_same_v<C, Decision::Deny>)
                return std::string(words[2]);
            else {
                // A new kind of decision stops the build here instead of being answered as a
                // cancelled run.
                static_assert(std::is_same_v<C, Decision::CancelRun>);
                return std::string(words[3]);
            }
        },
        decision.value);
}

// The functions below treat each method not named here as a shell request, so a new file-change
// method has to be added to this test.
bool isFileChangeMethod(std::string_view method) {
    return method == "item/fileChange/requestApproval" || method == "applyPatchApproval";
}

const std::string* stringParam(const JSONValue& params, std::string_view key) {
    const JSONValue* value = params[key];
    return value ? value->stringValue() : nullptr;
}

// A shell whose `-c` script is what the app-server really runs: it wraps every command it asks
// about in one ("/bin/bash -lc '<cmd>'").
bool isWrappingShell(std::string_view word) {
    // Only the last path component counts: "/usr/bin/zsh" and "zsh" both match, "/opt/zsh/run"
    // does not.
    const auto slash = word.rfind('/');
    if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
    return word == "bash" || word == "sh" || word == "zsh" || word == "dash";
}

// The script of `shell [flags] -c script` given as words, when the script is the last word and
// the flags are only ones that take no value (so no flag's value is mistaken for the script).
std::optional<std::string> scriptOfWrapper(const std::vector<std::string>& words) {
    // Three words are the least a wrapper can have: the shell, a flag and the script.
    if (words.size() < 3 || !isWrappingShell(words[0])) return std::nullopt;
    bool command = false;
    std::size_t i = 1;
    for (; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--login") continue;
        // The first word that is not a flag ends the loop and is taken for the script; a lone "-"
        // ends it as well.
        if (w.size() < 2 || w[0] != '-') break;
        for (std::size_t k = 1; k < w.size(); ++k) {
            // Every letter of a bundled flag must be one of these. "-lc" passes at k = 1 and k = 2
            // and sets `command`; "-o" is refused, as its value (as in "-o pipefail") would
            // otherwise pass for the script.
            if (w.find_first_of("clexu", k) != k) return std::nullopt;
            if (w[k] == 'c') command = true;
        }
    }
    // The script must be the last word. "bash -lc ls" stops at i = 2 of 3 words and passes; "bash
    // -c ls x" stops at i = 2 of 4 and is refused. Flags alone leave i at the end and are refused
    // as well.
    if (!command || i + 1 != words.size()) return std::nullopt;
    return words[i];
}

// Whether the lexer's words say everything the shell would do with this line: nothing outside
// single quotes that it would expand, redirect, escape or run in the background (the lexer reads
// none of that, so "bash -lc 'x'>out" would otherwise pass for a script "x>out").
bool isPlainlyQuoted(std::string_view line) {
    // Holds the quote character the scan is inside of, or 0 outside quotes.
    char quote = 0;
    for (char c : line) {
        if (quote == '\'') {
            if (c == '\'') quote = 0;
        } else if (quote == '"') {
            // Double quotes still let the shell expand `$` and backticks and honour backslashes,
            // so those are refused there, while single quotes make everything literal.
            if (c == '"')
                quote = 0;
            else if (c == '$' || c == '`' || c == '\\')
                return false;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (std::string_view("<>&|;()`$\\\n\r").find(c) != std::string_view::npos) {
            return false;
        }
    }
    // A quote left open means the line is incomplete, so its words cannot be relied on.
    return quote == 0;
}

// An empty result means "not a lone wrapper", not "no command"; the caller then keeps the line as
// it stands.
std::optional<std::string> scriptOfWrapperLine(std::string_view line) {
    if (!isPlainlyQuoted(line)) return std::nullopt;
    const ShellLexer::HeredocStrip stripped = ShellLexer::stripHeredocs(line);
    if (!stripped.bodies.empty()) return std::nullopt;
    const std::vector<std::string> segments = ShellLexer::splitSegments(stripped.flattened);
    if (segments.size() != 1) return std::nullopt;
    return scriptOfWrapper(ShellLexer::tokenize(segments[0]));
}

// Wrappers inside wrappers are read too, a few levels deep; each level is shorter than the last.
constexpr int maxWrapperDepth = 4;

std::string innermostScript(std::string script) {
    for (int depth = 0; depth < maxWrapperDepth; ++depth) {
        // "bash -lc \"sh -c 'ls'\"" becomes "sh -c 'ls'", then "ls", where the third pass finds no
        // wrapper and stops. Beyond the depth limit the remaining text is returned unread.
        std::optional<std::string> inner = scriptOfWrapperLine(script);
        if (!inner) break;
        script = std::move(*inner);
    }
    return script;
}

bool isPlainShellWord(std::string_view word) {
    // An empty word has to be quoted, or it would vanish from the joined line.
    if (word.empty()) return false;
    for (char c : word) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
        if (!plain) return false;
    }
    return true;
}

void appendShellQuoted(std::string& out, std::string_view word) {
    if (isPlainShellWord(word)) {
        out += word;
        return;
    }
    out += '\'';
    for (char c : word) {
        // Nothing can be escaped inside single quotes, so the quote is closed, a double-quoted one
        // is added, and it is opened again: it's becomes 'it'"'"'s'.
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    out += '\'';
}

// The command of a shell request, as one line and as the script that line runs. `readable` is
// false when the params hold no command we can read (absent, or neither a string nor an array of
// strings): then nobody can tell what would run.
struct ShellCommand {
    // The command as it was asked for, wrapper included. For the array /bin/bash, -lc, "git
    // status" this is "/bin/bash -lc 'git status'", while `script` is "git status".
    std::string line;
    std::string script;
    bool readable = false;
};

ShellCommand shellCommand(const JSONValue& params) {
    const JSONValue* command = params["command"];
    if (!command) return {};
    if (const std::string* text = command->stringValue()) return {*text, innermostScript(*text), true};
    const JSONArray* argv = command->arrayValue();
    if (!argv || argv->empty()) return {};
    std::vector<std::string> words;
    words.reserve(argv->size());
    std::string line;
    for (const JSONValue& element : *argv) {
        const std::string* word = element.stringValue();
        // One element that is not a string makes the whole command unreadable; leaving it out
        // would show a command other than the real one.
        if (!word) return {};
        if (!line.empty()) line += ' ';
        appendShellQuoted(line, *word);
        words.push_back(*word);
    }
    // The array's words are already separate, so the outer wrapper is read from them directly,
    // without quoting and lexing them again. Wrappers inside the script are then peeled off as
    // text.
    std::optional<std::string> script = scriptOfWrapper(words);
    return {line, innermostScript(script ? std::move(*script) : line), true};
}

} // namespace

namespace CodexDecisionMapping {

std::string reviewDecision(const Decision& decision) {
    return wordFor(decision, currentVocabulary);
}

std::string reviewDecisionV1(const Decision& decision) {
    return wordFor(decision, legacyVocabulary);
}

JSONValue reviewReply(const Decision& decision) {
    return JSONValue::object({{"decision", reviewDecision(decision)}});
}

JSONValue reviewReplyV1(const Decision& decision) {
    return JSONValue::object({{"decision", reviewDecisionV1(decision)}});
}

JSONValue permissionsReply(const Decision& decision, const JSONValue& requestedPermissions) {
    if (decision.is<Decision::Allow>())
        return JSONValue::object({{"permissions", requestedPermissions}, {"scope", "turn"}});
    if (decision.is<Decision::AllowAlways>())
        return JSONValue::object({{"permissions", requestedPermissions}, {"scope", "session"}});
    // This reply has no word for a refusal; granting an empty set expresses it. Deny and CancelRun
    // both end here.
    return JSONValue::object({{"permissions", JSONObject{}}, {"scope", "turn"}});
}

} // namespace CodexDecisionMapping

namespace CodexAppServerRequests {

CodexReviewFields reviewApprovalFields(const JSONRPCConnection::InboundRequest& request) {
    if (isFileChangeMethod(request.method)) {
        if (const std::string* reason = stringParam(request.params, "reason"))
            return {"Edit", JSONValue::object({{"reason", *reason}}), *reason, Risk::write};
        return {"Edit", JSONObject{}, "Apply file changes", Risk::write};
    }
    const ShellCommand command = shellCommand(request.params);
    // Title and risk are taken from the script, so "bash -lc 'rm -rf x'" is judged as an rm and
    // not as a bash. The input still shows the full line.
    const JSONValue script = JSONValue::object({{"command", command.script}});
    return {"Bash", JSONValue::object({{"command", command.line}}), RiskClassifier::title("Bash", script),
            command.readable ? RiskClassifier::classify("Bash", script) : Risk::unknown};
}

bool concernsMorvaneMCP(const JSONValue& params) {
    // The server may be named under any of these keys, and a match on one is enough.
    for (std::string_view key : {"server", "serverName", "mcpServer"}) {
        const std::string* value = stringParam(params, key);
        if (value && *value == "morvane") return true;
    }
    for (std::string_view key : {"tool", "toolName", "name"}) {
        const std::string* value = stringParam(params, key);
        // The prefix has to match with its closing underscores: "mcp__morvane__x" is ours,
        // "mcp__morvane2__x" is not.
        if (value && (*value == "morvane" || value->starts_with("mcp__morvane__"))) return true;
    }
    return false;
}

std::optional<std::string> worktreeDenialReason(const JSONRPCConnection::InboundRequest& request) {
    if (isFileChangeMethod(request.method)) return std::nullopt;
    const ShellCommand command = shellCommand(request.params);
    // The script is judged first; the whole line follows only if it differs, so that unwrapping
    // never hides from the guard something it would have refused.
    if (std::optional<std::string> reason = WorktreeMutationGuard::denialReason(command.script))
        return reason;
    if (command.script == command.line) return std::nullopt;
    return WorktreeMutationGuard::denialReason(command.line);
}

// Answers only when the worktree guard refuses. An empty result is no approval: the request still
// has to be decided.
std::optional<JSONValue> immediateReviewReply(const JSONRPCConnection::InboundRequest& request, bool legacy) {
    if (!worktreeDenialReason(request)) return std::nullopt;
    const Decision decline = Decision::deny();
    return legacy ? CodexDecisionMapping::reviewReplyV1(decline) : CodexDecisionMapping::reviewReply(decline);
}

// Parts keep their order and each becomes one text item. An attachment is represented by its file
// name alone, not by its content.
JSONValue userInput(const AgentInput& input) {
    JSONArray items;
    items.reserve(input.parts.size());
    for (const AgentInput::Part& part : input.parts) {
        std::string text;
        if (const auto* plain = part.payloadIf<AgentInput::Part::Text>()) {
            text = plain->text;
        } else if (const auto* context = part.payloadIf<AgentInput::Part::Context>()) {
            text = "[" + context->label + "]\n" + context->body;
        } else if (const auto* file = part.payloadIf<AgentInput::Part::Attachment>()) {
            text = "[Attached file: " + file->filename + "]";
        }
        items.push_back(
            JSONValue::object({{"type", "text"}, {"text", std::move(text)}, {"text_elements", JSONArray{}}}));
    }
    return items;
}

// Our own interrupt outranks the reported status: "failed" after an interrupt still counts as
// interrupted. An absent or unfamiliar status falls through to completed.
RunFinished::Outcome outcome(const std::optional<std::string>& status, bool interrupted) {
    if (interrupted) return RunFinished::Outcome::interrupted;
    if (status == "interrupted") return RunFinished::Outcome::interrupted;
    if (status == "failed") return RunFinished::Outcome::errored;
    return RunFinished::Outcome::completed;
}

} // namespace CodexAppServerRequests

} // namespace morvane
