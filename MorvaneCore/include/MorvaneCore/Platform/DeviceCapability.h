#pragma once

// What the machine is, as the mesh's intelligence worker profile describes it to peers.

#include <string>
#include <string_view>

namespace morvane::DeviceCapability {

// The processor's brand name, read anew from /proc/cpuinfo on every call; the empty text when
// it cannot be read or the kernel reports none (many ARM kernels do not).
std::string chipName();

// The value of the first "model name" line of a /proc/cpuinfo text, as UTF-8 (ill-formed bytes
// repaired) without surrounding spaces and tabs; the empty text when there is no such line.
std::string chipNameFromCPUInfo(std::string_view cpuinfo);

} // namespace morvane::DeviceCapability
