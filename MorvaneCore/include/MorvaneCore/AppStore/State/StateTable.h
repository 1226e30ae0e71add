#pragma once

// The state one domain of the store alone writes: a table of its own with its own observation
// registrar, confined to the main thread as the store's core table is. A view that reads one of
// its properties inside a tracking is told of that property's writes, whichever table it reads
// from, since a tracking records the registrar of each read.
//
// A domain's table is declared by a list of its properties (`<Domain>Properties.def`, rows of
// `MORVANE_STATE_PROPERTY(name, CapitalisedName, (Type), (Default), kind, isPrivate, equality)`,
// kind `observed` or `plain`, equality `compares` or `alwaysNotifies`, as in the core table) and
// generated from it:
//
//   class ShippingState final : public StateTable {
//   public:
//   #define MORVANE_STATE_TABLE_CLASS ShippingState
//   #define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Shipping/ShippingProperties.def"
//   #include "MorvaneCore/AppStore/State/StateTableBody.inc"
//   };
//
// and in its source file, where every type is complete and the defaults are evaluated:
//
//   #define MORVANE_STATE_TABLE_CLASS ShippingState
//   #define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/Shipping/ShippingProperties.def"
//   #include "MorvaneCore/AppStore/State/StateTableDefinitions.inc"
//
// The owning service hands its readers on with StateTableReaders.inc.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/AppStore/State/Observation.h"

namespace morvane {

template <class T> bool valueEquals(const T& a, const T& b);

class StateTable {
public:
    enum class Kind : std::uint8_t { observed, plain };
    enum class Equality : std::uint8_t { compares, alwaysNotifies };
    struct PropertyInfo {
        std::string_view name;
        Kind kind;
        bool isPrivate;
        Equality equality;
    };

    StateTable(const StateTable&) = delete;
    StateTable& operator=(const StateTable&) = delete;

    // Trackers waiting for a change of the property at `key` (for tests and diagnostics).
    std::size_t pendingTrackerCount(ObservationKey key) const { return registrar_.pendingTrackerCount(key); }

protected:
    StateTable(std::shared_ptr<MainExecutor> mainExecutor, std::size_t keyCount);
    ~StateTable();

    void checkMain(std::string_view name) const { requireMainThread(*mainExecutor_, name); }
    void touchObserved(ObservationKey key, std::string_view name) const {
        checkMain(name);
        registrar_.access(key);
    }
    void beginMutation(ObservationKey key, std::string_view name) {
        touchObserved(key, name);
        registrar_.willSet(key);
    }
    void endMutation(ObservationKey key) { registrar_.didSet(key); }
    // An equal value of a comparing property is stored without telling anyone.
    template <Equality E, class T> void write(ObservationKey key, std::string_view name, T& slot, T&& value) {
        checkMain(name);
        if constexpr (E == Equality::compares) {
            if (valueEquals(slot, value)) {
                slot = std::move(value);
                return;
            }
        }
        registrar_.willSet(key);
        slot = std::move(value);
        registrar_.didSet(key);
    }

    class MutationScope {
    public:
        MutationScope(StateTable& table, ObservationKey key, std::string_view name)
            : table_(table), key_(key) {
            table_.beginMutation(key, name);
        }
        ~MutationScope() { table_.endMutation(key_); }
        MutationScope(const MutationScope&) = delete;
        MutationScope& operator=(const MutationScope&) = delete;

    private:
        StateTable& table_;
        ObservationKey key_;
    };

private:
    std::shared_ptr<MainExecutor> mainExecutor_;
    ObservationRegistrar registrar_;
};

} // namespace morvane
