#pragma once

// A part the store owns (one of its domain services, or its state), handed to a view as a pointer
// that shares the store's life: holding it keeps the store alive, as holding the store did, and a
// weak copy of it tells when the store is gone, while the view reaches nothing else of the store.

#include <memory>

namespace morvane {

template <class Part, class Owner>
std::shared_ptr<Part> storeOwned(const std::shared_ptr<Owner>& owner, Part& part) {
    return std::shared_ptr<Part>(owner, &part);
}

} // namespace morvane
