#pragma once

#include <string_view>

namespace morvane {

// The diagnostic log of one project move: what the relocator and its folder preparation write
// as they go, one line per call. The store opens one per move and closes it when the move
// ends; the line's time stamps, the move's label and whether logging is on are the log's own
// business. Without a log (logging off) the relocator writes nothing.
//
// Threads: `line` may be called from any thread; the log serialises its writes. It never
// fails: a line that cannot be written is lost, the move goes on.
class MoveLog {
public:
    virtual ~MoveLog() = default;
    virtual void line(std::string_view text) = 0;
};

} // namespace morvane
