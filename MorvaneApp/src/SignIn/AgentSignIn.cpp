#include "SignIn/AgentSignIn.h"

namespace morvane {

namespace {
class NoSignIn final : public AgentSignIn {
public:
    void loginClaude() override {}
    void loginCodex() override {}
};
} // namespace

std::shared_ptr<AgentSignIn> AgentSignIn::off() {
    return std::make_shared<NoSignIn>();
}

} // namespace morvane
