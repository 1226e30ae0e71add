#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>

namespace morvane {

// Fills `out` from the kernel's secure random source (getrandom(2)). Every identifier, token
// and secret is drawn from here, never from a seeded engine, so none can be predicted from
// another. Blocks only while the kernel's pool is not yet initialised at boot; throws
// std::system_error when the kernel refuses.
void secureRandomBytes(std::span<std::byte> out);

namespace detail {

// getrandom(2)'s shape, so that the retry loop can be driven by a source that is interrupted
// or returns short reads.
using RandomSource = ssize_t (*)(void* buffer, std::size_t length, unsigned flags);

void fillRandomBytes(RandomSource source, std::span<std::byte> out);

} // namespace detail

} // namespace morvane
