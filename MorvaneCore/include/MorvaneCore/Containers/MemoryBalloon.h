#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace morvane {

// The memory target of one running container: what the engine's balloon loop would like the
// container kept to. Until the container runs there is no device to tell, and targets are
// ignored. Only changes of at least the caller's hysteresis reach the device, except the first.
//
// Any thread may call every member.
class MemoryBalloon {
public:
    // Hands a target to the container; must return at once (the sending happens elsewhere).
    using Device = std::function<void(std::uint64_t targetBytes)>;

    MemoryBalloon() = default;
    MemoryBalloon(const MemoryBalloon&) = delete;
    MemoryBalloon& operator=(const MemoryBalloon&) = delete;

    // The container is running: targets from now on go to `device`.
    void attach(Device device);

    // Sends `target` unless it is within `hysteresis` of the last target sent; the first target
    // is always sent. Returns the target sent, or nothing when none was (no device, or too
    // small a change).
    std::optional<std::uint64_t> setTarget(std::uint64_t target, std::uint64_t hysteresis);

    // The last target sent, 0 before the first.
    std::uint64_t lastTarget() const;

private:
    mutable std::mutex mutex_;
    Device device_;
    std::uint64_t lastTarget_ = 0;
};

} // namespace morvane
