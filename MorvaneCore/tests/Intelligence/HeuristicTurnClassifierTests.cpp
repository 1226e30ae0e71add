/*
 * Pins how the end of a reply decides the turn's disposition and, separately, whether the reply
 * counts as waiting. A table gives each reply to both functions, and the boundary cases measure
 * how far back they look, which is 400 characters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MorvaneCore/Intelligence/HeuristicTurnClassifier.h"

namespace morvane {
namespace {

using HeuristicTurnClassifier::classify;
using HeuristicTurnClassifier::isWaitingPosture;

struct ReplyCase {
    const char* name;
    std::string reply;
    // Independent of waiting: a reply that waits for a build is completed and waiting, while one
    // that waits for the user's approval is completed and not waiting.
    TurnDisposition disposition;
    bool waiting;
};

TEST(HeuristicTurnClassifier, ClassifiesTheTailOfTheReply) {
    // Puts the mark of "Ready?" beyond the tail, while 399 characters leave a mark as the first
    // one inside it. Trailing blanks do not count, so 500 of them push nothing out.
    const std::string padding(401, 'x');
    const std::vector<ReplyCase> cases = {
        {"blank", " \n\t ", TurnDisposition::completed, false},
        {"empty", "", TurnDisposition::completed, false},
        {"question mark", "Shall we go on with the refactor?", TurnDisposition::awaitingInput, false},
        {"question phrase without a mark", "Done. Want me to also update the docs",
         TurnDisposition::awaitingInput, false},
        {"upper case phrase", "LET ME KNOW how it goes.", TurnDisposition::awaitingInput, false},
        {"question beyond the last 400 characters", "Ready?" + padding, TurnDisposition::completed, false},
        {"question exactly inside the tail", "?" + std::string(399, 'x'), TurnDisposition::awaitingInput,
         false},
        {"question mark before trailing blanks", "Ready?" + std::string(500, ' '),
         TurnDisposition::awaitingInput, false},
        {"plain statement", "The build is running in the background.", TurnDisposition::completed, false},
        {"background wait", "I'll wait for the build to finish.", TurnDisposition::completed, true},
        {"until it completes", "The tests run until it completes.", TurnDisposition::completed, true},
        {"user-directed wait wins", "Waiting for your approval before I push.", TurnDisposition::completed,
         false},
        {"question wins over a wait", "I'll check back once the job completes. Should I also run the linter?",
         TurnDisposition::awaitingInput, false},
        {"typographic apostrophe does not match", "I\u2019ll wait.", TurnDisposition::completed, false},
        // Multi-byte characters count once each: 399 of them after the mark keep it in the tail.
        {"characters, not bytes",
         "?" +
             [] {
                 std::string s;
                 // Each of these takes two bytes in UTF-8, so the reply has 400 characters in 799
                 // bytes, and a tail measured in bytes would miss the mark.
                 for (int i = 0; i < 399; ++i)
                     s += "\u00e9";
                 return s;
             }(),
         TurnDisposition::awaitingInput, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify(c.reply), c.disposition) << c.name;
        EXPECT_EQ(isWaitingPosture(c.reply), c.waiting) << c.name;
    }
}

TEST(HeuristicTurnClassifier, ReadsOnlyTheLastCharactersForPhrases) {
    // A phrase that ends 400 characters before the end is out of reach; one inside is found.
    EXPECT_EQ(classify("let me know " + std::string(400, '.')), TurnDisposition::completed);
    // The phrase has 11 characters, and 11 + 389 = 400 fits exactly. One more dot cuts off its
    // first letter, and a partial phrase does not match.
    EXPECT_TRUE(isWaitingPosture("standing by" + std::string(389, '.')));
    EXPECT_FALSE(isWaitingPosture("standing by" + std::string(390, '.')));
}

} // namespace
} // namespace morvane
