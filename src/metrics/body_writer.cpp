// BodyWriter: the answer's body, family by family, through identity or gzip.
#include <isa-l/igzip_lib.h>

#include "metrics/body_writer.h"
#include "metrics/proto_format.h"
#include "metrics/text_format.h"

namespace kelvo::metrics {

// gzip by ISA-L's igzip at its level 0: a tenth of zlib's CPU at its default level on real
// answers, for an answer about 1.6 times as large (bench/RESULTS.md, "Deflate"). Level 0 also
// needs no level buffer beside the stream's own state.
struct BodyWriter::Gzip {
  isal_zstream zs{};
  bool finished = false;

  Gzip() {
    isal_deflate_init(&zs);
    zs.level = 0;
    zs.gzip_flag = IGZIP_GZIP;
  }

  // Runs deflate over `in`, appending what it produces to `out`; `last` ends the stream.
  void run(std::string_view in, bool last, std::string& out) {
    zs.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uint32_t>(in.size());
    zs.end_of_stream = last ? 1 : 0;
    for (;;) {
      // Room for the input at a poor ratio; deflate asks for more by filling it.
      const size_t before = out.size();
      const size_t room = zs.avail_in / 4 + 4096;
      out.resize_and_overwrite(before + room, [&](char* p, size_t) {
        zs.next_out = reinterpret_cast<uint8_t*>(p + before);
        zs.avail_out = static_cast<uint32_t>(room);
        // The only failures are invalid parameters, which are fixed above.
        isal_deflate(&zs);
        return before + room - zs.avail_out;
      });
      if (zs.avail_out == 0) continue;  // output was short: there may be more
      if (zs.avail_in != 0) continue;
      if (!last || zs.internal_state.state == ZSTATE_END) break;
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
    gzip_->run(plain_, false, out_);
    plain_.clear();
  }
}

void BodyWriter::finish() {
  if (!gzip_ || gzip_->finished) return;
  gzip_->run({}, true, out_);
  gzip_->finished = true;
}

}  // namespace kelvo::metrics
