// Basic authentication against bcrypt hashes, with a cache so that a scraper that sends the same
// password every second pays bcrypt's cost once.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelvo::web {

struct Credentials {
  std::string user;
  std::string password;
};

// The user and password of an Authorization header value of the Basic scheme ("Basic " and the
// base64 of "user:password"); nullopt for any other scheme or a malformed value.
std::optional<Credentials> parseBasicAuthorization(std::string_view value);

class PasswordChecker {
 public:
  PasswordChecker();

  // The verdict remembered for these credentials against this user table, if any: cheap.
  std::optional<bool> cached(const std::map<std::string, std::string>& users,
                             const Credentials& c) const;

  // Checks the password with bcrypt (tens of milliseconds at the usual cost) and remembers the
  // verdict. An unknown user costs the same as a known one, so timing does not tell users apart.
  bool verify(const std::map<std::string, std::string>& users, const Credentials& c);

  // Both steps in one call.
  bool check(const std::map<std::string, std::string>& users, const Credentials& c);

 private:
  // A keyed hash of user, stored hash and password: the cache never holds a password, and its
  // keys tell nothing without the process's random key.
  std::string cacheKey(std::string_view user, std::string_view hash, std::string_view password) const;

  std::string key_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, bool> verdicts_;
};

}  // namespace kelvo::web
