#include "MorvaneCore/Locks/DavevaLockEvent.h"
#include "MorvaneProtocol/CBORCoding.h"

namespace morvane {

// The coder writes every map sorted by its encoded keys and leaves absent optionals out, which
// is the stored form as it is: a set but empty list of required heads stays an empty array.
std::vector<std::uint8_t> DavevaLockEvent::canonicalCBOR() const {
    return CBOREncoder().encode(*this);
}

DavevaLockEvent DavevaLockEvent::decode(std::span<const std::uint8_t> bytes) {
    return CBORDecoder().decode<DavevaLockEvent>(bytes);
}

std::set<std::string> DavevaLockFold::observedBlockedPaths(const std::string& domainRef,
                                                           const FenceSatisfied& fenceSatisfied) const {
    std::set<std::string> blocked;
    const auto domain = domains.find(domainRef);
    if (domain == domains.end()) return blocked;
    for (const auto& [path, holder] : domain->second.held)
        blocked.insert(path);
    for (const auto& [path, fence] : domain->second.releasing)
        if (!fenceSatisfied || !fenceSatisfied(fence.requiredHeads)) blocked.insert(path);
    return blocked;
}

} // namespace morvane
