/*
 * Parses Basic Authorization header values and checks their passwords against a table of bcrypt
 * hashes, remembering each verdict. check first asks cached, which finds a verdict by a keyed
 * HMAC-SHA256 of user, stored hash and password, and only on a miss calls verify, which runs
 * bcrypt through crypt_rn and stores the verdict under the same key. A user missing from the table
 * is checked against a fixed decoy hash, so bcrypt runs either way. The mutex guards only the
 * verdict map; hashing runs outside it.
 */
#include "web/basic_auth.h"

#include <crypt.h>

#include <array>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace kelvo::web {
namespace {

// Verdicts kept at most; beyond that the cache starts afresh, so a flood of guesses costs
// memory only up to this bound.
constexpr size_t kMaxVerdicts = 1024;

// Checked for users that do not exist, so that they take as long as users that do.
constexpr std::string_view kDecoyHash =
    "$2y$10$5uitfqwj2lQzLh8ZL8rCs.RO/0dpiiyWwLV39r9qoGaSwHI1DdS2i";

// Index of a character in the standard base64 alphabet, or -1 for anything else, including the
// URL-safe - and _.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding.
std::optional<std::string> decodeBase64(std::string_view in) {
  // Input must come in whole quartets, so padding is required; empty input decodes to an empty
  // string.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      // '=' is accepted only in the last quartet and only in its third or fourth place; once one
      // is seen, a later non-'=' character is refused, so a quartet like xy=z fails.
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a character after padding
      v[j] = base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, written as up to three bytes: one '=' drops the last byte,
    // two drop the last two.
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  // Differing lengths return at once; only equal-length contents go through the constant-time
  // CRYPTO_memcmp.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool bcryptMatches(const std::string& password, std::string_view hash) {
  auto data = std::make_unique<crypt_data>();
  const std::string setting(hash);
  // crypt_rn reads the algorithm, cost and salt from the stored hash itself, so the right password
  // reproduces that exact hash string.
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  bool ok = out != nullptr && equalConstantTime(out, hash);
  // Wipes crypt_rn's scratch area, which held password-derived state, before it is freed.
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return ok;
}

}  // namespace

std::optional<Credentials> parseBasicAuthorization(std::string_view value) {
  constexpr std::string_view scheme = "basic ";
  if (value.size() < scheme.size()) return std::nullopt;
  for (size_t i = 0; i < scheme.size(); ++i) {
    // OR-ing 0x20 lowercases ASCII letters and leaves the space as it is, so Basic, BASIC and
    // basic all match.
    if ((value[i] | 0x20) != scheme[i]) return std::nullopt;
  }
  auto decoded = decodeBase64(value.substr(scheme.size()));
  if (!decoded) return std::nullopt;
  // Splits at the first colon: the user can hold no colon while the password may; a decoded value
  // without any colon is refused.
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

PasswordChecker::PasswordChecker() : key_(32, '\0') {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()), static_cast<int>(key_.size())) != 1) {
    // Without randomness the keys are still keyed hashes of the secrets, just with a fixed key.
    key_.assign(32, 'k');
  }
}

std::string PasswordChecker::cacheKey(std::string_view user, std::string_view hash,
                                      std::string_view password) const {
  std::string message;
  // Each part is prefixed by its length so boundaries can't shift: user ab with password c and
  // user a with password bc give different messages. The stored hash is in the key, so changing a
  // user's hash leaves earlier verdicts unreachable.
  for (std::string_view part : {user, hash, password}) {
    message += std::to_string(part.size());
    message += ':';
    message += part;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac;
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &len);
  // The message holds the plain password and is wiped before the string frees it.
  OPENSSL_cleanse(message.data(), message.size());
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

std::optional<bool> PasswordChecker::cached(const std::map<std::string, std::string>& users,
                                            const Credentials& c) const {
  auto it = users.find(c.user);
  // An unknown user's key uses the decoy hash, the same choice verify makes, so a remembered
  // rejection is found here.
  std::string key = cacheKey(c.user, it == users.end() ? kDecoyHash : it->second, c.password);
  std::lock_guard lock(mu_);
  auto found = verdicts_.find(key);
  if (found == verdicts_.end()) return std::nullopt;
  return found->second;
}

bool PasswordChecker::verify(const std::map<std::string, std::string>& users,
                             const Credentials& c) {
  auto it = users.find(c.user);
  const bool known = it != users.end();
  const std::string_view hash = known ? std::string_view(it->second) : kDecoyHash;
  // bcrypt runs before known is tested so an unknown user costs the same; a match against the
  // decoy still fails because known is false.
  const bool ok = bcryptMatches(c.password, hash) && known;
  std::string key = cacheKey(c.user, hash, c.password);
  std::lock_guard lock(mu_);
  // At the bound the whole map is dropped instead of one entry being evicted, so it never holds
  // more than kMaxVerdicts verdicts.
  if (verdicts_.size() >= kMaxVerdicts) verdicts_.clear();
  verdicts_[std::move(key)] = ok;
  return ok;
}

bool PasswordChecker::check(const std::map<std::string, std::string>& users,
                            const Credentials& c) {
  // The lock is released between the two steps, so concurrent first requests with the same
  // credentials may each run bcrypt; the later verdict only overwrites an equal one.
  if (auto v = cached(users, c)) return *v;
  return verify(users, c);
}

}  // namespace kelvo::web
