#pragma once

// The established Noise session of one connection: each outgoing record becomes one sealed
// frame (ChaCha20-Poly1305 of its CBOR form, empty associated data, the direction's counter as
// nonce, no header and no sequence on the wire) and each incoming frame is opened back into a
// record. No locks: the connection that owns it serialises every use; `seal` touches only
// `send` and `open` only `recv`.

#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/NoisePrimitives.h"

namespace morvane {

class SecureSession {
public:
    SecureSession(CipherState send, CipherState recv, std::vector<std::uint8_t> remoteStaticKey,
                  std::vector<std::uint8_t> handshakeHash);
    SecureSession(const SecureSession&) = delete;
    SecureSession& operator=(const SecureSession&) = delete;

    // The frames this side sends and receives. The client connection actor encrypts and
    // decrypts with them directly, exactly as sealBytes and openBytes do.
    CipherState send;
    CipherState recv;

    // The other device's static public key as the handshake proved it (32 bytes).
    const std::vector<std::uint8_t>& remoteStaticKey() const { return remoteStaticKey_; }
    // The final handshake hash: equal at both ends, different for every handshake, never sent.
    const std::vector<std::uint8_t>& handshakeHash() const { return handshakeHash_; }

    // The record's CBOR encoding, sealed; raises the coder's error or NoiseError.
    template <class T> std::vector<std::uint8_t> seal(const T& value) {
        return sealBytes(CBOREncoder().encode(value));
    }
    // Opens and decodes one frame as T. An authentication failure raises NoiseError before any
    // decoding and leaves `recv` as it was: the counters are out of step from then on, so the
    // caller must end the connection (isAuthenticationFailure tells it apart). A decoding error
    // comes after a good decryption; both ends stay in step and the connection can go on.
    template <class T> T open(std::span<const std::uint8_t> frame) {
        const std::vector<std::uint8_t> plaintext = openBytes(frame);
        return CBORDecoder().decode<T>(plaintext);
    }

    std::vector<std::uint8_t> sealBytes(std::span<const std::uint8_t> plaintext);
    std::vector<std::uint8_t> openBytes(std::span<const std::uint8_t> frame);
    // The same in the buffer handed in, for a caller done with it: a frame of megabytes is not
    // copied into a fresh, first cleared buffer on its way in or out.
    std::vector<std::uint8_t> sealBytes(std::vector<std::uint8_t>&& plaintext);
    std::vector<std::uint8_t> openBytes(std::vector<std::uint8_t>&& frame);

    // True for a NoiseError of any kind, false for every other error (CBOR decoding included).
    static bool isAuthenticationFailure(const std::exception& error);
    static bool isAuthenticationFailure(const std::exception_ptr& error);

private:
    std::vector<std::uint8_t> remoteStaticKey_;
    std::vector<std::uint8_t> handshakeHash_;
};

} // namespace morvane
