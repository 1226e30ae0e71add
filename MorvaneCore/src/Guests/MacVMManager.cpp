#include "MorvaneCore/Guests/MacVMManager.h"

#include "MorvaneProtocol/Text.h"

namespace morvane {
namespace {

std::string guestName(std::string_view kind, const SessionID& session) {
    const std::string shortForm = text::lowercased(text::prefixCharacters(session.rawValue(), 8));
    std::string name = "morvane-";
    name += kind;
    name += shortForm;
    name += "-canary";
    return name;
}

} // namespace

MacVMEngine::~MacVMEngine() = default;
MacVMManager::~MacVMManager() = default;

boost::asio::awaitable<void> MacVMManager::holdForBackgroundWait(SessionID) {
    co_return;
}

boost::asio::awaitable<void> MacVMManager::releaseBackgroundWait(SessionID) {
    co_return;
}

std::string MacVMManager::vmName(const SessionID& session) {
    return guestName("mac-", session);
}

std::string MacVMManager::linuxVMName(const SessionID& session) {
    return guestName("lin-", session);
}

} // namespace morvane
