#pragma once

// The composition of the store's domains: each is registered with the domains it calls, and the
// registry builds them in an order where every domain comes after what it depends on, then shuts
// them down and destroys them in the reverse of that order. A dependency cycle, a dependency on a
// domain never registered, or a builder that reaches a domain it did not declare, fails the build
// with a std::logic_error naming the domains.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace morvane {

class DomainRegistry {
public:
    // What one domain's builder may reach: the domains it declared, already built.
    class Dependencies {
    public:
        template <class T> T& get() const { return *static_cast<T*>(find(typeid(T))); }

    private:
        friend class DomainRegistry;
        Dependencies(const DomainRegistry& registry, std::size_t domain)
            : registry_(registry), domain_(domain) {}
        void* find(std::type_index type) const;
        const DomainRegistry& registry_;
        std::size_t domain_;
    };

    template <class T> using Builder = std::function<std::unique_ptr<T>(const Dependencies&)>;

    // One domain and the ones it was declared to depend on, by name.
    struct Node {
        std::string name;
        std::vector<std::string> dependsOn;
    };

    DomainRegistry() = default;
    DomainRegistry(const DomainRegistry&) = delete;
    DomainRegistry& operator=(const DomainRegistry&) = delete;
    // Whatever is still built is shut down and destroyed.
    ~DomainRegistry();

    // Registers the domain `T`, kept in `slot` (which must outlive the registry's destruction of it)
    // and made by `build` from `Deps`, the domains it calls. A domain with a `shutdown()` has it
    // called before any domain is destroyed.
    template <class T, class... Deps> void add(std::string name, std::unique_ptr<T>& slot, Builder<T> build) {
        Entry entry;
        entry.name = std::move(name);
        entry.type = typeid(T);
        entry.dependsOn = {std::type_index(typeid(Deps))...};
        entry.build = [&slot, build = std::move(build)](const Dependencies& deps) { slot = build(deps); };
        entry.get = [&slot]() -> void* { return slot.get(); };
        if constexpr (requires(T& domain) { domain.shutdown(); })
            entry.shutdown = [&slot] {
                if (slot) slot->shutdown();
            };
        entry.destroy = [&slot] { slot.reset(); };
        addEntry(std::move(entry));
    }

    // The order `build` follows: every domain after the ones it depends on and otherwise in the order
    // of registration. Throws on a cycle or a dependency that is not registered.
    std::vector<std::string> order() const;
    // Builds every domain in `order()`. When a builder throws, what was built is destroyed in reverse
    // and the exception goes on.
    void build();
    // Shuts down, then destroys, every built domain in the reverse of the order they were built in.
    void destroy();
    // The declared graph, in the order of registration.
    std::vector<Node> graph() const;

private:
    struct Entry {
        std::string name;
        std::type_index type = typeid(void);
        std::vector<std::type_index> dependsOn;
        std::function<void(const Dependencies&)> build;
        std::function<void*()> get;
        std::function<void()> shutdown;
        std::function<void()> destroy;
    };
    void addEntry(Entry entry);
    std::vector<std::size_t> computeOrder() const;
    std::size_t indexOf(std::type_index type, std::size_t requiredBy) const;

    std::vector<Entry> entries_;
    std::vector<std::size_t> built_;
};

} // namespace morvane
