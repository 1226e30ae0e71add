#pragma once

// The plaintext of one broadcast in each form a connection may send it, encoded by the first of
// the broadcast's deliveries that needs that form and reused by all the others: each connection
// then only seals the bytes for its own session. Encoding the same message again for each of
// two hundred connections was most of what the fan-out cost.
//
// A form is the same message for every connection that sends it, whatever else that connection
// follows or may see; a message a connection filters down by what it alone receives (casts
// without its own, or outside its channels) has no form here and is encoded by that connection.
//
// Made for one broadcast and dropped with it; its deliveries run on their connections' strands
// at once, so every form is taken under a lock of its own, held while it is encoded.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace morvane {

class BroadcastEncodings {
public:
    enum class Form {
        // The broadcast's own host message, for every client that takes it as it is; of a casts
        // batch, for a client that is sent every cast in it.
        whole,
        // The events a subscriber is sent at each verbosity.
        eventsInFull,
        eventsCoalesced,
        eventsStatusOnly,
    };

    // The message's CBOR; none when the form leaves nothing to send (a batch whose events a
    // subscriber at that verbosity is sent none of).
    using Encoding = std::optional<std::vector<std::uint8_t>>;

    // The encoding of `form`: made by `encode` (a callable giving an Encoding) on the first call
    // for it, the same bytes on every later one. An `encode` that raises leaves the form unmade,
    // for the next caller to try again.
    template <class Encode> const Encoding& of(Form form, Encode&& encode) {
        Slot& slot = slots_[std::size_t(form)];
        const std::lock_guard lock(slot.mutex);
        if (!slot.made) {
            slot.encoding = encode();
            slot.made = true;
        }
        // Never written again once made, so the reference outlives the lock.
        return slot.encoding;
    }

private:
    struct Slot {
        std::mutex mutex;
        bool made = false;
        Encoding encoding;
    };
    std::array<Slot, std::size_t(Form::eventsStatusOnly) + 1> slots_;
};

} // namespace morvane
