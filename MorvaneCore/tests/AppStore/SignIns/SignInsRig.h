#pragma once

// The sign-ins built alone over the open chat, the runners and remote access, and the domains
// below them, on a loop the test runs as its main loop. The state is made when the first domain is
// read, over the arguments the test gave until then, so that what the test made on the loop (a
// broker, a process host) can go into them.

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "../DomainRig.h"
#include "../OpenChat/OpenChatRig.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/AppStore/SignIns/SignIns.h"

namespace morvane::testing {

// The sign-ins over the open chat, the runners and remote access, with the state's arguments'
// revocation service, as the store registers them.
inline void addSignIns(DomainRig& rig, std::shared_ptr<MeshCredentialRevocation> revocation) {
    rig.add<SignIns, OpenChat, Runners, RemoteAccess>(
        "SignIns", [&rig, revocation = std::move(revocation)](const DomainRegistry::Dependencies& deps) {
            return std::make_unique<SignIns>(rig.state(), deps.get<OpenChat>(), deps.get<Runners>(),
                                             deps.get<RemoteAccess>(), revocation);
        });
}

class SignInsAlone {
public:
    SignInsAlone() = default;
    SignInsAlone(const SignInsAlone&) = delete;
    SignInsAlone& operator=(const SignInsAlone&) = delete;

    // The arguments the state is made over; only before the first domain is read.
    void rebuild(AppStoreState::Arguments arguments) {
        if (built_) throw std::logic_error("the sign-ins were built already");
        arguments_ = std::move(arguments);
    }

    SignIns& signIns() { return built().get<SignIns>(); }
    OpenChat& openChat() { return built().get<OpenChat>(); }
    DomainTestState& state() { return built().state(); }

    void onMain(const std::function<void()>& step) {
        built();
        boost::asio::post(rig.loop.context, step);
        rig.loop.settle();
    }
    template <class F> auto onMainValue(F read) {
        built();
        return rig.loop.onMainValue(std::move(read));
    }
    void run(boost::asio::awaitable<void> work) { rig.loop.run(std::move(work)); }
    template <class T> T result(boost::asio::awaitable<T> work) { return rig.loop.result(std::move(work)); }
    void settle() { rig.loop.settle(); }

    DomainRig rig;
    boost::asio::io_context& context = rig.loop.context;
    InMemorySettingsStore& settings = rig.loop.settings;

private:
    DomainRig& built() {
        if (built_) return rig;
        built_ = true;
        std::shared_ptr<MeshCredentialRevocation> revocation = arguments_.meshCredentialRevocation;
        rig.loop.rebuild(std::move(arguments_));
        addOpenChatWithItsDomains(rig);
        addSignIns(rig, std::move(revocation));
        rig.build();
        return rig;
    }

    AppStoreState::Arguments arguments_ = DomainTestState::defaultArguments();
    bool built_ = false;
};

} // namespace morvane::testing
