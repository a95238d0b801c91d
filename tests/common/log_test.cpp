// One log call is one line: control characters inside a message are escaped.
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"

namespace kelvo {
namespace {

TEST(Log, ControlCharactersAreEscapedSoThatOneCallIsOneLine) {
  struct Case {
    std::string message, written;
  };
  // One trailing line feed is taken as the line's own end, so "\n" gives an empty line and "\n\n"
  // keeps its first as \n; backslashes, quotes and UTF-8 bytes pass unchanged.
  const Case cases[] = {
      {"plain text", "plain text\n"},
      {"ends in its own line feed\n", "ends in its own line feed\n"},
      {"", "\n"},
      {"two\nlines\n", "two\\nlines\n"},
      {"cr\r tab\t nul" + std::string(1, '\0') + " esc\x1b del\x7f",
       "cr\\r tab\\t nul\\x00 esc\\x1b del\\x7f\n"},
      {"\n", "\n"},
      {"\n\n", "\\n\n"},
      {"back\\slash, quote \" and UTF-8 \xc3\xa9 stay",
       "back\\slash, quote \" and UTF-8 \xc3\xa9 stay\n"},
  };
  for (const auto& c : cases) {
    std::string line = log::format(c.message);
    // The first 20 characters of each line are a prefix left unchecked; what follows must be the
    // escaped message and exactly one line feed.
    ASSERT_GE(line.size(), 20u);
    EXPECT_EQ(line.substr(20), c.written) << c.message;
  }
}

}  // namespace
}  // namespace kelvo
