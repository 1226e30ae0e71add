#pragma once

// What the command interceptors and the agent shell inside a sandbox report to its approval
// server, and the four endpoints that take those reports. An endpoint only ever answers 202 or
// 401, so a reporting script can fire and forget; the records go to whichever handler is
// registered under the request's bearer token.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "MorvaneCore/Approval/HTTPRequest.h"
#include "MorvaneCore/Approval/HTTPResponse.h"
#include "MorvaneCore/Commands/TolmEnvironment.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

class JSONValue;

// The report records and their body parsers, named as `MCPReportRecords::GitReportCall`.
struct MCPReportRecords {
    static constexpr std::string_view gitEventPath = "/git-event";
    static constexpr std::string_view ghEventPath = "/gh-event";
    static constexpr std::string_view commandEventPath = "/command-event";
    static constexpr std::string_view shellEventPath = "/shell-event";

    // One git invocation an agent ran, as the git interceptor saw it.
    struct GitReportCall {
        std::vector<std::string> argv;
        std::string cwd;
        std::int64_t exitCode = 0;
        std::optional<std::string> subcommand;
        std::optional<std::string> sessionID;
        friend bool operator==(const GitReportCall&, const GitReportCall&) = default;
    };

    // One gh invocation; the same shape as a git report, kept a type of its own so the two
    // handlers cannot be swapped.
    struct GhReportCall {
        std::vector<std::string> argv;
        std::string cwd;
        std::int64_t exitCode = 0;
        std::optional<std::string> subcommand;
        std::optional<std::string> sessionID;
        friend bool operator==(const GhReportCall&, const GhReportCall&) = default;
    };

    // One shell command seen by the interception shim or the bash tracer.
    struct CommandReportCall {
        // Which interceptor saw the command.
        MORVANE_NESTED_ENUM(Source, shim, tracer, tolm)

        std::optional<std::string> command;
        std::vector<std::string> argv;
        std::optional<std::string> commandLine;
        std::string cwd;
        std::int64_t exitCode = 0;
        std::optional<std::int64_t> durationMs;
        std::string stdout;
        std::string stderr;
        bool truncated = false;
        Source source = Source::shim;
        std::optional<std::string> sessionID;
        friend bool operator==(const CommandReportCall&, const CommandReportCall&) = default;
    };

    // One event of the agent shell. `bytes`, `truncated`, `hash` and `previewB64` describe the
    // data that passed through a redirection, substitution or pipe exactly as the shell
    // reported them; nothing here interprets them.
    struct ShellReportCall {
        class Kind {
        public:
            struct Exec {
                std::vector<std::string> argv;
                std::string cwd;
                std::int64_t exitCode = 0;
                std::optional<std::int64_t> durationMs;
                friend bool operator==(const Exec&, const Exec&) = default;
            };
            struct Cd {
                std::string from;
                std::string to;
                friend bool operator==(const Cd&, const Cd&) = default;
            };
            struct Export {
                std::string op;
                std::vector<std::string> names;
                friend bool operator==(const Export&, const Export&) = default;
            };
            struct Redirect {
                std::string op;
                std::int64_t fd = 1;
                std::optional<std::string> target;
                std::int64_t bytes = 0;
                bool truncated = false;
                std::string hash;
                std::string previewB64;
                friend bool operator==(const Redirect&, const Redirect&) = default;
            };
            struct Cmdsub {
                std::int64_t bytes = 0;
                bool truncated = false;
                std::string hash;
                std::string previewB64;
                friend bool operator==(const Cmdsub&, const Cmdsub&) = default;
            };
            struct Pipe {
                std::int64_t pipelineID = 0;
                std::int64_t fromIndex = 0;
                std::int64_t toIndex = 0;
                std::int64_t bytes = 0;
                bool truncated = false;
                std::string hash;
                std::string previewB64;
                friend bool operator==(const Pipe&, const Pipe&) = default;
            };
            // Input the shell could not run itself and handed over to bash.
            struct Fallback {
                std::string reason;
                std::string input;
                friend bool operator==(const Fallback&, const Fallback&) = default;
            };
            // Events the shell had to drop before reporting them.
            struct Dropped {
                std::int64_t count = 0;
                friend bool operator==(const Dropped&, const Dropped&) = default;
            };

            using Case = std::variant<Exec, Cd, Export, Redirect, Cmdsub, Pipe, Fallback, Dropped>;

            Kind(Case value) : value_(std::move(value)) {}

            static Kind exec(std::vector<std::string> argv, std::string cwd, std::int64_t exitCode,
                             std::optional<std::int64_t> durationMs) {
                return Kind(Exec{std::move(argv), std::move(cwd), exitCode, durationMs});
            }
            static Kind cd(std::string from, std::string to) {
                return Kind(Cd{std::move(from), std::move(to)});
            }
            // `export` is a C++ keyword.
            static Kind export_(std::string op, std::vector<std::string> names) {
                return Kind(Export{std::move(op), std::move(names)});
            }
            static Kind redirect(std::string op, std::int64_t fd, std::optional<std::string> target,
                                 std::int64_t bytes, bool truncated, std::string hash,
                                 std::string previewB64) {
                return Kind(Redirect{std::move(op), fd, std::move(target), bytes, truncated, std::move(hash),
                                     std::move(previewB64)});
            }
            static Kind cmdsub(std::int64_t bytes, bool truncated, std::string hash, std::string previewB64) {
                return Kind(Cmdsub{bytes, truncated, std::move(hash), std::move(previewB64)});
            }
            static Kind pipe(std::int64_t pipelineID, std::int64_t fromIndex, std::int64_t toIndex,
                             std::int64_t bytes, bool truncated, std::string hash, std::string previewB64) {
                return Kind(Pipe{pipelineID, fromIndex, toIndex, bytes, truncated, std::move(hash),
                                 std::move(previewB64)});
            }
            static Kind fallback(std::string reason, std::string input) {
                return Kind(Fallback{std::move(reason), std::move(input)});
            }
            static Kind dropped(std::int64_t count) { return Kind(Dropped{count}); }

            const Case& value() const { return value_; }
            // The payload when the event is of case T, else null.
            template <class T> const T* as() const { return std::get_if<T>(&value_); }

            // Equal only in the same case with equal payloads.
            friend bool operator==(const Kind&, const Kind&) = default;

        private:
            Case value_;
        };

        Kind kind;
        std::optional<std::string> sessionID;
        std::optional<TolmEnvironment> environment;

        // The same event, placed in `environment` instead of wherever it was reported from.
        ShellReportCall attributed(TolmEnvironment environment) const;

        friend bool operator==(const ShellReportCall&, const ShellReportCall&) = default;
    };

    // The body parsers. None of them fails: a member that is missing or of another type takes
    // its default, and whole numbers outside the signed 64-bit range count as missing.

    // Exactly one record, even from a body that is not an object.
    static GitReportCall parseGitReport(const JSONValue& body);
    static GhReportCall parseGhReport(const JSONValue& body);
    // A tracer batch ("type": "command-batch") gives one record per event, possibly none; any
    // other body is one shim report. The body's own "source" is never trusted.
    static std::vector<CommandReportCall> parseCommandReports(const JSONValue& body);
    // Only a "shell-batch" gives records; events of unknown kinds are dropped. Also used for the
    // event spools collected from guest machines.
    static std::vector<ShellReportCall> parseShellBatch(const JSONValue& body);
};

// Report handlers are synchronous and must return at once: they are called on the server's
// strand, once per record.
using GitReportHandler = std::function<void(MCPReportRecords::GitReportCall)>;
using GhReportHandler = std::function<void(MCPReportRecords::GhReportCall)>;
using CommandReportHandler = std::function<void(MCPReportRecords::CommandReportCall)>;
using ShellReportHandler = std::function<void(MCPReportRecords::ShellReportCall)>;

// The server's four report tables, bearer token to handler. Each endpoint reads only its own.
struct MCPReportTables {
    std::map<std::string, GitReportHandler, std::less<>> git;
    std::map<std::string, GhReportHandler, std::less<>> gh;
    std::map<std::string, CommandReportHandler, std::less<>> command;
    std::map<std::string, ShellReportHandler, std::less<>> shell;
};

// 401 "Unauthorized" with the JSON body {"error":"invalid bearer token"}.
HTTPResponse invalidBearerTokenResponse();

// The endpoints. A token without a handler in the endpoint's table is refused with
// invalidBearerTokenResponse() before the body is read; otherwise the answer is 202 "Accepted"
// with an empty body, whatever the body held. The handler is copied out of the table first, so
// a handler that unregisters its own token still sees every record of the request.
HTTPResponse handleGitEvent(const HTTPRequest& request, const MCPReportTables& tables);
HTTPResponse handleGhEvent(const HTTPRequest& request, const MCPReportTables& tables);
HTTPResponse handleCommandEvent(const HTTPRequest& request, const MCPReportTables& tables);
HTTPResponse handleShellEvent(const HTTPRequest& request, const MCPReportTables& tables);

} // namespace morvane
