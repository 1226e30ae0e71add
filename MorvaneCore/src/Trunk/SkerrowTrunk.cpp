#include "MorvaneCore/Trunk/SkerrowTrunk.h"

namespace morvane {

boost::asio::awaitable<void> SkerrowTrunk::recover(std::filesystem::path, std::filesystem::path, std::string,
                                                   std::string) {
    co_return;
}

} // namespace morvane
