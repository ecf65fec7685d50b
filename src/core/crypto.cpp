/*
 * Turns byte strings into random data, text encodings, digests and verdicts, with strings or
 * string views at every boundary. Random bytes come from the kernel and pass through the hex
 * encoder when text is wanted; digests take the same route out of OpenSSL. Base64 and signature
 * checks test the shape of their input first, then hand it to OpenSSL. No state is kept between
 * calls, so the functions may be called in any order.
 */
#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

#include <memory>

namespace vel::core {

// The kernel's generator, asked directly: it blocks only until the system has gathered
// its first entropy at boot, and asking it needs no library set-up (OpenSSL's own
// generator costs a millisecond of configuration on first use).
Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked, so each round requests only the remainder. A
    // call interrupted by a signal (EINTR) is repeated; another errno ends the loop with an error.
    // For n = 0 the loop is skipped and the result is empty.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      return fail(Error::make<TextError>("系统随机数源不可用", sysError("getrandom", "", errno)));
    }
  }
  return out;
}

Result<std::string> randomHex(size_t n) {
  auto bytes = TRY(randomBytes(n));
  return hexEncode(bytes);
}

std::string hexEncode(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes above 127 from becoming negative indexes. 0xAF gives digits[10]
  // and digits[15], "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string base64Encode(std::string_view bytes) {
  // Every started group of 3 bytes becomes 4 characters, plus one for the NUL that EVP_EncodeBlock
  // writes: 5 bytes need 4 * 2 + 1 = 9. The resize below drops that NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  auto bad = [] { return fail(err("illegal base64 data")); };
  if (text.size() % 4 != 0) return bad();
  // EVP_DecodeBlock skips surrounding white space, so the alphabet is checked here first. "=" may
  // stand only in the last two places.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || (c == '=' && i + 2 >= text.size());
    if (!ok) return bad();
  }
  if (text.size() >= 2 && text[text.size() - 2] == '=' && text.back() != '=') return bad();
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return bad();
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" returns 3, pad is 2, and the one
  // byte "A" remains.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

namespace {

std::string digestHex(const EVP_MD* md, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr);
  return hexEncode(std::string_view(reinterpret_cast<char*>(buf), len));
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  return digestHex(EVP_sha256(), data);
}
std::string sha512Hex(std::string_view data) {
  return digestHex(EVP_sha512(), data);
}

bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()), 32),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // A mismatch gives 0 and other failures may be negative, so only exactly 1 counts as valid.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vel::core
