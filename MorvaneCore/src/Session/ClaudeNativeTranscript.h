#pragma once

// Finding the Claude CLI's own transcript of a chat. Internal to the session area: the
// controller gathers the query on its strand and runs the search on its blocking executor.

#include <filesystem>
#include <optional>
#include <string>

namespace morvane::detail {

struct NativeTranscriptQuery {
    std::string backendSessionID; // empty: the chat has no transcript of the CLI's
    std::string transcriptPath;   // the chat's own transcript, beside which the agent home lies
    bool sandboxed = false;       // the CLI ran in a container with the agent home as its home
    std::string workingDirectory; // may be empty
};

// "claude-home" beside the chat's transcript, the transcript's folder with links resolved.
std::filesystem::path agentHomeDirectory(const std::filesystem::path& transcriptPath);

// The first candidate that exists: the agent home's (sandboxed chats) then the user's
// "~/.claude", each under "projects/<folder of the working directory>/<id>.jsonl", the working
// directory taken as given and with links resolved.
std::optional<std::filesystem::path> locateNativeTranscript(const NativeTranscriptQuery& query);

// A "file://" URL of an absolute path, every byte but unreserved ones and "/" escaped.
std::string fileURL(const std::filesystem::path& path);

} // namespace morvane::detail
