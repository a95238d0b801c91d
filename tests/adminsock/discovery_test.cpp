/*
 * Tests `discoverOSDs`, which takes a directory or a glob pattern of directories and returns an
 * ID/path pair for each entry named `ceph-osd.<digits>.asok`, ordered by ID as a string. It also
 * tests `cleanPath`, which tidies a path by text alone. Each test builds entries in a `TempDir`
 * with `touch` and `mkdirs`, then compares the result. A missing or unlistable directory gives an
 * empty success, and a malformed pattern gives an error with a fixed text.
 */
#include "adminsock/discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_osd.h"

namespace kelvo::adminsock {
namespace {

// Entries match by name alone, so plain files stand in for sockets.
void touch(const std::string& path) {
  // The temporary stream closes at the end of the statement, so the file exists on disk before the
  // caller's next line.
  std::ofstream(path).put('x');
}

void mkdirs(const test::TempDir& dir, std::initializer_list<const char*> names) {
  // ASSERT_EQ returns only from this helper, so the calling test goes on; the message names the
  // entry that failed.
  for (const char* n : names) ASSERT_EQ(::mkdir((dir / n).c_str(), 0755), 0) << n;
}

// Keeps result order, so one comparison checks both which IDs were found and how they are sorted.
std::vector<std::string> ids(const std::vector<OsdSocket>& sockets) {
  std::vector<std::string> out;
  for (const auto& s : sockets) out.push_back(s.ID);
  return out;
}

TEST(Discovery, KeepsOsdSocketsSortedById) {
  test::TempDir dir;
  for (const char* n : {"ceph-osd.2.asok", "ceph-osd.10.asok", "ceph-osd.x.asok",
                        "ceph-osd.3.asok.old", "client.asok"}) {
    touch(dir / n);
  }
  // IDs sort as strings, so "10" comes before "2". The entry with "x" has no digits, ".asok.old"
  // does not end in ".asok", and "client.asok" lacks the prefix, which leaves two.
  auto r = discoverOSDs(dir.path());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::vector<OsdSocket> want{{"10", dir / "ceph-osd.10.asok"},
                                    {"2", dir / "ceph-osd.2.asok"}};
  EXPECT_EQ(*r, want);
}

TEST(Discovery, IdIsTheDigitsAtTheEndOfTheName) {
  test::TempDir dir;
  for (const char* n : {"ceph-osd.007.asok", "ceph-osd.1.asok", "ceph-osd.x.ceph-osd.4.asok",
                        "ceph-osd.a1.asok", "ceph-osd.1.2.asok", "ceph-osd..asok",
                        "ceph-osd.\xD9\xA1.asok",  // an Arabic-Indic digit one
                        "ceph-osd.-3.asok", "ceph-osd.3a.asok", "ceph-osd.03.asok"}) {
    touch(dir / n);
  }
  // Sockets are found whatever the file type: a directory with the name is listed too.
  ASSERT_EQ(::mkdir((dir / "ceph-osd.99.asok").c_str(), 0755), 0);
  auto r = discoverOSDs(dir.path());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Leading zeros stay and order is by string, so "007" < "03" < "1". A two-byte digit, a sign,
  // letters, an inner dot and an empty ID are all refused.
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"007", "03", "1", "4", "99"}));
  EXPECT_EQ(r->at(3).Path, dir / "ceph-osd.x.ceph-osd.4.asok");
}

TEST(Discovery, MissingOrUnlistableDirectoryGivesNothing) {
  test::TempDir dir;
  touch(dir / "file");
  // Also covers a pattern under a missing directory, which succeeds empty rather than failing.
  for (const std::string& d : {dir / "missing", dir / "file", dir / "missing/*"}) {
    auto r = discoverOSDs(d);
    ASSERT_TRUE(r.has_value()) << d << ": " << r.error().message();
    EXPECT_TRUE(r->empty()) << d;
  }
}

TEST(Discovery, PathsAreCleaned) {
  test::TempDir dir;
  mkdirs(dir, {"sub"});
  touch(dir / "sub/ceph-osd.0.asok");
  // Each spelling, including a leading double slash, cleans to the same directory, and the
  // returned path is built from the cleaned form.
  for (const std::string& d : {dir / "sub/", dir / "sub//", dir / "./sub/.", dir / "x/../sub",
                               "/" + dir.path() + "//sub"}) {
    auto r = discoverOSDs(d);
    ASSERT_TRUE(r.has_value()) << d;
    ASSERT_EQ(r->size(), 1u) << d;
    EXPECT_EQ(r->front().Path, dir / "sub/ceph-osd.0.asok") << d;
  }
}

TEST(Discovery, EmptyDirectoryMeansTheWorkingDirectory) {
  test::TempDir dir;
  touch(dir / "ceph-osd.5.asok");
  // The working directory is restored before any ASSERT, so a failing check cannot leave later
  // tests in the wrong directory.
  char* old = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto r = discoverOSDs("");
  auto dot = discoverOSDs(".");
  EXPECT_EQ(::chdir(old), 0);
  ::free(old);
  ASSERT_TRUE(r.has_value());
  // Joining "." with the name and cleaning it leaves a bare relative path, with no "./" in front.
  EXPECT_EQ(*r, (std::vector<OsdSocket>{{"5", "ceph-osd.5.asok"}}));
  ASSERT_TRUE(dot.has_value());
  EXPECT_EQ(*dot, *r);
}

// The directory part may itself be a pattern: every directory it matches is searched.
TEST(Discovery, DirectoryPatterns) {
  test::TempDir dir;
  // The two-byte name checks that "?" matches by character; "x*y" and "[a]" are literal names, so
  // the quoting cases have something to match.
  mkdirs(dir, {"a", "b", "ab", "x*y", "xzy", "\xC3\xA9", "[a]"});
  touch(dir / "c");  // a plain file matched by the patterns below holds nothing
  const std::pair<const char*, const char*> sockets[] = {
      {"a", "1"},   {"b", "2"},        {"ab", "3"}, {"x*y", "4"},
      {"xzy", "5"}, {"\xC3\xA9", "6"}, {"[a]", "7"}};
  for (const auto& [d, id] : sockets) {
    touch(dir / (std::string(d) + "/ceph-osd." + id + ".asok"));
  }
  // Each pattern is joined to the temp dir; the expected IDs are listed in the sorted order the
  // function returns.
  struct {
    std::string pattern;
    std::vector<std::string> ids;
  } cases[] = {
      {"*", {"1", "2", "3", "4", "5", "6", "7"}},
      {"*/", {"1", "2", "3", "4", "5", "6", "7"}},
      {"?", {"1", "2", "6"}},  // one character, even when it takes two bytes
      {"[ab]", {"1", "2"}},
      {"[^a]", {"2", "6"}},
      {"[a-b]?", {"3"}},
      {"[\\]-\\^a]", {"1"}},  // quoted ']' and '^' as a range, then 'a'
      {"a*", {"1", "3"}},
      {"x*y", {"4", "5"}},
      {"x\\*y", {"4"}},
      {"\\[a]", {"7"}},
      {"[[]a]", {"7"}},
      {"*/../a", {"1"}},  // cleaned first: "a"
      {"z*", {}},
  };
  for (const auto& c : cases) {
    auto r = discoverOSDs(dir / c.pattern);
    ASSERT_TRUE(r.has_value()) << c.pattern << ": " << r.error().message();
    EXPECT_EQ(ids(*r), c.ids) << c.pattern;
  }
  // Two directories with the same OSD number both count; each path stays with its directory.
  touch(dir / "b/ceph-osd.1.asok");
  auto both = discoverOSDs(dir / "[ab]");
  ASSERT_TRUE(both.has_value());
  // "[ab]" matches both a and b, so ID "1" appears twice, and the two entries must keep different
  // paths.
  ASSERT_EQ(ids(*both), (std::vector<std::string>{"1", "1", "2"}));
  EXPECT_NE(both->at(0).Path, both->at(1).Path);
}

TEST(Discovery, MalformedPatternsFail) {
  test::TempDir dir;
  mkdirs(dir, {"a"});
  touch(dir / "a/ceph-osd.1.asok");
  for (const char* bad :
       {"[", "[a", "[]", "[]a]", "[a-]", "[-a]", "[^]", "a\\", "a[/]b", "a/[z-"}) {
    auto r = discoverOSDs(dir / bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "syntax error in pattern") << bad;
  }
  // A malformed part after a star fails too, also when no name would reach it.
  auto late = discoverOSDs(dir / "q*[");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "syntax error in pattern");
}

TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"//abc//def//", "/abc/def"},
      {"abc/./def", "abc/def"},
      {"/./abc/.", "/abc"},
      {"abc/def/../ghi", "abc/ghi"},
      {"abc/def/../..", "."},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/..", "/"},
      {"../../abc", "../../abc"},
      {"abc/../../././../def", "../../def"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"a/.../b", "a/.../b"},
      {"..a/b..", "..a/b.."},
  };
  // Worked example: in "abc/def/../../../ghi/jkl/../../../mno", the first two ".." cancel abc/def
  // and the third leaves "..". The next two cancel ghi/jkl, the last adds a second "..", and "mno"
  // follows, giving "../../mno".
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

}  // namespace
}  // namespace kelvo::adminsock
