/*
 * Keeps a decoding error's text in step with its path, rebuilding the message whenever a component
 * is added.
 */
#include "MorvaneProtocol/Coding.h"

namespace morvane {

CodingError::CodingError(Kind kind, std::string debugDescription)
    : std::runtime_error(debugDescription), kind_(kind), debugDescription_(std::move(debugDescription)) {
    rebuildMessage();
}

std::string CodingError::codingPath() const {
    std::string out;
    for (const auto& p : path_) {
        if (!out.empty()) out += '.';
        out += p;
    }
    return out;
}

void CodingError::prependPath(std::string component) {
    // Components arrive innermost first as the error travels outwards: "b", then "a", reads "a.b".
    path_.insert(path_.begin(), std::move(component));
    rebuildMessage();
}

void CodingError::rebuildMessage() {
    message_ = path_.empty() ? debugDescription_ : debugDescription_ + " (at " + codingPath() + ")";
}

} // namespace morvane
