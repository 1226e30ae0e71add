#include "MorvaneProtocol/SecureRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace morvane {

namespace detail {

void fillRandomBytes(RandomSource source, std::span<std::byte> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // A large request may come back short, and a wait for the pool may be interrupted by a
        // signal: both only mean "ask again for the rest".
        const ssize_t got = source(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
}

} // namespace detail

void secureRandomBytes(std::span<std::byte> out) {
    detail::fillRandomBytes(&::getrandom, out);
}

} // namespace morvane
