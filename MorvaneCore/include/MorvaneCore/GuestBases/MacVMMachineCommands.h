#pragma once

// Shell commands in a base guest that a pass booted for itself: the machine is not registered
// with the engine, so the enrollment's and the checks' commands reach its agent through the
// machine's own channel. It answers `run` as the engine does for its guests (each stream kept
// to whole lines within 64 KiB, a time-out that kills the guest process and answers -1 with
// the note in standard error) for whatever name it is asked; everything else is the neutral
// engine's.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "MorvaneCore/Guests/MacVMGuestChannel.h"
#include "MorvaneCore/Guests/MacVMManager.h"

namespace morvane {

class MacVMMachineCommandEngine final : public MacVMEngine {
public:
    // `label` names the guest in errors; the channel's sockets are made on `executor`.
    MacVMMachineCommandEngine(std::shared_ptr<const MacVMGuestChannel> channel, std::string label,
                              boost::asio::any_io_executor executor);

    boost::asio::awaitable<void> setEvictionRanker(EvictionRanker ranker) override;
    boost::asio::awaitable<BaseRecipeCheck> reprovisionStaleBaseIfNeeded(MacVMBase base) override;
    // Throws MacVMError::agentUnavailable when no exec channel opens.
    boost::asio::awaitable<MacVMRunResult> run(std::string name, std::string command,
                                               std::optional<std::string> workdir,
                                               std::map<std::string, std::string> env, bool tap,
                                               std::optional<std::uint64_t> timeoutNanos) override;

private:
    std::shared_ptr<const MacVMGuestChannel> channel_;
    std::string label_;
    boost::asio::any_io_executor executor_;
};

} // namespace morvane
