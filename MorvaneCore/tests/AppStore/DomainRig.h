#pragma once

// One domain of the store built alone, over a state of its own and the domains it declares below
// it, through the registry the store builds its domains with: each comes after what it depends on
// and goes before it, in the reverse order, when the rig goes. The state and its loop are
// `DomainTestLoop`'s; the rig outlives nothing it built.

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "DomainTestState.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/DomainRegistry.h"

namespace morvane::testing {

class DomainRig {
public:
    explicit DomainRig(AppStoreState::Arguments arguments = DomainTestState::defaultArguments(),
                       AppStoreState::LazyBuilders lazy = {})
        : loop(std::move(arguments), std::move(lazy)) {}
    DomainRig(const DomainRig&) = delete;
    DomainRig& operator=(const DomainRig&) = delete;

    // Registers the domain `T`, made by `build` from `Deps`, as the store registers it.
    template <class T, class... Deps> void add(std::string name, DomainRegistry::Builder<T> build) {
        auto slot = std::make_shared<std::unique_ptr<T>>();
        domains_.add<T, Deps...>(std::move(name), *slot, std::move(build));
        slots_[std::type_index(typeid(T))] = slot;
    }
    // Builds every registered domain in the registry's order.
    void build() { domains_.build(); }
    // Shuts down and destroys them, in reverse, before the state goes.
    void destroy() { domains_.destroy(); }

    template <class T> T& get() const {
        const auto found = slots_.find(std::type_index(typeid(T)));
        if (found == slots_.end()) throw std::logic_error("the rig registered no such domain");
        const auto& slot = *std::static_pointer_cast<std::unique_ptr<T>>(found->second);
        if (!slot) throw std::logic_error("the rig has not built that domain");
        return *slot;
    }
    // Where the registry keeps the domain `T` once built, and empties it when it destroys `T`.
    template <class T> std::shared_ptr<std::unique_ptr<T>> slotOf() const {
        return std::static_pointer_cast<std::unique_ptr<T>>(slots_.at(std::type_index(typeid(T))));
    }
    DomainTestState& state() const { return *loop.state; }

    // The real services below the domains under test, registered as the store registers them
    // (those given hooks of a domain above the chats are in `HookedDomains.h`). The locks (over
    // remote access) ask no arbiter.
    void addFileLocks();
    // The chats over the locks and remote access, with `hooks`; the rows they raise are kept in the state's
    // summaries, as the store keeps them.
    void addChats(Chats::Hooks hooks);
    // Remote access with no hooks: no bridge, no peer client, no local addresses.
    void addRemoteAccess();
    // The runners over remote access, and the mesh's messenger and the composers' typing over both.
    void addRunners();
    void addMeshMessenger();
    void addComposerTyping();
    // The peer casts over remote access, the messenger, the runners and the composers' typing,
    // which the caller registers first.
    void addPeerCasts();
    // A chat's controller over the state's backends, worktrees, database and clock, with none of
    // the handlers the domains above the chats bind to it; no event pipeline is started.
    static Chats::Hooks plainChatHooks(AppStoreState& state);
    // Daveva here and for the peers, over the locks and remote access, which the caller
    // registers first.
    void addDavevaHub();

    // The to-do list over the chats, which the caller registers first.
    void addTodoList();
    // The shipping over the locks and the chats, which the caller registers first.
    void addShipping();
    // The orchestrator over the chats, which the caller registers first.
    void addOrchestrator();
    // The dashboards over the to-do list, which the caller registers first.
    void addDashboards();
    // The restore of chats from this computer's Copies over the chats and remote access, which
    // the caller registers first; a restored chat becomes one of them through the chats' hooks.
    void addChatRestore();

    DomainTestLoop loop;

private:
    std::map<std::type_index, std::shared_ptr<void>> slots_;
    // Last, so that it destroys the domains before their slots and the state go.
    DomainRegistry domains_;
};

} // namespace morvane::testing
