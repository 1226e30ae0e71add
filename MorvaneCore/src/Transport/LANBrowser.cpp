#include "MorvaneCore/Transport/LANBrowser.h"

#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "LANAvahi.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Transport/LANListener.h"

namespace morvane {

struct LANBrowser::Services {
    std::map<std::string, PeerEndpoint::Bonjour> byFingerprint;
};

// The Avahi side: one service browser, a resolver per result for its TXT record, and the results
// in the order they appeared. Runs on the Avahi thread, apart from its construction and
// destruction.
class LANBrowser::Session {
public:
    explicit Session(LANBrowser& owner)
        : owner_(owner), session_("LAN browser", [this](AvahiClient* client, AvahiClientState state) {
              onState(client, state);
          }) {}

private:
    struct Result {
        AvahiIfIndex interface;
        AvahiProtocol protocol;
        std::string name;
        std::string type;
        std::string domain;
        std::optional<std::string> fingerprint; // from the TXT record, once resolved
        AvahiServiceResolver* resolver = nullptr;
    };

    void onState(AvahiClient* client, AvahiClientState state) {
        if (state == AVAHI_CLIENT_S_RUNNING) {
            if (!browser_) browse(client);
            return;
        }
        if (state == AVAHI_CLIENT_CONNECTING || state == AVAHI_CLIENT_FAILURE) {
            // The daemon's objects are gone. What was found stays until new results arrive.
            for (auto& result : results_)
                if (result.resolver) avahi_service_resolver_free(result.resolver);
            results_.clear();
            if (browser_) avahi_service_browser_free(browser_);
            browser_ = nullptr;
        }
    }

    void browse(AvahiClient* client) {
        browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                             std::string(LANListener::serviceType).c_str(), nullptr,
                                             AvahiLookupFlags(0), &Session::onBrowse, this);
        if (!browser_)
            logError(LogCategory::mesh, std::string("LAN browser: cannot browse: ") +
                                            avahi_strerror(avahi_client_errno(client)));
    }

    static void onBrowse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                         AvahiLookupResultFlags, void* self) {
        auto& session = *static_cast<Session*>(self);
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            if (session.find(interface, protocol, name, type, domain) != session.results_.end()) return;
            Result result{interface, protocol, name, type, domain, std::nullopt, nullptr};
            session.results_.push_back(std::move(result));
            // Kept for as long as the result lives: it reports the TXT record again when it changes.
            session.results_.back().resolver = avahi_service_resolver_new(
                avahi_service_browser_get_client(browser), interface, protocol, name, type, domain,
                AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &Session::onResolve, &session);
            return;
        }
        case AVAHI_BROWSER_REMOVE: {
            const auto found = session.find(interface, protocol, name, type, domain);
            if (found == session.results_.end()) return;
            if (found->resolver) avahi_service_resolver_free(found->resolver);
            session.results_.erase(found);
            session.publish();
            return;
        }
        case AVAHI_BROWSER_FAILURE:
            logError(LogCategory::mesh,
                     std::string("LAN browser: browsing failed: ") +
                         avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser))));
            return;
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
        case AVAHI_BROWSER_ALL_FOR_NOW:
            return;
        }
    }

    static void onResolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                          AvahiResolverEvent event, const char*, const char*, const char*, const char*,
                          const AvahiAddress*, uint16_t, AvahiStringList* txt, AvahiLookupResultFlags,
                          void* self) {
        auto& session = *static_cast<Session*>(self);
        const auto found =
            std::find_if(session.results_.begin(), session.results_.end(),
                         [resolver](const Result& result) { return result.resolver == resolver; });
        if (found == session.results_.end()) return;
        // A failed resolution (no answer in time) says nothing new about a record already
        // known: the instance is still listed, so what its TXT record said stands.
        if (event != AVAHI_RESOLVER_FOUND) return;
        auto fingerprint = fingerprintIn(txt);
        if (fingerprint == found->fingerprint) return;
        found->fingerprint = std::move(fingerprint);
        session.publish();
    }

    // The value of the TXT entry "fp", when the record has one with a value.
    static std::optional<std::string> fingerprintIn(AvahiStringList* txt) {
        AvahiStringList* entry = avahi_string_list_find(txt, "fp");
        if (!entry) return std::nullopt;
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        if (avahi_string_list_get_pair(entry, &key, &value, &size) < 0) return std::nullopt;
        std::optional<std::string> fingerprint;
        if (value) fingerprint = std::string(value, size);
        avahi_free(key);
        avahi_free(value);
        return fingerprint;
    }

    std::vector<Result>::iterator find(AvahiIfIndex interface, AvahiProtocol protocol, const char* name,
                                       const char* type, const char* domain) {
        return std::find_if(results_.begin(), results_.end(), [&](const Result& result) {
            return result.interface == interface && result.protocol == protocol && result.name == name &&
                   result.type == type && result.domain == domain;
        });
    }

    // The map is made from the whole current result set, later results over earlier ones.
    void publish() {
        auto services = std::make_unique<Services>();
        for (const auto& result : results_)
            if (result.fingerprint)
                services->byFingerprint[*result.fingerprint] =
                    PeerEndpoint::Bonjour{result.name, result.domain};
        owner_.apply(std::move(services));
    }

    LANBrowser& owner_;
    AvahiServiceBrowser* browser_ = nullptr;
    std::vector<Result> results_;
    // Last: its thread stops before the members above go.
    LANAvahiSession session_;
};

LANBrowser::LANBrowser() : services_(std::make_unique<Services>()) {}

LANBrowser::~LANBrowser() {
    stop();
}

void LANBrowser::start() {
    std::lock_guard guard(lock_);
    if (session_) return;
    // Avahi's thread begins here; its first results take the lock only once this returns.
    session_ = std::make_unique<Session>(*this);
}

void LANBrowser::stop() {
    std::unique_ptr<Session> session;
    {
        std::lock_guard guard(lock_);
        session = std::move(session_);
        services_ = std::make_unique<Services>();
    }
    // Stopping joins Avahi's thread, which may be waiting for the lock in apply().
    session.reset();
    // A result that was being applied while the session stopped is forgotten too.
    std::lock_guard guard(lock_);
    if (!session_) services_ = std::make_unique<Services>();
}

void LANBrowser::apply(std::unique_ptr<Services> services) {
    std::lock_guard guard(lock_);
    services_ = std::move(services);
}

boost::asio::awaitable<std::optional<PeerEndpoint>> LANBrowser::endpoint(std::string fingerprint) {
    std::lock_guard guard(lock_);
    const auto found = services_->byFingerprint.find(fingerprint);
    if (found == services_->byFingerprint.end()) co_return std::nullopt;
    co_return PeerEndpoint{found->second};
}

} // namespace morvane
