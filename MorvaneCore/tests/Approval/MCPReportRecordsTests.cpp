#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneCore/Approval/MCPReportRecords.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {
namespace {

using GitReportCall = MCPReportRecords::GitReportCall;
using GhReportCall = MCPReportRecords::GhReportCall;
using CommandReportCall = MCPReportRecords::CommandReportCall;
using ShellReportCall = MCPReportRecords::ShellReportCall;
using ShellReportKind = ShellReportCall::Kind;
using Source = CommandReportCall::Source;

constexpr const char* token = "tok-123";

HTTPRequest reportRequest(std::string_view path, std::string body, std::optional<std::string> authorization) {
    HTTPRequest request;
    request.method = "POST";
    request.path = std::string(path);
    if (authorization) request.headers["authorization"] = *authorization;
    request.body = std::move(body);
    return request;
}

HTTPRequest reportRequest(std::string_view path, std::string body) {
    return reportRequest(path, std::move(body), std::string("Bearer ") + token);
}

void expectAccepted(const HTTPResponse& response) {
    EXPECT_EQ(response.status, 202);
    EXPECT_EQ(response.statusText, "Accepted");
    EXPECT_FALSE(response.contentType.has_value());
    EXPECT_EQ(response.body, "");
}

void expectRefused(const HTTPResponse& response) {
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.statusText, "Unauthorized");
    EXPECT_EQ(response.contentType, std::optional<std::string>("application/json"));
    EXPECT_EQ(response.body, R"({"error":"invalid bearer token"})");
}

// The four tables with recording handlers; `tokenFor` decides, per table, which token (if any)
// the handler sits under.
class MCPReportEndpointTest : public ::testing::Test {
protected:
    std::vector<GitReportCall> gitCalls;
    std::vector<GhReportCall> ghCalls;
    std::vector<CommandReportCall> commandCalls;
    std::vector<ShellReportCall> shellCalls;
    MCPReportTables tables;

    void registerAll(const std::string& under = token) {
        tables.git[under] = [this](GitReportCall call) { gitCalls.push_back(std::move(call)); };
        tables.gh[under] = [this](GhReportCall call) { ghCalls.push_back(std::move(call)); };
        tables.command[under] = [this](CommandReportCall call) { commandCalls.push_back(std::move(call)); };
        tables.shell[under] = [this](ShellReportCall call) { shellCalls.push_back(std::move(call)); };
    }

    std::size_t totalCalls() const {
        return gitCalls.size() + ghCalls.size() + commandCalls.size() + shellCalls.size();
    }

    std::vector<GitReportCall> git(const std::string& body) {
        gitCalls.clear();
        expectAccepted(handleGitEvent(reportRequest(MCPReportRecords::gitEventPath, body), tables));
        return gitCalls;
    }
    std::vector<GhReportCall> gh(const std::string& body) {
        ghCalls.clear();
        expectAccepted(handleGhEvent(reportRequest(MCPReportRecords::ghEventPath, body), tables));
        return ghCalls;
    }
    std::vector<CommandReportCall> command(const std::string& body) {
        commandCalls.clear();
        expectAccepted(handleCommandEvent(reportRequest(MCPReportRecords::commandEventPath, body), tables));
        return commandCalls;
    }
    std::vector<ShellReportCall> shell(const std::string& body) {
        shellCalls.clear();
        expectAccepted(handleShellEvent(reportRequest(MCPReportRecords::shellEventPath, body), tables));
        return shellCalls;
    }
};

using Endpoint = HTTPResponse (*)(const HTTPRequest&, const MCPReportTables&);

struct EndpointCase {
    std::string name;
    Endpoint handle;
    std::string body; // a body that yields at least one record on that endpoint
};

const std::vector<EndpointCase>& endpoints() {
    static const std::vector<EndpointCase> all = {
        {"git", &handleGitEvent, R"({"argv":["git","status"]})"},
        {"gh", &handleGhEvent, R"({"argv":["gh","pr","list"]})"},
        {"command", &handleCommandEvent, R"({"command":"make"})"},
        {"shell", &handleShellEvent, R"({"type":"shell-batch","events":[{"kind":"dropped","count":1}]})"},
    };
    return all;
}

TEST(MCPReportPathsTest, AreTheFixedPaths) {
    EXPECT_EQ(MCPReportRecords::gitEventPath, "/git-event");
    EXPECT_EQ(MCPReportRecords::ghEventPath, "/gh-event");
    EXPECT_EQ(MCPReportRecords::commandEventPath, "/command-event");
    EXPECT_EQ(MCPReportRecords::shellEventPath, "/shell-event");
}

TEST_F(MCPReportEndpointTest, AcceptsOnlyTheExactBearerScheme) {
    registerAll();
    tables.git[" padded"] = tables.git[token];
    struct Case {
        std::optional<std::string> authorization;
        bool accepted;
        const char* fault; // what accepting the wrong one (or refusing the right one) would mean
    };
    const std::vector<Case> cases = {
        {std::string("Bearer ") + token, true, "the ordinary header is refused"},
        {std::string("bearer ") + token, false, "the scheme word is matched without case"},
        {std::string("BEARER ") + token, false, "the scheme word is matched without case"},
        {std::string("Basic ") + token, false, "any scheme is taken"},
        {std::string("Bearer") + token, false, "the blank after the scheme is optional"},
        {std::string(token), false, "a bare token is taken"},
        {std::string("Bearer  ") + token, false, "a second blank is stripped from the token"},
        {"Bearer  padded", true, "a second blank is not kept as the token's first character"},
        {std::string("Bearer ") + token + "x", false, "tokens are matched by prefix"},
        {std::nullopt, false, "a missing header is let in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorization.value_or("(no header)") + ": " + c.fault);
        gitCalls.clear();
        const auto response = handleGitEvent(
            reportRequest(MCPReportRecords::gitEventPath, R"({"cwd":"/r"})", c.authorization), tables);
        if (c.accepted) {
            expectAccepted(response);
            EXPECT_EQ(gitCalls.size(), 1u);
        } else {
            expectRefused(response);
            EXPECT_TRUE(gitCalls.empty());
        }
    }
}

TEST_F(MCPReportEndpointTest, EachEndpointReadsOnlyItsOwnTable) {
    for (const auto& endpoint : endpoints()) {
        SCOPED_TRACE(endpoint.name);
        // The token sits in the three other report tables, never in this endpoint's own.
        tables = {};
        registerAll();
        if (endpoint.name == "git") tables.git.clear();
        if (endpoint.name == "gh") tables.gh.clear();
        if (endpoint.name == "command") tables.command.clear();
        if (endpoint.name == "shell") tables.shell.clear();
        expectRefused(endpoint.handle(reportRequest("/", endpoint.body), tables));
        EXPECT_EQ(totalCalls(), 0u);
    }
}

TEST_F(MCPReportEndpointTest, TheEmptyTokenNeverAuthenticates) {
    // Even a handler filed under the empty key must not let in requests that carry no token.
    registerAll("");
    for (const auto& endpoint : endpoints()) {
        SCOPED_TRACE(endpoint.name);
        expectRefused(endpoint.handle(reportRequest("/", endpoint.body, std::nullopt), tables));
        expectRefused(endpoint.handle(reportRequest("/", endpoint.body, "Bearer "), tables));
        expectRefused(endpoint.handle(reportRequest("/", endpoint.body, "Basic x"), tables));
    }
    EXPECT_EQ(totalCalls(), 0u);
}

TEST_F(MCPReportEndpointTest, UnreadableBodiesAreAcknowledgedWithoutAHandlerCall) {
    registerAll();
    const std::vector<std::string> bodies = {"", "not json", "{\"argv\":", "{} {}", "[1,]", "1e999"};
    for (const auto& endpoint : endpoints()) {
        for (const auto& body : bodies) {
            SCOPED_TRACE(endpoint.name + " with " + body);
            expectAccepted(endpoint.handle(reportRequest("/", body), tables));
        }
        // The same token with a readable body does reach the handler: the silence above is the
        // body's doing, not the token's.
        expectAccepted(endpoint.handle(reportRequest("/", endpoint.body), tables));
    }
    EXPECT_EQ(gitCalls.size(), 1u);
    EXPECT_EQ(ghCalls.size(), 1u);
    EXPECT_EQ(commandCalls.size(), 1u);
    EXPECT_EQ(shellCalls.size(), 1u);
}

TEST_F(MCPReportEndpointTest, AHandlerThatUnregistersItselfStillSeesTheWholeRequest) {
    std::vector<std::string> seen;
    tables.command[token] = [this, &seen](CommandReportCall call) {
        // Destroys the table's copy of this very handler.
        tables.command.erase(token);
        seen.push_back(call.commandLine.value_or("?"));
    };
    expectAccepted(handleCommandEvent(
        reportRequest(MCPReportRecords::commandEventPath,
                      R"({"type":"command-batch","events":[{"line":"a"},{"line":"b"},{"line":"c"}]})"),
        tables));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    // And the next request is refused, as for any unregistered token.
    expectRefused(handleCommandEvent(reportRequest(MCPReportRecords::commandEventPath, "{}"), tables));
}

// ---------------------------------------------------------------------------------------------
// "/git-event" and "/gh-event"

TEST_F(MCPReportEndpointTest, GitAndGhReportsTakeTypedMembersOrDefaults) {
    registerAll();
    struct Case {
        std::string body;
        GitReportCall expected;
    };
    const std::vector<Case> cases = {
        {R"({"argv":["git","status"],"cwd":"/repo","exitCode":128,"subcommand":"status","sessionId":"s1"})",
         {{"git", "status"}, "/repo", 128, "status", "s1"}},
        // Non-string elements are dropped, a fractional exit code is no exit code.
        {R"({"argv":["git",5,"push"],"exitCode":1.5})", {{"git", "push"}, "", 0, std::nullopt, std::nullopt}},
        {R"({"argv":"git push","cwd":5,"exitCode":"1","subcommand":false,"sessionId":null})",
         {{}, "", 0, std::nullopt, std::nullopt}},
        {R"({"exitCode":10.0})", {{}, "", 10, std::nullopt, std::nullopt}},
        {R"({"exitCode":-1})", {{}, "", -1, std::nullopt, std::nullopt}},
        {R"({"exitCode":true})", {{}, "", 0, std::nullopt, std::nullopt}},
        // Whole numbers past 64 bits count as missing rather than wrapping or saturating.
        {R"({"exitCode":1e300})", {{}, "", 0, std::nullopt, std::nullopt}},
        {R"({"exitCode":9223372036854775808})", {{}, "", 0, std::nullopt, std::nullopt}},
        {R"({"exitCode":9223372036854775807})",
         {{}, "", std::numeric_limits<std::int64_t>::max(), std::nullopt, std::nullopt}},
        {R"({"exitCode":-9223372036854775808})",
         {{}, "", std::numeric_limits<std::int64_t>::min(), std::nullopt, std::nullopt}},
        // Keys are case-sensitive: "sessionID" is not "sessionId".
        {R"({"sessionID":"s1","Cwd":"/x"})", {{}, "", 0, std::nullopt, std::nullopt}},
        // Valid JSON that is no object still makes one record, all defaults.
        {R"([1,2])", {}},
        {R"("git push")", {}},
        {R"(null)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(git(c.body), std::vector<GitReportCall>{c.expected});
        const auto& e = c.expected;
        EXPECT_EQ(gh(c.body),
                  (std::vector<GhReportCall>{{e.argv, e.cwd, e.exitCode, e.subcommand, e.sessionID}}));
    }
}

// ---------------------------------------------------------------------------------------------
// "/command-event"

CommandReportCall tracerRecord(std::optional<std::string> line, std::string cwd, std::int64_t exitCode,
                               std::optional<std::int64_t> durationMs, std::optional<std::string> sessionID) {
    return {std::nullopt, {},    std::move(line), std::move(cwd),      exitCode, durationMs, "",
            "",           false, Source::tracer,  std::move(sessionID)};
}

TEST_F(MCPReportEndpointTest, CommandBatchesGiveOneTracerRecordPerEvent) {
    registerAll();
    struct Case {
        std::string body;
        std::vector<CommandReportCall> expected;
    };
    const std::vector<Case> cases = {
        {R"({"type":"command-batch","sessionId":null,"events":[{"line":"ls","exitCode":2,"durationMs":15}]})",
         {tracerRecord("ls", "", 2, 15, std::nullopt)}},
        // The batch's session reaches every record; order is body order; a non-object event is
        // still an event, with every field at its default.
        {R"({"type":"command-batch","sessionId":"s","events":[{"line":"a","cwd":"/w"},5,{"line":7,"durationMs":1.5}]})",
         {tracerRecord("a", "/w", 0, std::nullopt, "s"), tracerRecord("", "", 0, std::nullopt, "s"),
          tracerRecord("", "", 0, std::nullopt, "s")}},
        // Members of the single form are not read from batch events, and a claimed source is
        // ignored.
        {R"({"type":"command-batch","events":[{"line":"x","command":"make","argv":["make"],"stdout":"o",
             "stderr":"e","truncated":true,"commandLine":"y","source":"shim"}]})",
         {tracerRecord("x", "", 0, std::nullopt, std::nullopt)}},
        {R"({"type":"command-batch","events":[]})", {}},
        {R"({"type":"command-batch","events":{"line":"ls"}})", {}},
        {R"({"type":"command-batch"})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(command(c.body), c.expected);
    }
}

TEST_F(MCPReportEndpointTest, AnyOtherCommandBodyIsOneShimReport) {
    registerAll();
    struct Case {
        std::string body;
        CommandReportCall expected;
    };
    const CommandReportCall empty{};
    const std::vector<Case> cases = {
        {R"({"type":"other","command":"make"})",
         {"make", {}, std::nullopt, "", 0, std::nullopt, "", "", false, Source::shim, std::nullopt}},
        {R"({"command":"make","argv":["make",1,"all"],"commandLine":"make all","cwd":"/w","exitCode":2,
             "durationMs":30,"stdout":"out","stderr":"err","truncated":true,"sessionId":"s9"})",
         {"make", {"make", "all"}, "make all", "/w", 2, 30, "out", "err", true, Source::shim, "s9"}},
        // A "type" that is not a string, or not exactly the batch's, makes a single report; so
        // does a "type" of the other endpoint.
        {R"({"type":5,"command":"a","events":[{"line":"b"}]})",
         {"a", {}, std::nullopt, "", 0, std::nullopt, "", "", false, Source::shim, std::nullopt}},
        {R"({"type":"Command-Batch","events":[{"line":"b"}]})", empty},
        {R"({"type":"shell-batch","events":[{"line":"b"}]})", empty},
        // The reporter cannot pick its source.
        {R"({"source":"tracer"})", empty},
        {R"({"source":"tolm"})", empty},
        // Wrong types fall back one by one.
        {R"({"command":1,"argv":"a","commandLine":[],"cwd":null,"exitCode":1.5,"durationMs":"3","stdout":{},
             "stderr":false,"truncated":"yes","sessionId":4})",
         empty},
        {R"("make")", empty},
    };
    EXPECT_EQ(empty.source, Source::shim);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(command(c.body), std::vector<CommandReportCall>{c.expected});
    }
}

TEST(MCPReportSourceTest, RawValuesAreExact) {
    EXPECT_EQ(rawValue(Source::shim), "shim");
    EXPECT_EQ(rawValue(Source::tracer), "tracer");
    EXPECT_EQ(rawValue(Source::tolm), "tolm");
    EXPECT_EQ(enumFromRaw<Source>("tolm"), Source::tolm);
    EXPECT_FALSE(enumFromRaw<Source>("Shim").has_value());
    EXPECT_FALSE(enumFromRaw<Source>("").has_value());
}

// ---------------------------------------------------------------------------------------------
// "/shell-event"

std::string shellBatch(const std::string& events, const std::string& extra = "") {
    return R"({"type":"shell-batch",)" + extra + R"("events":[)" + events + "]}";
}

TEST_F(MCPReportEndpointTest, ShellEventKindsTakeTheirMembersOrDefaults) {
    registerAll();
    struct Case {
        std::string event;
        ShellReportKind expected;
    };
    const std::vector<Case> cases = {
        {R"({"kind":"exec","argv":["ls",1,"-l"],"cwd":"/w","exitCode":3,"durationMs":42})",
         ShellReportKind::exec({"ls", "-l"}, "/w", 3, 42)},
        {R"({"kind":"exec"})", ShellReportKind::exec({}, "", 0, std::nullopt)},
        {R"({"kind":"exec","durationMs":4.5,"exitCode":"0"})",
         ShellReportKind::exec({}, "", 0, std::nullopt)},
        {R"({"kind":"cd","from":"/a","to":"/b"})", ShellReportKind::cd("/a", "/b")},
        {R"({"kind":"cd","from":1})", ShellReportKind::cd("", "")},
        {R"({"kind":"export","op":"unset","names":["A",null,"B"]})",
         ShellReportKind::export_("unset", {"A", "B"})},
        {R"({"kind":"export"})", ShellReportKind::export_("export", {})},
        {R"({"kind":"redirect","op":">>","fd":2,"target":"err.log","bytes":10,"truncated":true,"hash":"h",
             "previewB64":"aGk="})",
         ShellReportKind::redirect(">>", 2, "err.log", 10, true, "h", "aGk=")},
        {R"({"kind":"redirect"})", ShellReportKind::redirect("", 1, std::nullopt, 0, false, "", "")},
        {R"({"kind":"redirect","fd":"2","truncated":1})",
         ShellReportKind::redirect("", 1, std::nullopt, 0, false, "", "")},
        {R"({"kind":"cmdsub","bytes":5,"truncated":true,"hash":"h","previewB64":"eA=="})",
         ShellReportKind::cmdsub(5, true, "h", "eA==")},
        {R"({"kind":"cmdsub"})", ShellReportKind::cmdsub(0, false, "", "")},
        {R"({"kind":"pipe","pipelineId":7,"fromIndex":1,"toIndex":2,"bytes":9,"truncated":false,"hash":"h",
             "previewB64":"cA=="})",
         ShellReportKind::pipe(7, 1, 2, 9, false, "h", "cA==")},
        // The key is "pipelineId", not the field's own spelling.
        {R"({"kind":"pipe","pipelineID":7})", ShellReportKind::pipe(0, 0, 0, 0, false, "", "")},
        {R"({"kind":"fallback","reason":"heredoc","input":"cat <<EOF"})",
         ShellReportKind::fallback("heredoc", "cat <<EOF")},
        {R"({"kind":"fallback"})", ShellReportKind::fallback("", "")},
        {R"({"kind":"dropped","count":12})", ShellReportKind::dropped(12)},
        {R"({"kind":"dropped","count":1e300})", ShellReportKind::dropped(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        EXPECT_EQ(shell(shellBatch(c.event, R"("sessionId":"s",)")),
                  (std::vector<ShellReportCall>{{c.expected, "s", std::nullopt}}));
    }
}

TEST_F(MCPReportEndpointTest, ShellEventsOfUnknownKindsAreSkippedInPlace) {
    registerAll();
    const auto calls =
        shell(shellBatch(R"({"kind":"dropped","count":1},{"kind":"EXEC"},{"argv":["x"]},{"kind":5},
                                     "exec",{"kind":"dropped","count":2},{"kind":""},{"kind":"dropped","count":3})"));
    ASSERT_EQ(calls.size(), 3u);
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].kind, ShellReportKind::dropped(std::int64_t(i) + 1));
}

TEST_F(MCPReportEndpointTest, OnlyAShellBatchHandsAnythingOver) {
    registerAll();
    const std::string events = R"("events":[{"kind":"dropped","count":1}])";
    const std::vector<std::string> bodies = {
        "{" + events + "}",
        R"({"type":"Shell-Batch",)" + events + "}",
        R"({"type":"command-batch",)" + events + "}",
        R"({"type":["shell-batch"],)" + events + "}",
        R"({"type":"shell-batch","events":{"kind":"dropped"}})",
        R"({"type":"shell-batch","events":[]})",
        R"({"type":"shell-batch"})",
        R"([{"kind":"dropped","count":1}])",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        EXPECT_TRUE(shell(body).empty());
    }
}

TEST_F(MCPReportEndpointTest, AShellBatchCarriesItsEnvironmentOnlyWhenFullyDescribed) {
    registerAll();
    const TolmEnvironment vm{TolmEnvironment::Kind::macVM, "mac-vm:dev", "macOS VM"};
    struct Case {
        std::string members;
        std::optional<TolmEnvironment> expected;
    };
    const std::vector<Case> cases = {
        {R"("environmentKind":"mac-vm","environmentId":"mac-vm:dev","environmentLabel":"macOS VM",)", vm},
        {R"("environmentKind":"mac-vm","environmentId":"mac-vm:dev",)", std::nullopt},
        {R"("environmentKind":"mac-vm","environmentId":"mac-vm:dev","environmentLabel":"",)", std::nullopt},
        {R"("environmentKind":"mac-vm","environmentId":"","environmentLabel":"macOS VM",)", std::nullopt},
        {R"("environmentKind":"macVM","environmentId":"mac-vm:dev","environmentLabel":"macOS VM",)",
         std::nullopt},
        {R"("environmentKind":"mac-vm","environmentId":7,"environmentLabel":"macOS VM",)", std::nullopt},
        {R"("environmentId":"mac-vm:dev","environmentLabel":"macOS VM",)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        const auto calls = shell(shellBatch(R"({"kind":"cd","to":"/a"},{"kind":"cd","to":"/b"})", c.members));
        ASSERT_EQ(calls.size(), 2u);
        for (const auto& call : calls) {
            EXPECT_EQ(call.environment, c.expected);
            EXPECT_EQ(call.sessionID, std::nullopt);
        }
    }
}

TEST(MCPReportShellBatchTest, ParsesDirectlyForSpools) {
    // The backend feeds spooled batches straight to the parser, without an endpoint.
    const auto calls = MCPReportRecords::parseShellBatch(JSONValue::parse(
        R"({"type":"shell-batch","sessionId":"s","environmentKind":"container","environmentId":"container:web",
            "environmentLabel":"web","events":[{"kind":"cd","from":"/","to":"/srv"}],"extra":true})"));
    const TolmEnvironment web{TolmEnvironment::Kind::container, "container:web", "web"};
    EXPECT_EQ(calls, (std::vector<ShellReportCall>{{ShellReportKind::cd("/", "/srv"), "s", web}}));
}

TEST(MCPReportShellCallTest, AttributedReplacesOnlyTheEnvironment) {
    const TolmEnvironment reported{TolmEnvironment::Kind::linuxVM, "linux-vm:a", "Linux VM"};
    const TolmEnvironment app{TolmEnvironment::Kind::app, "app:buildrun:1", "Build & Run"};
    const ShellReportCall call{ShellReportKind::exec({"make"}, "/w", 2, 10), "s", reported};

    const auto moved = call.attributed(app);
    EXPECT_EQ(moved, (ShellReportCall{ShellReportKind::exec({"make"}, "/w", 2, 10), "s", app}));
    EXPECT_NE(moved, call);
    EXPECT_EQ((ShellReportCall{ShellReportKind::dropped(1), std::nullopt, std::nullopt}
                   .attributed(app)
                   .environment),
              app);
}

TEST(MCPReportShellCallTest, KindsCompareCaseByCase) {
    // Same payload values in different cases, and the same case with one payload changed.
    EXPECT_NE(ShellReportKind::cmdsub(1, false, "h", "p"),
              ShellReportKind::redirect("", 1, std::nullopt, 1, false, "h", "p"));
    EXPECT_NE(ShellReportKind::cd("/a", "/b"), ShellReportKind::cd("/b", "/a"));
    EXPECT_NE(ShellReportKind::exec({}, "", 0, std::nullopt), ShellReportKind::exec({}, "", 0, 0));
    EXPECT_EQ(ShellReportKind::pipe(1, 2, 3, 4, true, "h", "p"),
              ShellReportKind::pipe(1, 2, 3, 4, true, "h", "p"));
}

// ---------------------------------------------------------------------------------------------
// TolmEnvironment

TEST(MCPReportTolmEnvironmentTest, FromWireNeedsAKnownKindAndNonEmptyIdAndLabel) {
    using K = TolmEnvironment::Kind;
    using Text = std::optional<std::string>;
    struct Case {
        Text kind, id, label;
        std::optional<TolmEnvironment> expected;
    };
    const std::vector<Case> cases = {
        {"agent", "agent", "Agent", TolmEnvironment{K::agent, "agent", "Agent"}},
        {"host", "host", "Host", TolmEnvironment{K::host, "host", "Host"}},
        {"mac-vm", "mac-vm:x", "macOS VM", TolmEnvironment{K::macVM, "mac-vm:x", "macOS VM"}},
        {"linux-vm", "linux-vm:x", "Linux VM", TolmEnvironment{K::linuxVM, "linux-vm:x", "Linux VM"}},
        {"container", "container:c", "c", TolmEnvironment{K::container, "container:c", "c"}},
        {"app", "app:o", "App", TolmEnvironment{K::app, "app:o", "App"}},
        // Case names are not raw values, and matching is exact.
        {"macVM", "i", "l", std::nullopt},
        {"Host", "i", "l", std::nullopt},
        {"host ", "i", "l", std::nullopt},
        {std::nullopt, "i", "l", std::nullopt},
        {"host", std::nullopt, "l", std::nullopt},
        {"host", "i", std::nullopt, std::nullopt},
        {"host", "", "l", std::nullopt},
        {"host", "i", "", std::nullopt},
        // Blank but non-empty texts are the shell's business.
        {"host", " ", " ", TolmEnvironment{K::host, " ", " "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.value_or("(none)") + "/" + c.id.value_or("(none)") + "/" +
                     c.label.value_or("(none)"));
        EXPECT_EQ(TolmEnvironment::fromWire(c.kind, c.id, c.label), c.expected);
    }
    // The label is part of the identity.
    EXPECT_NE((TolmEnvironment{K::app, "app:o", "App"}), (TolmEnvironment{K::app, "app:o", "Build & Run"}));
}

} // namespace
} // namespace morvane
