#pragma once

// A message the user sent while the agent was busy, held back until the turn ends, as the
// composer, the stored session and other devices show it.

#include <string>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

// A file that goes with a queued message. The file is already in the session's working tree;
// this names it.
struct QueuedAttachment {
    std::string id;           // a UUID in its upper-case 36-character form
    std::string filename;     // as shown to the user
    std::string relativePath; // from the root of the session's working tree

    void didDecode(); // raises for an "id" that is no UUID
};
BOOST_DESCRIBE_STRUCT(QueuedAttachment, (), (id, filename, relativePath))

struct QueuedMessage {
    std::string id;   // a UUID in its upper-case 36-character form; what a cancellation names
    std::string text; // may be empty: a message of attachments only
    std::vector<QueuedAttachment> attachments;

    void didDecode();
};
BOOST_DESCRIBE_STRUCT(QueuedMessage, (), (id, text, attachments))

} // namespace morvane
