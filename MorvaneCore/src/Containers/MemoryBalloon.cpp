/*
 * Passes memory targets on to an attached device callable and drops those too close to the last
 * one passed, with one mutex over both the callable and that last target.
 */
#include "MorvaneCore/Containers/MemoryBalloon.h"

namespace morvane {

void MemoryBalloon::attach(Device device) {
    std::lock_guard guard(mutex_);
    device_ = std::move(device);
}

std::optional<std::uint64_t> MemoryBalloon::setTarget(std::uint64_t target, std::uint64_t hysteresis) {
    Device device;
    {
        std::lock_guard guard(mutex_);
        if (!device_) return std::nullopt;
        const std::uint64_t distance = target > lastTarget_ ? target - lastTarget_ : lastTarget_ - target;
        // A last target of zero switches the band off. With last 1000 and hysteresis 100, 1050 is
        // dropped and 1100 passes.
        if (lastTarget_ != 0 && distance < hysteresis) return std::nullopt;
        lastTarget_ = target;
        device = device_;
    }
    // Outside the lock: the device may take its time handing the target on.
    device(target);
    return target;
}

std::uint64_t MemoryBalloon::lastTarget() const {
    std::lock_guard guard(mutex_);
    return lastTarget_;
}

} // namespace morvane
