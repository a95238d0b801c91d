// The body of an answer: families in one format through one encoding.
#pragma once

#include <memory>
#include <string>

#include "metrics/metric.h"
#include "metrics/negotiate.h"

namespace kelvo::metrics {

// Streams families in one format through one encoding: add() appends the encoded bytes of a
// family to out(); the caller sends and clears out() whenever it likes; finish() adds the
// trailer (gzip).
class BodyWriter {
 public:
  BodyWriter(Format format, Encoding encoding);
  ~BodyWriter();
  BodyWriter(const BodyWriter&) = delete;
  BodyWriter& operator=(const BodyWriter&) = delete;

  void add(const MetricFamily& f);
  void finish();
  std::string& out() { return out_; }

 private:
  struct Gzip;
  Format format_;
  std::unique_ptr<Gzip> gzip_;
  std::string plain_;
  std::string out_;
};

}  // namespace kelvo::metrics
