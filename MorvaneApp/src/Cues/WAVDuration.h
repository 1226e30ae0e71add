#pragma once

// The length of a RIFF WAVE file, read from its header: the "data" chunk's size over the byte
// rate of its "fmt " chunk.

#include <chrono>
#include <optional>
#include <string_view>

namespace morvane {

// None when `bytes` is no WAVE file, lacks either chunk or gives a byte rate of 0. A "data"
// chunk cut short by the end of the file counts only what is there.
std::optional<std::chrono::microseconds> wavDuration(std::string_view bytes);

} // namespace morvane
