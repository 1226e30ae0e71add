#pragma once

// The digest both ends of a move agree on for every item that travels: the sender fixes it when
// it stages an item, the receiver checks the finished file against it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace morvane::TransferHash {

// SHA-256 over bytes given piece by piece, in order: an item hashed as it arrives is never read
// back for its digest. Raises std::system_error when no digest can be set up.
class Running {
public:
    Running();
    ~Running();
    Running(Running&&) noexcept;
    Running& operator=(Running&&) noexcept;

    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything given, as sha256Hex writes it; the hash is spent afterwards.
    std::string hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// SHA-256 of the file's bytes as 64 lower-case hexadecimal digits, read in pieces of 1 MiB so
// memory does not grow with the file. Raises std::system_error when the file cannot be opened
// or read; never answers a partial digest. Blocking.
std::string sha256Hex(const std::filesystem::path& file);

} // namespace morvane::TransferHash
