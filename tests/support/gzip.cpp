/*
 * Decompresses one whole gzip stream into a string and turns bad or trailing input into test
 * failures.
 */
#include "support/gzip.h"

#include <zlib.h>

#include <gtest/gtest.h>

namespace kelvo::test {

std::string gunzip(std::string_view in) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer instead of a zlib wrapper.
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Each pass drains up to 64 KiB of output; Z_STREAM_END or an error ends the loop.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "not a whole gzip stream";
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip stream";
  inflateEnd(&z);
  return out;
}

}  // namespace kelvo::test
