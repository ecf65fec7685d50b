#pragma once
// Cryptographic helpers over OpenSSL: random bytes, hex and base64, SHA-2 digests,
// Ed25519 verification, constant-time comparison.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vel::core {

// `n` bytes from the system's cryptographic random source.
Result<std::string> randomBytes(size_t n);
// `n` random bytes written as 2n lower-case hexadecimal characters.
Result<std::string> randomHex(size_t n);

std::string hexEncode(std::string_view bytes);
bool isLowerHex(std::string_view s);
bool isHex(std::string_view s);

std::string base64Encode(std::string_view bytes);
// Standard base64 with padding; nullopt-like failure for anything else.
Result<std::string> base64Decode(std::string_view text);

std::string sha256Hex(std::string_view data);
std::string sha512Hex(std::string_view data);

// Ed25519 signature check of `message` with a 32-byte public key.
bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

// Equal lengths and equal bytes, in time independent of where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vel::core
