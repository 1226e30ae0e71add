#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Commands/CommandSummary.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// One shell command an agent ran in its sandbox, as the control panel lists it. A plain value,
// identified by `id`; two events compare field by field, times exactly.
struct CommandInterceptorEvent {
    // The reporting path: a command wrapper installed in the sandbox, the shell tracer, or the
    // agent shell. The raw values are the case names.
    MORVANE_NESTED_ENUM(Source, shim, tracer, tolm)

    // The longest output preview, in user-perceived characters.
    static constexpr std::size_t outputPreviewLimit = 120;

    std::string id; // a UUID in its upper-case 36-character form, made when the event is recorded
    SessionID sessionID;
    std::string sessionTitle; // the chat's title when the event was recorded
    std::string command;      // the program, as the command summary names it
    std::string category;
    std::string label;
    std::string symbol; // an SF Symbols name
    bool isMutating = false;
    std::int64_t exitCode = 0;
    std::optional<std::int64_t> durationMs; // when the reporter measured it
    std::string outputPreview;              // one line, at most outputPreviewLimit characters; may be empty
    Source source = Source::shim;
    Date at;

    bool succeeded() const { return exitCode == 0; }

    // The event of one classified command, with a fresh id: command, category, label, symbol and
    // the mutating mark are the classification's, unchanged; the preview is made from the
    // command's captured output.
    static CommandInterceptorEvent observed(SessionID sessionID, std::string sessionTitle,
                                            const CommandSummary::ObservedCommand& command,
                                            std::int64_t exitCode, std::optional<std::int64_t> durationMs,
                                            std::string_view standardOutput, std::string_view standardError,
                                            Source source, Date at);

    // The first line of `standardOutput` that is not blank once spaces and tabs are trimmed from
    // its ends (lines end at line feeds), else the same of `standardError`, else empty. A line of
    // more than `max` user-perceived characters keeps its first max - 1 and ends in "…".
    // Never fails; reads the output only up to that line, and of a long line only a leading piece
    // not much longer than what it keeps.
    static std::string preview(std::string_view standardOutput, std::string_view standardError,
                               std::size_t max = outputPreviewLimit);
};
BOOST_DESCRIBE_STRUCT(CommandInterceptorEvent, (),
                      (id, sessionID, sessionTitle, command, category, label, symbol, isMutating, exitCode,
                       durationMs, outputPreview, source, at))

} // namespace morvane
