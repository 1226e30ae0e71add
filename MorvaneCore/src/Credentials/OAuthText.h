#pragma once

#include <openssl/rand.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "MorvaneProtocol/Base64.h"

namespace morvane::oauth_text {

// URL-safe Base64 without padding, as PKCE verifiers, challenges and states are written.
inline std::string base64URL(const std::uint8_t* data, std::size_t size) {
    std::string text = base64::encode(data, size);
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

// 32 bytes of the system's secure randomness, URL-safe.
inline std::string randomBase64URL() {
    std::array<std::uint8_t, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("The system's secure random generator failed");
    return base64URL(bytes.data(), bytes.size());
}

} // namespace morvane::oauth_text
