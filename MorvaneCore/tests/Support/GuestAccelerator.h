#pragma once

// The accelerator the real-guest tests boot under: the one the application's selector chooses on
// this machine, with its verdict kept in this program's memory rather than in a settings store,
// so that the probe runs once per program and the user's settings are never read.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Guests/QemuAccelChoice.h"

namespace morvane::testing {

// A selector on `executor` whose probe works in `folder` (the test's own).
inline std::shared_ptr<QemuAccelChoice> guestAccelerators(const boost::asio::any_io_executor& executor,
                                                          const std::filesystem::path& folder) {
    static std::mutex mutex;
    static std::optional<QemuKVMProbeRecord> verdict;
    QemuAccelChoice::Options options;
    options.runtimeDirectory = folder;
    options.remembered = [] {
        std::lock_guard lock(mutex);
        return verdict;
    };
    options.remember = [](const QemuKVMProbeRecord& record) {
        std::lock_guard lock(mutex);
        verdict = record;
    };
    return QemuAccelChoice::make(executor, std::move(options));
}

// The accelerator for a guest that boots `kernel`.
inline boost::asio::awaitable<QemuAccel> guestAccelerator(const boost::asio::any_io_executor& executor,
                                                          std::filesystem::path folder,
                                                          std::filesystem::path kernel) {
    const auto choice = guestAccelerators(executor, folder);
    co_return co_await choice->choose(std::move(kernel));
}

} // namespace morvane::testing
