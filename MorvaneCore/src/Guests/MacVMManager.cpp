#include "MorvaneCore/Guests/MacVMManager.h"

#include <cctype>

namespace morvane {
namespace {

std::string guestName(std::string_view kind, const SessionID& session) {
    std::string shortForm = session.rawValue().substr(0, 8);
    for (char& c : shortForm)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string name = "morvane-";
    name += kind;
    name += shortForm;
    name += "-canary";
    return name;
}

} // namespace

MacVMEngine::~MacVMEngine() = default;
MacVMManager::~MacVMManager() = default;

std::string MacVMManager::vmName(const SessionID& session) {
    return guestName("mac-", session);
}

std::string MacVMManager::linuxVMName(const SessionID& session) {
    return guestName("lin-", session);
}

} // namespace morvane
