#pragma once

// The element references of one host connection: "e1", "e2", ... in the order they were
// issued, never reused while the connection lives, even after a dump forgets the older ones;
// and the connection's own link to the accessibility bus the elements live on, made on first
// use. Touched only by the connection's own thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "AtSpiBus.h"

namespace morvane::vmagent {

class AXRegistry {
public:
    std::string registerElement(const AtSpiObject& element);
    // The element of `ref`, or null.
    const AtSpiObject* lookup(const std::string& ref) const;
    // Forgets every ref; the counter stays.
    void clear() { refs_.clear(); }

    // The bus, connecting when there is none yet or the last one stopped answering; null when
    // the bus cannot be reached.
    AtSpiBus* bus();

private:
    std::map<std::string, AtSpiObject> refs_;
    std::int64_t counter_ = 0;
    std::unique_ptr<AtSpiBus> bus_;
};

} // namespace morvane::vmagent
