#pragma once

// What a macOS guest without an agent reports back through the shared provisioning directory:
// the one-line "STATUS" its bootstrap script writes just before powering off, and the
// "provision.log" it writes while it runs. The guest writes these files while the host polls
// them, so every reader here tolerates a file that is missing, half written or not UTF-8.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// The parsed "STATUS" line. A key that is missing or malformed leaves its field at the value
// that reads as a failure, so a damaged line is reported as a failed pass, never as success.
struct ProvisionStatusFlags {
    std::int32_t code = -1;
    bool sip = false;
    bool app = false;
    bool launchAgent = false;
    std::int64_t tcc = 0;
    bool ca = false;
    bool caFile = false;
};

namespace MacVMProvisionStatus {

// Never fails. Callers wait until the text holds "CODE=" before parsing it.
ProvisionStatusFlags parseProvisionStatus(std::string_view text);

// The last non-blank line of the log, trimmed, cut to 140 characters plus "…"; for progress
// details. None when the file is unreadable or has no such line.
std::optional<std::string> lastProvisionLogLine(const std::filesystem::path& log);

// The last `maxLines` non-empty lines (at least one), joined by line feeds and cut to their last
// `maxCharacters` characters; for error messages. None when the file is unreadable or empty.
std::optional<std::string> provisionLogTail(const std::filesystem::path& log, std::size_t maxLines,
                                            std::size_t maxCharacters);

} // namespace MacVMProvisionStatus

} // namespace morvane
