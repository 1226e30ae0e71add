#pragma once

// Which agent tools are installed and signed in, as the default model for new chats needs to
// know. The probe of each tool belongs to the sign-in service; until it exists the application
// passes `NoProviderAvailability`, which finds nothing connected.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/BackendID.h"

namespace morvane {

struct ProviderStatus {
    BackendID backend = BackendID::claudeCode;
    std::string name;
    std::string executable;
    bool installed = false;
    bool authenticated = false;
    friend bool operator==(const ProviderStatus&, const ProviderStatus&) = default;
};

class ProviderAvailability {
public:
    virtual ~ProviderAvailability() = default;
    // One status per agent tool, in probe order. Main thread; never raises.
    virtual boost::asio::awaitable<std::vector<ProviderStatus>> probeAll() = 0;
};

class NoProviderAvailability final : public ProviderAvailability {
public:
    boost::asio::awaitable<std::vector<ProviderStatus>> probeAll() override;
};

} // namespace morvane
