#pragma once

// How a restore's outcome reads in a failed expectation.

#include <ostream>

#include "MorvaneCore/AppStore/ChatRestore/ChatRestore.h"

namespace morvane {
inline void PrintTo(const ChatRestore::Outcome& outcome, std::ostream* out) {
    *out << (outcome.chat ? "restored " + outcome.chat->rawValue() : "refused: " + outcome.refusal);
}
} // namespace morvane
