/*
 * Reads container settings from a loosely typed store and turns them into usable values, and
 * computes memory targets for a balloon policy. The read helpers at the base settle what a missing
 * key or an unexpected type means, and the named settings build on them. Several settings also
 * depend on the service switch, so their own stored value has no effect while the service is off.
 * Sizes fall back to defaults or to the machine's physical memory.
 */
#include "MorvaneCore/Settings/ContainerServiceSettings.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {
constexpr std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max();
// 2^64, the first double past the unsigned 64-bit range.
constexpr double twoTo64 = 18446744073709551616.0;
constexpr std::uint64_t gib = std::uint64_t(1) << 30;

// Returns 0 when the system gives no answer, which the recommendation below treats as unknown and
// replaces with a default. For example, 4194304 pages of 4096 bytes make 16 GiB. Both factors are
// widened before the multiplication.
std::uint64_t physicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

// Drops the fraction, so 2.9 gives 2 and -2.9 gives -2. NaN becomes 0 and values out of range stop
// at the nearest limit, because casting them directly is undefined behaviour.
std::int64_t truncated(double d) {
    if (std::isnan(d)) return 0;
    // 2^63 is the first double past the signed range; its negative is the range's lowest value.
    constexpr double twoTo63 = 9223372036854775808.0;
    if (d >= twoTo63) return std::numeric_limits<std::int64_t>::max();
    // Strictly less, unlike the upper test, because -2^63 itself fits in the signed range while
    // 2^63 does not.
    if (d < -twoTo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}
} // namespace

// Takes the largest of the scaled size, the padded size and the floor, then caps it. With headroom
// 1.5, a 1 GiB reserve and a 1 GiB floor, a 4 GiB working set gives max(6, 5, 1) = 6 GiB; under a
// 5 GiB ceiling the result is 5. The ceiling is applied last, so it wins even over the floor.
std::uint64_t BalloonPolicy::target(std::uint64_t workingSetBytes, std::uint64_t ceilingBytes) const {
    const double scaledBytes = static_cast<double>(workingSetBytes) * headroom;
    std::uint64_t scaled = 0;
    if (scaledBytes >= twoTo64)
        scaled = maxBytes;
    else if (scaledBytes > 0) // a negative or NaN product has no size; it cannot win anyway
        scaled = static_cast<std::uint64_t>(scaledBytes);
    // The test subtracts instead of adding, because the sum itself could wrap around to a small
    // number.
    const std::uint64_t padded =
        workingSetBytes > maxBytes - reserveBytes ? maxBytes : workingSetBytes + reserveBytes;
    return std::min(ceilingBytes, std::max({scaled, padded, floorBytes}));
}

std::string_view label(MemoryManagementLevel level) {
    switch (level) {
    case MemoryManagementLevel::conservative:
        return "Conservative";
    case MemoryManagementLevel::balanced:
        return "Balanced";
    case MemoryManagementLevel::aggressive:
        return "Aggressive";
    }
    return {};
}

BalloonPolicy policy(MemoryManagementLevel level) {
    switch (level) {
    case MemoryManagementLevel::conservative:
        // Multiplying before dividing gives 1.5 GiB; 3 / 2 in integers would give 1.
        return {true, 2.0, 3 * gib / 2, 2 * gib, 30, 256 << 20};
    case MemoryManagementLevel::balanced:
        return {true, 1.5, gib, gib, 10, 128 << 20};
    case MemoryManagementLevel::aggressive:
        // These shifts are done in int, where 768 << 20 is 805306368 and still fits. Sizes of 2
        // GiB and up need the 64-bit gib constant.
        return {true, 1.25, 768 << 20, 512 << 20, 5, 64 << 20};
    }
    return {};
}

namespace ContainerServiceSettings {

namespace {
// Any nonzero number counts as true, so 2 and 0.5 do as well. Types other than Boolean and number,
// such as text, read as false.
bool booleanReading(const SettingsStore::Value& stored) {
    if (const bool* b = std::get_if<bool>(&stored)) return *b;
    if (const std::int64_t* i = std::get_if<std::int64_t>(&stored)) return *i != 0;
    if (const double* d = std::get_if<double>(&stored)) return *d != 0;
    return false;
}
} // namespace

bool readBoolean(const SettingsStore& store, std::string_view key) {
    const auto stored = store.value(key);
    return stored && booleanReading(*stored);
}

// Differs from readBoolean only when the key is missing; a stored value of an unexpected type
// still reads as false.
bool readBooleanDefaultTrue(const SettingsStore& store, std::string_view key) {
    const auto stored = store.value(key);
    return !stored || booleanReading(*stored);
}

// Accepts only a Boolean or a number equal to 0 or 1. Anything else counts as not stored and gives
// true, so a text value yields true here but false from readBooleanDefaultTrue.
bool readBooleanStoredOrTrue(const SettingsStore& store, std::string_view key) {
    const auto stored = store.value(key);
    if (!stored) return true;
    if (const bool* b = std::get_if<bool>(&*stored)) return *b;
    if (const std::int64_t* i = std::get_if<std::int64_t>(&*stored); i && (*i == 0 || *i == 1))
        return *i == 1;
    if (const double* d = std::get_if<double>(&*stored); d && (*d == 0 || *d == 1)) return *d == 1;
    return true;
}

// A missing key and an unreadable type both give 0, so a caller that must tell a stored 0 apart
// has to check the key first.
std::int64_t readInteger(const SettingsStore& store, std::string_view key) {
    const auto stored = store.value(key);
    if (!stored) return 0;
    if (const std::int64_t* i = std::get_if<std::int64_t>(&*stored)) return *i;
    if (const double* d = std::get_if<double>(&*stored)) return truncated(*d);
    if (const bool* b = std::get_if<bool>(&*stored)) return *b ? 1 : 0;
    return 0;
}

// Text made only of whitespace counts as not set, so a returned string is never empty.
std::optional<std::string> readString(const SettingsStore& store, std::string_view key) {
    const auto stored = store.stringValue(key);
    if (!stored) return std::nullopt;
    std::string trimmed = text::trimmed(*stored);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

bool serviceEnabled(const SettingsStore& store) {
    return readBoolean(store, serviceEnabledKey);
}

// The service switch gates this choice without erasing it: the stored flag takes effect again once
// the service is back on.
bool sandboxByDefault(const SettingsStore& store) {
    return serviceEnabled(store) && readBoolean(store, sandboxByDefaultKey);
}

bool controlByDefault(const SettingsStore& store) {
    return serviceEnabled(store) && readBoolean(store, controlByDefaultKey);
}

bool skerrowByDefault(const SettingsStore& store) {
    return serviceEnabled(store) && readBoolean(store, skerrowByDefaultKey);
}

// Testing for less than 1 covers a missing key, which reads as 0, as well as zero and negative
// entries.
std::int64_t controlContainerCPUs(const SettingsStore& store) {
    const std::int64_t stored = readInteger(store, controlContainerCPUsKey);
    return stored < 1 ? defaultControlContainerCPUs : stored;
}

std::int64_t controlContainerMemoryGiB(const SettingsStore& store) {
    return controlContainerMemoryGiB(store, physicalMemoryBytes());
}

// Taking the memory size as an argument makes the result depend on the inputs alone, not on the
// machine it runs on.
std::int64_t controlContainerMemoryGiB(const SettingsStore& store, std::uint64_t physicalBytes) {
    const std::int64_t stored = readInteger(store, controlContainerMemoryGiBKey);
    return stored < 1 ? recommendedControlContainerMemoryGiB(physicalBytes) : stored;
}

// Zero is a valid result here and is not replaced by a default; only negative entries are raised
// to it.
std::int64_t controlPerSessionMemoryGiB(const SettingsStore& store) {
    return std::max<std::int64_t>(0, readInteger(store, controlPerSessionMemoryGiBKey));
}

std::int64_t sessionContainerCPUs(const SettingsStore& store) {
    const std::int64_t stored = readInteger(store, sessionContainerCPUsKey);
    return stored < 1 ? defaultContainerCPUs : stored;
}

std::int64_t sessionContainerMemoryGiB(const SettingsStore& store) {
    const std::int64_t stored = readInteger(store, sessionContainerMemoryGiBKey);
    return stored < 1 ? defaultContainerMemoryGiB : stored;
}

std::optional<std::string> registryUsername(const SettingsStore& store) {
    return readString(store, registryUsernameKey);
}

ControlAuthMode controlAuthMode(const SettingsStore& store) {
    return readChoice(store, controlAuthModeKey, ControlAuthMode::oauth);
}

ControlAuthMode codexControlAuthMode(const SettingsStore& store) {
    return readChoice(store, codexControlAuthModeKey, ControlAuthMode::oauth);
}

bool splitControlContainersByBackend(const SettingsStore& store) {
    return readBoolean(store, splitControlContainersByBackendKey);
}

bool commandTracingEnabled(const SettingsStore& store) {
    return readBoolean(store, commandTracingEnabledKey);
}

bool legacyShell(const SettingsStore& store) {
    return readBoolean(store, legacyShellKey);
}

bool claudeTokenProxyEnabled(const SettingsStore& store) {
    return readBoolean(store, claudeTokenProxyEnabledKey);
}

bool autoCheckImageUpdates(const SettingsStore& store) {
    return readBooleanDefaultTrue(store, autoCheckImageUpdatesKey);
}

MemoryManagementLevel memoryManagement(const SettingsStore& store) {
    return readChoice(store, memoryManagementKey, MemoryManagementLevel::conservative);
}

// The two defaults differ: the service is off until stored as on, but once it is on, agent
// containers are on unless stored as off.
bool agentContainersEnabled(const SettingsStore& store) {
    return serviceEnabled(store) && readBooleanStoredOrTrue(store, agentContainersEnabledKey);
}

bool hostExecEnabled(const SettingsStore& store) {
    return serviceEnabled(store) && readBooleanStoredOrTrue(store, hostExecEnabledKey);
}

// Sets only the main switch. Agent containers and host exec come on with it unless stored as off,
// while the sandbox and control defaults still need their own flags.
void enableService(SettingsStore& store) {
    store.set(serviceEnabledKey, true);
}

// The shift rounds down to whole GiB, so 16.9 GiB gives 16. Less than 1 GiB, or an unknown size of
// 0, gives the default.
std::int64_t recommendedControlContainerMemoryGiB(std::uint64_t physicalBytes) {
    const std::uint64_t whole = physicalBytes >> 30;
    return whole == 0 ? defaultControlContainerMemoryGiB : static_cast<std::int64_t>(whole);
}

} // namespace ContainerServiceSettings

} // namespace morvane
