#pragma once

// The peer side's DNS-SD browser: it watches the "_morvane._tcp" advertisements on the local
// network, resolves each one's TXT record, and keeps for every advertised fingerprint ("fp") the
// service instance that carries it. The map is rebuilt from the current results whenever they
// change, so a fingerprint whose advertisement is withdrawn is forgotten at once; when two
// instances carry the same fingerprint, the one that appeared last wins.
//
// Browsing goes through the Avahi daemon on the system D-Bus; its callbacks run on a thread of
// the browser's own. Without a daemon nothing is found, and a daemon that starts later is
// picked up. If the daemon goes away, what was found stays until the results change again or
// the browser stops.
//
// `start` and `stop` are called by the owner, one at a time; `endpoint` from anywhere.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "MorvaneCore/Transport/PeerLANBrowsing.h"

namespace morvane {

class LANBrowser final : public PeerLANBrowsing {
public:
    LANBrowser();
    ~LANBrowser() override;
    LANBrowser(const LANBrowser&) = delete;
    LANBrowser& operator=(const LANBrowser&) = delete;

    // Begins browsing; a second call while browsing does nothing.
    void start();
    // Stops browsing and forgets every instance found; `start` may be called again.
    void stop();

    // The `PeerEndpoint::Bonjour` of the instance advertising `fingerprint` now.
    boost::asio::awaitable<std::optional<PeerEndpoint>> endpoint(std::string fingerprint) override;

private:
    struct Services;
    class Session;
    mutable std::mutex lock_; // guards services_ and session_, never held across an Avahi call
    std::unique_ptr<Services> services_;
    std::unique_ptr<Session> session_;
    void apply(std::unique_ptr<Services> services);
};

} // namespace morvane
