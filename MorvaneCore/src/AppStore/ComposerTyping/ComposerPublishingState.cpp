/*
 * Defines ComposerPublishingState's members through the shared include, which needs both macros
 * set before it and takes its properties from ComposerTypingProperties.def.
 */
#include "MorvaneCore/AppStore/ComposerTyping/ComposerPublishingState.h"

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

#define MORVANE_STATE_TABLE_CLASS ComposerPublishingState
#define MORVANE_STATE_TABLE_PROPERTIES "MorvaneCore/AppStore/ComposerTyping/ComposerTypingProperties.def"
#include "MorvaneCore/AppStore/State/StateTableDefinitions.inc"

} // namespace morvane
