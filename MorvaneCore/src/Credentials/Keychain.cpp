#include "MorvaneCore/Credentials/Keychain.h"

#include <utility>

namespace morvane {

KeychainQuery KeychainQuery::withData(std::vector<std::uint8_t> data) const {
    KeychainQuery query = *this;
    query.valueData = std::move(data);
    return query;
}

KeychainRead Keychain::read(const KeychainQuery& query) {
    if (auto data = copy(query)) return KeychainRead::found(std::move(*data));
    return KeychainRead::absent();
}

} // namespace morvane
