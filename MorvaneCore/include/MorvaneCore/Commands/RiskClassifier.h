#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/Approval.h"
#include "MorvaneProtocol/JSONValue.h"

// What the approval machinery needs to know about one agent tool call, given as the tool's name
// and its JSON input: how risky it is, the one line of its approval card, the card's detail text
// and the files it will change. The vocabulary is the agent CLI's ("Read", "Edit", "Bash", ...);
// other backends map their requests onto it before asking. Tool names are compared exactly and
// case-sensitively. A key of the input counts only when the input is an object holding that key
// with a JSON string value.
//
// Every function is total: any input, of any shape, size or encoding, gets an answer, in time
// linear in the input. Pure, so safe on any thread.
namespace morvane::RiskClassifier {

// Values in titles are clipped to this many user-perceived characters; the prefix ("Edit: ",
// "Run: ", ...) is added in front of the clipped value.
inline constexpr std::size_t titleValueLimit = 80;

// A pretty-printed detail is cut after this many bytes and ends in a line "…": its indentation
// grows with depth, and a deeply nested megabyte of input would otherwise make a detail of
// hundreds of megabytes for one approval card.
inline constexpr std::size_t detailByteLimit = 65536;

// The risk of the call. A shell call ("Bash", "BashOutput") is rated by rules on the whole words
// of its lower-cased command line, quoted text included: destructive rules first; then
// `unknown` when the line runs an interpreter's inline code (python3 -c, node -e; also in a
// script handed to a shell with -c), which no rule can read; then network rules, else `execute`.
// Never `hostExec`: that rating belongs to the host-execution tool.
Risk classify(std::string_view toolName, const JSONValue& input);

// The one line shown on the approval card.
std::string title(std::string_view toolName, const JSONValue& input);

// The card's longer text: the value the title describes or the plan's markdown, unclipped, or
// else the pretty JSON of the input up to detailByteLimit (empty for null or an empty object).
std::string detail(std::string_view toolName, const JSONValue& input);

// The paths the call will write: the file or notebook of an edit or write, else nothing. Shell
// commands are not inspected for paths.
std::vector<std::string> editedPaths(std::string_view toolName, const JSONValue& input);

} // namespace morvane::RiskClassifier
