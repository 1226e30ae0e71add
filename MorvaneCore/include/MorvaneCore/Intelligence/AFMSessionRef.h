#pragma once

#include <string>

#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// The chat that a model request works for, as the store knew it when it scheduled the work.
// The store passes it with every request it makes for a chat, so that queued requests can be
// shown beside the chat's title; work done for no chat passes none.
struct AFMSessionRef {
    SessionID id;
    std::string title;
};
BOOST_DESCRIBE_STRUCT(AFMSessionRef, (), (id, title))

} // namespace morvane
