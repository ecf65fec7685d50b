#include "standins/site/state.h"

#include <cmath>

#include <openssl/evp.h>

#include "core/crypto.h"
#include "core/text.h"

namespace vel::standins::site {

namespace {

std::string pbkdf2(std::string_view password, std::string_view salt, int64_t iterations) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                    int(iterations), EVP_sha256(), sizeof out, out);
  return core::hexEncode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

}  // namespace

std::string hashPassword(std::string_view password, int64_t iterations) {
  auto salt = core::randomBytes(16);
  std::string s = salt ? *salt : core::sha256Hex(password).substr(0, 16);
  return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + core::hexEncode(s) + "$" +
         pbkdf2(password, s, iterations);
}

bool checkPassword(std::string_view password, std::string_view stored) {
  auto parts = core::split(stored, '$');
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  int64_t iterations = 0;
  if (!core::parseInt64(parts[1], iterations) || iterations < 1) return false;
  std::string salt;
  for (size_t i = 0; i + 1 < parts[2].size(); i += 2) {
    salt.push_back(char(std::stoi(parts[2].substr(i, 2), nullptr, 16)));
  }
  return core::constantTimeEqual(pbkdf2(password, salt, iterations), parts[3]);
}

std::string emailKey(std::string_view email) {
  return core::toLower(core::trim(email));
}

double money(double v) {
  return std::round(v * 1e8) / 1e8;
}

}  // namespace vel::standins::site
