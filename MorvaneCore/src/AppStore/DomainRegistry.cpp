/*
 * Builds the store's domains in dependency order and takes them down in reverse. Entries stay in
 * registration order and are referred to by index; `built_` records the indexes whose build step
 * returned, in the order that happened. A build step receives a `Dependencies` view, through which
 * it reaches the domains it declared. Duplicate registrations, unregistered dependencies and
 * cycles are raised as `std::logic_error`.
 */
#include "MorvaneCore/AppStore/DomainRegistry.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "MorvaneCore/Platform/Log.h"

namespace morvane {

void* DomainRegistry::Dependencies::find(std::type_index type) const {
    const Entry& requester = registry_.entries_[domain_];
    // The declaration is checked before the lookup, so an undeclared use fails even when the
    // wanted domain happens to be built already.
    if (std::find(requester.dependsOn.begin(), requester.dependsOn.end(), type) ==
        requester.dependsOn.end()) {
        auto known = std::find_if(registry_.entries_.begin(), registry_.entries_.end(),
                                  [&](const Entry& e) { return e.type == type; });
        std::string name = known == registry_.entries_.end() ? std::string(type.name()) : known->name;
        throw std::logic_error("domain " + requester.name + " reaches " + name +
                               ", which it does not declare");
    }
    void* domain = registry_.entries_[registry_.indexOf(type, domain_)].get();
    if (!domain) throw std::logic_error("domain " + requester.name + " reaches a domain that is not built");
    return domain;
}

DomainRegistry::~DomainRegistry() {
    // A destructor is noexcept by default, so an exception leaving it would end the process.
    try {
        destroy();
    } catch (...) {
        logDroppedError(LogCategory::store, "Could not destroy the store's domains");
    }
}

void DomainRegistry::addEntry(Entry entry) {
    for (const Entry& e : entries_)
        if (e.type == entry.type || e.name == entry.name)
            throw std::logic_error("domain " + entry.name + " is registered twice");
    entries_.push_back(std::move(entry));
}

std::size_t DomainRegistry::indexOf(std::type_index type, std::size_t requiredBy) const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].type == type) return i;
    throw std::logic_error("domain " + entries_[requiredBy].name + " depends on " + type.name() +
                           ", which is not registered");
}

std::vector<std::size_t> DomainRegistry::computeOrder() const {
    const std::size_t n = entries_.size();
    std::vector<std::vector<std::size_t>> dependents(n);
    std::vector<std::size_t> waitingOn(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::type_index type : entries_[i].dependsOn) {
            std::size_t dependency = indexOf(type, i);
            dependents[dependency].push_back(i);
            // Counted per declaration: a type listed twice adds two here and two entries in
            // `dependents`, so the count still falls to zero.
            ++waitingOn[i];
        }
    }
    // The ready domain registered first goes first, so that an order the registrations already
    // respect is kept as it stands.
    std::vector<std::size_t> order;
    std::vector<bool> placed(n, false);
    while (order.size() < n) {
        std::size_t next = n;
        // With A (needs C), B and C registered in that order, B is placed first, then C, then A:
        // the scan restarts from the front after each placement.
        for (std::size_t i = 0; i < n; ++i)
            if (!placed[i] && waitingOn[i] == 0) {
                next = i;
                break;
            }
        if (next == n) break;
        placed[next] = true;
        order.push_back(next);
        for (std::size_t dependent : dependents[next])
            --waitingOn[dependent];
    }
    if (order.size() == n) return order;

    // Every domain left waits on another one left: walking from any of them along its unplaced
    // dependencies comes back to a domain already walked, which closes the cycle.
    std::size_t at = n;
    for (std::size_t i = 0; i < n && at == n; ++i)
        if (!placed[i]) at = i;
    std::vector<std::size_t> path;
    // An unplaced domain has a count above zero, hence an unplaced dependency, so each turn moves
    // on. A domain that depends on itself stops the walk after one step and reads "A → A".
    while (std::find(path.begin(), path.end(), at) == path.end()) {
        path.push_back(at);
        for (std::type_index type : entries_[at].dependsOn) {
            std::size_t dependency = indexOf(type, at);
            if (!placed[dependency]) {
                at = dependency;
                break;
            }
        }
    }
    std::string cycle;
    // The walk may have started outside the cycle. With the path D, A, B and a return to A,
    // printing starts at A and gives "A → B → A", without D.
    for (auto it = std::find(path.begin(), path.end(), at); it != path.end(); ++it)
        cycle += entries_[*it].name + " → ";
    cycle += entries_[at].name;
    throw std::logic_error("the store's domains depend on each other in a cycle: " + cycle);
}

std::vector<std::string> DomainRegistry::order() const {
    std::vector<std::string> names;
    for (std::size_t i : computeOrder())
        names.push_back(entries_[i].name);
    return names;
}

void DomainRegistry::build() {
    if (!built_.empty()) throw std::logic_error("the store's domains are built already");
    std::vector<std::size_t> order = computeOrder();
    try {
        for (std::size_t i : order) {
            entries_[i].build(Dependencies(*this, i));
            // Recorded after the build step returns, so a domain whose build threw is not among
            // those `destroy` takes down.
            built_.push_back(i);
        }
    } catch (...) {
        destroy();
        throw;
    }
}

void DomainRegistry::destroy() {
    // Shutdown runs over the whole list before anything is destroyed, so a domain shutting down
    // can still reach the ones it depends on.
    for (auto it = built_.rbegin(); it != built_.rend(); ++it)
        if (entries_[*it].shutdown) entries_[*it].shutdown();
    while (!built_.empty()) {
        std::size_t last = built_.back();
        // Removed from the list before it is destroyed, so a later `destroy` does not take the
        // same domain twice.
        built_.pop_back();
        entries_[last].destroy();
    }
}

std::vector<DomainRegistry::Node> DomainRegistry::graph() const {
    std::vector<Node> nodes;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Node node{entries_[i].name, {}};
        // An unregistered dependency throws here as well, but a cycle does not: no order is
        // computed for the graph.
        for (std::type_index type : entries_[i].dependsOn)
            node.dependsOn.push_back(entries_[indexOf(type, i)].name);
        nodes.push_back(std::move(node));
    }
    return nodes;
}

} // namespace morvane
