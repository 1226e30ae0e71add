#include "MorvaneCore/Transfer/SessionTransferImporter.h"

namespace morvane {

boost::asio::awaitable<void> SessionTransferImporter::discardStaleInboundTransfers() {
    co_return;
}

boost::asio::awaitable<std::vector<SessionTransferImporter::RecoverableInboundTransfer>>
SessionTransferImporter::recoverableInboundTransfers() {
    co_return std::vector<RecoverableInboundTransfer>{};
}

} // namespace morvane
