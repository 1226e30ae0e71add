#include "AXRegistry.h"

namespace morvane::vmagent {

std::string AXRegistry::registerElement(const AtSpiObject& element) {
    std::string ref = "e" + std::to_string(++counter_);
    refs_.emplace(ref, element);
    return ref;
}

const AtSpiObject* AXRegistry::lookup(const std::string& ref) const {
    const auto found = refs_.find(ref);
    return found == refs_.end() ? nullptr : &found->second;
}

AtSpiBus* AXRegistry::bus() {
    if (bus_ && bus_->registryAnswers()) return bus_.get();
    bus_ = AtSpiBus::connect();
    return bus_.get();
}

} // namespace morvane::vmagent
