#include "MorvaneCore/Platform/ErrorDescription.h"

namespace morvane {

std::string describe(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined; no exception has no description.
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

} // namespace morvane
