#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Git/GitRunner.h"

namespace morvane {

// The project trunks, over a git runner.
class SkerrowTrunk {
public:
    explicit SkerrowTrunk(GitRunner git) : git_(std::move(git)) {}
    const GitRunner& git() const { return git_; }

    // Brings a trunk that the last run left half-updated back to a consistent state; logs its own
    // failures and never raises. Nothing is recovered yet: no trunk is ever written.
    boost::asio::awaitable<void> recover(std::filesystem::path root, std::filesystem::path trunkPath,
                                         std::string trunkBranch, std::string base);

private:
    GitRunner git_;
};

} // namespace morvane
