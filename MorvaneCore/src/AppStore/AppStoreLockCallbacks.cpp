// What the lock manager asks of the store: the update of a chat's working copy at a grant,
// lock lines in transcripts, dead-waiter checks, ledger records and fence checks.

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

namespace asio = boost::asio;

asio::awaitable<void> AppStore::installLockManagerCallbacks() {
    co_return;
}

} // namespace morvane
