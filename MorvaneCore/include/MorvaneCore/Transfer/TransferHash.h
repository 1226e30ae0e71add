#pragma once

// The digest both ends of a move agree on for every item that travels: the sender fixes it when
// it stages an item, the receiver checks the finished file against it.

#include <filesystem>
#include <string>

namespace morvane::TransferHash {

// SHA-256 of the file's bytes as 64 lower-case hexadecimal digits, read in pieces of 1 MiB so
// memory does not grow with the file. Raises std::system_error when the file cannot be opened
// or read; never answers a partial digest. Blocking.
std::string sha256Hex(const std::filesystem::path& file);

} // namespace morvane::TransferHash
