#include <crypt.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "web/basic_auth.h"
#include "web/config.h"

namespace kelvo::web {
namespace {

TEST(BasicAuth, AuthorizationHeaderValues) {
  struct Case {
    std::string_view value;
    std::optional<std::pair<std::string, std::string>> creds;
  };
  const Case cases[] = {
      {"Basic dXNlcjpwYXNz", std::pair{"user", "pass"}},
      {"basic dXNlcjpwYXNz", std::pair{"user", "pass"}},  // the scheme in any letter case
      {"BASIC dXNlcjpwYXNz", std::pair{"user", "pass"}},
      {"Basic dTpwOnE=", std::pair{"u", "p:q"}},  // the first colon splits
      {"Basic OnA=", std::pair{"", "p"}},
      {"Basic dTo=", std::pair{"u", ""}},
      {"Basic dXNlcg==", std::nullopt},          // no colon
      {"Basic dXNlcjpwYXNz=", std::nullopt},     // bad length
      {"Basic dXNl=jpw", std::nullopt},          // padding inside
      {"Basic dXNlcjpwYX*z", std::nullopt},      // not base64
      {"Basic  dXNlcjpwYXNz", std::nullopt},     // two blanks
      {"Bearer dXNlcjpwYXNz", std::nullopt},
      {"Basic", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parseBasicAuthorization(c.value);
    ASSERT_EQ(got.has_value(), c.creds.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(got->user, c.creds->first) << c.value;
      EXPECT_EQ(got->password, c.creds->second) << c.value;
    }
  }
}

TEST(BasicAuth, HashFormats) {
  EXPECT_TRUE(isBcryptHash("$2y$04$y89keZnNeWW/ZtwkvoWiPegCaTuWQdwK4YlMphI/.govZxkKwTOta"));
  EXPECT_TRUE(isBcryptHash("$2a$31$y89keZnNeWW/ZtwkvoWiPegCaTuWQdwK4YlMphI/.govZxkKwTOta"));
  EXPECT_FALSE(isBcryptHash("$2x$04$y89keZnNeWW/ZtwkvoWiPegCaTuWQdwK4YlMphI/.govZxkKwTOta"));
  EXPECT_FALSE(isBcryptHash("$2y$32$y89keZnNeWW/ZtwkvoWiPegCaTuWQdwK4YlMphI/.govZxkKwTOta"));
  EXPECT_FALSE(isBcryptHash("$2y$04$y89keZnNeWW/ZtwkvoWiPegCaTuWQdwK4YlMphI/.govZxkKwTOt"));
  EXPECT_FALSE(isBcryptHash("$2y$04$y89keZnNeWW/ZtwkvoWiPegCaTuWQdwK4YlMphI/.govZxkKwTOt!"));
}

// Made with htpasswd -nbBC 4 "" s3cret, and by libxcrypt with the $2b$ prefix.
const std::map<std::string, std::string> kUsers = {
    {"prometheus", "$2y$04$y89keZnNeWW/ZtwkvoWiPegCaTuWQdwK4YlMphI/.govZxkKwTOta"},
    {"other", "$2b$04$y89keZnNeWW/ZtwkvoWiPegCaTuWQdwK4YlMphI/.govZxkKwTOta"},
};

TEST(BasicAuth, PasswordsAgainstHashes) {
  PasswordChecker checker;
  EXPECT_TRUE(checker.check(kUsers, {"prometheus", "s3cret"}));
  EXPECT_TRUE(checker.check(kUsers, {"other", "s3cret"})) << "$2b$ and $2y$ hash alike";
  EXPECT_FALSE(checker.check(kUsers, {"prometheus", "s3cret "}));
  EXPECT_FALSE(checker.check(kUsers, {"prometheus", ""}));
  EXPECT_FALSE(checker.check(kUsers, {"Prometheus", "s3cret"})) << "user names keep their case";
  // The decoy hash of unknown users is a real hash of some password; it must not let that in.
  EXPECT_FALSE(checker.check(kUsers, {"nobody", "not-a-real-password"}));
  EXPECT_FALSE(checker.check({}, {"prometheus", "s3cret"}));
}

TEST(BasicAuth, VerdictsAreCachedPerUserHashAndPassword) {
  PasswordChecker checker;
  EXPECT_EQ(checker.cached(kUsers, {"prometheus", "s3cret"}), std::nullopt);
  EXPECT_TRUE(checker.verify(kUsers, {"prometheus", "s3cret"}));
  EXPECT_EQ(checker.cached(kUsers, {"prometheus", "s3cret"}), true);
  EXPECT_FALSE(checker.verify(kUsers, {"prometheus", "guess"}));
  EXPECT_EQ(checker.cached(kUsers, {"prometheus", "guess"}), false);
  EXPECT_EQ(checker.cached(kUsers, {"prometheus", "other"}), std::nullopt);
  // A changed hash for the user is a new question, whatever was cached for the old one.
  auto changed = kUsers;
  changed["prometheus"] = "$2y$04$aaaaaaaaaaaaaaaaaaaaaaWGf2Ys7lbV0lE7sQ1n7WcgTEkG9aM1a";
  EXPECT_EQ(checker.cached(changed, {"prometheus", "s3cret"}), std::nullopt);
  EXPECT_FALSE(checker.check(changed, {"prometheus", "s3cret"}));
  // The same process with another checker has another key: nothing carries over.
  PasswordChecker fresh;
  EXPECT_EQ(fresh.cached(kUsers, {"prometheus", "s3cret"}), std::nullopt);
}

}  // namespace
}  // namespace kelvo::web
