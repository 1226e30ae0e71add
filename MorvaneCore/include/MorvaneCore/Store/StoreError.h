#pragma once

#include <stdexcept>

namespace morvane {

// A metadata-store operation that cannot be carried out for a reason of the store's own (as
// opposed to an error of SQLite, which comes as SQLiteError).
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace morvane
