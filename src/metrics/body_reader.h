// Reading a gathered result's encoded body part by part, alone or shared with the other requests
// that read the same result in the same format and encoding.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "metrics/negotiate.h"
#include "metrics/registry.h"

namespace kelvo::metrics {

// The parts of one encoded body that readers of one result share: made once, in order, by
// whichever reader first needs the next part.
class BodyChain;
struct BodyPart;

// The chains of one result, one per format and encoding, kept while the result lives.
struct SharedBodies;
std::shared_ptr<SharedBodies> makeSharedBodies();

// One request's reading of a body. A shared reader takes its parts from the chain every shared
// reader of the result uses for that format and encoding, so that a thousand requests sharing a
// gather cost one encoded body, kept whole until the last of them is done. A reader of its own
// streams: each part is freed once it has been read.
class BodyReader {
 public:
  // Parts are of about `partBytes`, or of one family when a family is larger.
  static constexpr size_t partBytes = 64 * 1024;

  BodyReader(std::shared_ptr<const GatherResult> result, Format format, Encoding encoding,
             bool shared);
  ~BodyReader();
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // The next part, never empty; null after the last. Good until the reader is destroyed.
  std::shared_ptr<const std::string> next();

 private:
  std::shared_ptr<const GatherResult> result_;
  std::shared_ptr<BodyChain> chain_;
  std::shared_ptr<BodyPart> at_;  // the part read last (a head without bytes at first)
};

}  // namespace kelvo::metrics
