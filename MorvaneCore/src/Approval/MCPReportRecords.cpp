/*
 * Receives the activity reports that reporters post over HTTP and passes them on as typed records.
 * The four event handlers share one path: the bearer token picks a handler from that report's
 * table, the body is parsed into zero or more records, and the handler gets them one by one in
 * order. Parsing is lenient: absent or wrongly typed members take defaults instead of failing the
 * report. The sender sees only 401 for a token not in the table, or 202 for everything else,
 * including a body that yields no records.
 */
#include "MorvaneCore/Approval/MCPReportRecords.h"

#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

namespace {

using GitReportCall = MCPReportRecords::GitReportCall;
using GhReportCall = MCPReportRecords::GhReportCall;
using CommandReportCall = MCPReportRecords::CommandReportCall;
using ShellReportCall = MCPReportRecords::ShellReportCall;
using ShellKind = ShellReportCall::Kind;

// Member readers. Each takes the member only when it has the expected JSON type, and never
// converts between types; a value that is not an object has no members.

std::optional<std::string> stringMember(const JSONValue& value, std::string_view key) {
    const JSONValue* member = value[key];
    if (!member) return std::nullopt;
    const std::string* text = member->stringValue();
    if (!text) return std::nullopt;
    return *text;
}

// The fallback covers a wrong type as well as absence: a "cwd" of 5 with the fallback "" reads as
// "".
std::string stringMember(const JSONValue& value, std::string_view key, std::string fallback) {
    return stringMember(value, key).value_or(std::move(fallback));
}

// A whole number within the signed 64-bit range; 1.5, "2" and 1e30 all read as missing.
std::optional<std::int64_t> intMember(const JSONValue& value, std::string_view key) {
    const JSONValue* member = value[key];
    return member ? member->intValue() : std::nullopt;
}

// The result does not show whether the fallback was used. A report without "exitCode" is therefore
// recorded as 0, the same as a command that succeeded.
std::int64_t intMember(const JSONValue& value, std::string_view key, std::int64_t fallback) {
    return intMember(value, key).value_or(fallback);
}

bool boolMember(const JSONValue& value, std::string_view key) {
    const JSONValue* member = value[key];
    return member ? member->boolValue().value_or(false) : false;
}

// The string elements of an array member, in order; other elements are dropped.
std::vector<std::string> stringsMember(const JSONValue& value, std::string_view key) {
    // Dropping elements shifts those after them: ["git", 1, "log"] becomes "git", "log".
    std::vector<std::string> strings;
    const JSONValue* member = value[key];
    const JSONArray* array = member ? member->arrayValue() : nullptr;
    if (!array) return strings;
    for (const JSONValue& element : *array)
        if (const std::string* text = element.stringValue()) strings.push_back(*text);
    return strings;
}

// Null means that there is no such array, while an empty array gives a non-null pointer. The
// pointer refers into the given value and must not outlive it.
const JSONArray* arrayMember(const JSONValue& value, std::string_view key) {
    const JSONValue* member = value[key];
    return member ? member->arrayValue() : nullptr;
}

// Fills the report by position, so both report types must declare these five members in this
// order. The subcommand and session stay optional, which keeps an absent one distinct from an
// empty one.
template <class Report> Report parseInvocationReport(const JSONValue& body) {
    return Report{stringsMember(body, "argv"), stringMember(body, "cwd", ""), intMember(body, "exitCode", 0),
                  stringMember(body, "subcommand"), stringMember(body, "sessionId")};
}

// The kind of one shell event; nothing for a kind this server does not know.
std::optional<ShellKind> shellKind(const JSONValue& event) {
    const auto kind = stringMember(event, "kind");
    if (!kind) return std::nullopt;
    const std::string& name = *kind;
    if (name == "exec")
        return ShellKind::exec(stringsMember(event, "argv"), stringMember(event, "cwd", ""),
                               intMember(event, "exitCode", 0), intMember(event, "durationMs"));
    if (name == "cd") return ShellKind::cd(stringMember(event, "from", ""), stringMember(event, "to", ""));
    if (name == "export")
        return ShellKind::export_(stringMember(event, "op", "export"), stringsMember(event, "names"));
    // A redirect that names no descriptor counts as one of standard output, descriptor 1. Its
    // target stays optional, so a missing one is not confused with an empty name.
    if (name == "redirect")
        return ShellKind::redirect(stringMember(event, "op", ""), intMember(event, "fd", 1),
                                   stringMember(event, "target"), intMember(event, "bytes", 0),
                                   boolMember(event, "truncated"), stringMember(event, "hash", ""),
                                   stringMember(event, "previewB64", ""));
    if (name == "cmdsub")
        return ShellKind::cmdsub(intMember(event, "bytes", 0), boolMember(event, "truncated"),
                                 stringMember(event, "hash", ""), stringMember(event, "previewB64", ""));
    if (name == "pipe")
        return ShellKind::pipe(intMember(event, "pipelineId", 0), intMember(event, "fromIndex", 0),
                               intMember(event, "toIndex", 0), intMember(event, "bytes", 0),
                               boolMember(event, "truncated"), stringMember(event, "hash", ""),
                               stringMember(event, "previewB64", ""));
    if (name == "fallback")
        return ShellKind::fallback(stringMember(event, "reason", ""), stringMember(event, "input", ""));
    if (name == "dropped") return ShellKind::dropped(intMember(event, "count", 0));
    return std::nullopt;
}

HTTPResponse acceptedResponse() {
    HTTPResponse response;
    response.status = 202;
    response.statusText = "Accepted";
    return response;
}

// The shared path of all four event kinds. The parse argument must return a container of records,
// since each one is moved into its own handler call.
template <class Handler, class Parse>
HTTPResponse handleReport(const HTTPRequest& request,
                          const std::map<std::string, Handler, std::less<>>& table, Parse parse) {
    const std::string_view token = request.bearerToken();
    // A request without a usable bearer token is never let in, whatever sits under the empty key.
    const auto found = token.empty() ? table.end() : table.find(token);
    if (found == table.end()) return invalidBearerTokenResponse();
    // Our own copy: the handler may unregister its token (and so destroy the table's copy)
    // while later records of this request are still to come.
    const Handler handler = found->second;

    // Parsed only after the token was accepted, so a request that gets 401 never has its body read
    // as JSON.
    std::optional<JSONValue> body;
    try {
        body = JSONValue::parse(request.body);
    } catch (const JSONError&) {
        // Reporters fire and forget: an unreadable body is acknowledged like any other.
    }
    // Unreadable JSON and a body that parses to no records both end the same way: the handler is
    // not called and the reply is still 202.
    if (body)
        for (auto& record : parse(*body))
            handler(std::move(record));
    return acceptedResponse();
}

} // namespace

// Gives a copy with the same event and session but another environment; the record it is called on
// stays unchanged.
ShellReportCall ShellReportCall::attributed(TolmEnvironment environment) const {
    return ShellReportCall{kind, sessionID, std::move(environment)};
}

// Always yields one record, even for a body that is not an object: "[]" gives an empty argv, an
// empty cwd and exit code 0.
MCPReportRecords::GitReportCall MCPReportRecords::parseGitReport(const JSONValue& body) {
    return parseInvocationReport<GitReportCall>(body);
}

MCPReportRecords::GhReportCall MCPReportRecords::parseGhReport(const JSONValue& body) {
    return parseInvocationReport<GhReportCall>(body);
}

// Accepts two shapes, a single command or a batch of events. The session is read once from the
// outer body and shared by every record of a batch.
std::vector<CommandReportCall> MCPReportRecords::parseCommandReports(const JSONValue& body) {
    const auto sessionID = stringMember(body, "sessionId");
    std::vector<CommandReportCall> records;

    // Anything not marked as a batch, including a body without a "type", is read as one command
    // from the shim.
    if (stringMember(body, "type") != "command-batch") {
        records.push_back(CommandReportCall{
            stringMember(body, "command"), stringsMember(body, "argv"), stringMember(body, "commandLine"),
            stringMember(body, "cwd", ""), intMember(body, "exitCode", 0), intMember(body, "durationMs"),
            stringMember(body, "stdout", ""), stringMember(body, "stderr", ""), boolMember(body, "truncated"),
            CommandReportCall::Source::shim, sessionID});
        return records;
    }

    const JSONArray* events = arrayMember(body, "events");
    // A batch without an "events" array gives no records at all, whereas the single form always
    // gives one.
    if (!events) return records;
    records.reserve(events->size());
    for (const JSONValue& event : *events) {
        // Traced events supply just these members; the command, argv and output fields keep the
        // record's defaults. An event that is not an object is not skipped but becomes a record of
        // fallback values.
        CommandReportCall record;
        record.commandLine = stringMember(event, "line", "");
        record.cwd = stringMember(event, "cwd", "");
        record.exitCode = intMember(event, "exitCode", 0);
        record.durationMs = intMember(event, "durationMs");
        record.source = CommandReportCall::Source::tracer;
        record.sessionID = sessionID;
        records.push_back(std::move(record));
    }
    return records;
}

// Stricter than the command parser: the type has to match exactly, and events of unknown or
// missing kind are left out while the rest keep their order.
std::vector<ShellReportCall> MCPReportRecords::parseShellBatch(const JSONValue& body) {
    std::vector<ShellReportCall> records;
    if (stringMember(body, "type") != "shell-batch") return records;

    const auto sessionID = stringMember(body, "sessionId");
    // Built once from the outer body and copied into each record, so a whole batch belongs to one
    // environment.
    const auto environment =
        TolmEnvironment::fromWire(stringMember(body, "environmentKind"), stringMember(body, "environmentId"),
                                  stringMember(body, "environmentLabel"));

    const JSONArray* events = arrayMember(body, "events");
    if (!events) return records;
    // An upper bound, as events of unknown kind add no record.
    records.reserve(events->size());
    for (const JSONValue& event : *events)
        if (auto kind = shellKind(event))
            records.push_back(ShellReportCall{std::move(*kind), sessionID, environment});
    return records;
}

// The same reply serves a missing, an empty and an unknown token, so the sender cannot tell which
// it was.
HTTPResponse invalidBearerTokenResponse() {
    HTTPResponse response;
    response.status = 401;
    response.statusText = "Unauthorized";
    response.contentType = "application/json";
    response.body = R"({"error":"invalid bearer token"})";
    return response;
}

HTTPResponse handleGitEvent(const HTTPRequest& request, const MCPReportTables& tables) {
    // A git report is a single record, wrapped in a vector of one to fit the loop in handleReport.
    return handleReport(request, tables.git, [](const JSONValue& body) {
        return std::vector<GitReportCall>{MCPReportRecords::parseGitReport(body)};
    });
}

HTTPResponse handleGhEvent(const HTTPRequest& request, const MCPReportTables& tables) {
    return handleReport(request, tables.gh, [](const JSONValue& body) {
        return std::vector<GhReportCall>{MCPReportRecords::parseGhReport(body)};
    });
}

HTTPResponse handleCommandEvent(const HTTPRequest& request, const MCPReportTables& tables) {
    // This parser already returns a vector, so it is passed as it is; a batch of three events
    // leads to three handler calls.
    return handleReport(request, tables.command, &MCPReportRecords::parseCommandReports);
}

HTTPResponse handleShellEvent(const HTTPRequest& request, const MCPReportTables& tables) {
    return handleReport(request, tables.shell, &MCPReportRecords::parseShellBatch);
}

} // namespace morvane
