/*
 * Stores the main executor and a registrar sized by the key count, and refuses to construct
 * without an executor.
 */
#include "MorvaneCore/AppStore/State/StateTable.h"

#include <stdexcept>

namespace morvane {

StateTable::StateTable(std::shared_ptr<MainExecutor> mainExecutor, std::size_t keyCount)
    : mainExecutor_(std::move(mainExecutor)), registrar_(keyCount) {
    // Tests the member, as the parameter has been moved from.
    if (!mainExecutor_) throw std::invalid_argument("A state table needs a main executor");
}

StateTable::~StateTable() = default;

} // namespace morvane
