// Placeholder bodies until the composer sheet lands.
#include "Composer/NewChatComposerSheet.h"

#include "MorvaneCore/AppStore/AppStore.h"
#include "Shell/UserDefaults.h"

namespace morvane {
struct NewChatComposerSheet::State {};
NewChatComposerSheet::NewChatComposerSheet(std::shared_ptr<AppStore>, UserDefaults&, QWidget* window)
    : QWidget(window), state_(std::make_unique<State>()) {}
NewChatComposerSheet::~NewChatComposerSheet() = default;
} // namespace morvane
