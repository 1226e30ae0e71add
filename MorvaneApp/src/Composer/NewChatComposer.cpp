// Placeholder bodies until the composer lands.
#include "Composer/NewChatComposer.h"

#include "MorvaneCore/AppStore/AppStore.h"
#include "Shell/UserDefaults.h"

namespace morvane {
struct NewChatComposer::State {};
NewChatComposer::NewChatComposer(std::shared_ptr<AppStore>, UserDefaults&, bool, bool, bool, QWidget* parent)
    : QWidget(parent), state_(std::make_unique<State>()) {}
NewChatComposer::~NewChatComposer() = default;
} // namespace morvane
