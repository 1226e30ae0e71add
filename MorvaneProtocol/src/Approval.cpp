/*
 * Decides whether a standing approval covers a later tool call, and packs a responder's name and
 * fingerprint prefix into one label that can be taken apart again.
 */
#include "MorvaneProtocol/Approval.h"

#include "MorvaneProtocol/Text.h"

namespace morvane {

bool alwaysScopeCovers(AlwaysScope scope, std::string_view approvedInput, std::string_view callInput) {
    switch (scope) {
    case AlwaysScope::toolName:
        return true;
    case AlwaysScope::session:
        return callInput == approvedInput;
    case AlwaysScope::toolNameWithPattern:
        // The approved input is matched as literal text anywhere in the call: "git status" covers
        // "cd a && git status".
        return callInput.find(approvedInput) != std::string_view::npos;
    }
    return false;
}

namespace ResponderLabel {

std::string compose(std::string_view name, std::string_view fingerprint) {
    std::string prefix = text::prefixCharacters(fingerprint, 8);
    // Without a fingerprint no separator is written, so `split` returns such a plain name with an
    // absent second part.
    if (prefix.empty()) return std::string(name);
    std::string out;
    out.reserve(name.size() + separator.size() + prefix.size());
    out.append(name).append(separator).append(prefix);
    return out;
}

Parts split(std::string_view label) {
    const std::size_t at = label.find(separator);
    if (at == std::string_view::npos) return {std::string(label), std::nullopt};
    return {std::string(label.substr(0, at)), std::string(label.substr(at + separator.size()))};
}

} // namespace ResponderLabel

} // namespace morvane
