#pragma once

// The file work the credential provider and the runner's vault share. Credential files sit in
// folders that other programs (the agent tools, their sandboxes) also write, so a read takes
// only a regular file within a size cap and never blocks on a FIFO, and a write never leaves a
// moment in which the secret is readable by others or written through a link.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "MorvaneProtocol/Date.h"

namespace morvane::credential_files {

// Larger credential files are not read.
inline constexpr std::size_t maxBytes = 1024 * 1024;

// The bytes of a regular file of at most `maxBytes`, not reached through a final link; none
// otherwise.
std::optional<std::vector<std::uint8_t>> read(const std::filesystem::path& file);

// Replaces `file` with `bytes`: a fresh file created with mode 0600 (O_EXCL, no link followed),
// written, synced and renamed over the old name. Throws std::system_error; nothing is left
// behind then.
void replacePrivately(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

// Creates `folder` and its missing parents with `mode`; an existing `folder` is brought to
// `mode` too. Throws std::system_error.
void makeFolder(const std::filesystem::path& folder, mode_t mode);

// 64 lowercase hexadecimal digits.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

// The text when it is valid UTF-8, else none.
std::optional<std::string> utf8Text(std::span<const std::uint8_t> bytes);

// "2024-05-01 12:00:00 +0000": the date in UTC, whole seconds.
std::string dateText(Date date);

} // namespace morvane::credential_files
