// BodyWriter: the answer's body, family by family, through identity or gzip.
#include <zlib.h>

#include <new>

#include "metrics/exposition.h"
#include "metrics/proto_format.h"

namespace kelvo::metrics {

struct BodyWriter::Gzip {
  z_stream zs{};
  bool finished = false;

  Gzip() {
    // windowBits 15 + 16 asks for the gzip wrapper; the parameters are valid, so only memory
    // can be lacking.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~Gzip() { deflateEnd(&zs); }
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  // Runs deflate over `in` with `flush`, appending what it produces to `out`.
  void run(std::string_view in, int flush, std::string& out) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      size_t before = out.size();
      size_t room = deflateBound(&zs, zs.avail_in) + 64;
      out.resize(before + room);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      zs.avail_out = static_cast<uInt>(room);
      int rc = deflate(&zs, flush);
      out.resize(before + room - zs.avail_out);
      if (rc == Z_STREAM_ERROR) break;  // finished already: nothing more can be written
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) break;
      } else if (zs.avail_out > 0) {
        break;  // deflate stops short of a full output buffer only when the input is used up
      }
    }
  }
};

BodyWriter::BodyWriter(Format format, Encoding encoding) : format_(format) {
  if (encoding == Encoding::Gzip) gzip_ = std::make_unique<Gzip>();
}

BodyWriter::~BodyWriter() = default;

void BodyWriter::add(const MetricFamily& f) {
  std::string& dst = gzip_ ? plain_ : out_;
  switch (format_) {
    case Format::Text:
      appendTextFamily(dst, f);
      break;
    case Format::ProtoDelimited:
      appendProtoDelimited(dst, f);
      break;
    case Format::ProtoText:
      appendProtoText(dst, f, false);
      break;
    case Format::ProtoCompactText:
      appendProtoText(dst, f, true);
      break;
  }
  if (gzip_) {
    gzip_->run(plain_, Z_NO_FLUSH, out_);
    plain_.clear();
  }
}

void BodyWriter::finish() {
  if (!gzip_ || gzip_->finished) return;
  gzip_->run({}, Z_FINISH, out_);
  gzip_->finished = true;
}

}  // namespace kelvo::metrics
