#include "metrics/body_reader.h"
#include "metrics/body_writer.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvo::metrics {

struct BodyPart {
  std::string bytes;
  std::shared_ptr<BodyPart> next;  // set once, under the chain's lock
};

class BodyChain {
 public:
  using Part = BodyPart;

  BodyChain(const std::vector<MetricFamily>& families, Format format, Encoding encoding)
      : families_(families), writer_(std::in_place, format, encoding) {}

  // Moves `at` to the part after it, making that part when nobody has yet. False at the end.
  bool advance(std::shared_ptr<Part>& at) {
    std::lock_guard lock(mu_);
    if (!at->next) {
      auto part = make();
      if (!part) return false;
      at->next = std::move(part);
    }
    at = at->next;
    return true;
  }

 private:
  std::shared_ptr<Part> make() {
    if (!writer_) return nullptr;
    std::string& out = writer_->out();
    while (out.size() < BodyReader::partBytes && family_ < families_.size()) {
      writer_->add(families_[family_++]);
    }
    if (family_ == families_.size()) {
      writer_->finish();
      auto part = std::make_shared<Part>(std::move(out));
      writer_.reset();  // frees the encoder (gzip keeps a large state)
      return part->bytes.empty() ? nullptr : part;
    }
    auto part = std::make_shared<Part>(std::move(out));
    out.clear();
    return part;
  }

  std::mutex mu_;
  const std::vector<MetricFamily>& families_;  // owned by the result every reader holds
  size_t family_ = 0;
  std::optional<BodyWriter> writer_;  // gone after the last part
};

struct SharedBodies {
  struct Shared {
    std::shared_ptr<BodyChain> chain;
    std::shared_ptr<BodyPart> head;  // holds every part made so far
  };
  std::mutex mu;
  std::map<std::pair<Format, Encoding>, Shared> chains;
};

std::shared_ptr<SharedBodies> makeSharedBodies() {
  return std::make_shared<SharedBodies>();
}

BodyReader::BodyReader(std::shared_ptr<const GatherResult> result, Format format,
                       Encoding encoding, bool shared)
    : result_(std::move(result)) {
  SharedBodies* bodies = result_->bodies.get();
  if (shared && bodies != nullptr) {
    std::lock_guard lock(bodies->mu);
    auto& s = bodies->chains[{format, encoding}];
    if (!s.chain) {
      s.chain = std::make_shared<BodyChain>(result_->families, format, encoding);
      s.head = std::make_shared<BodyPart>();
    }
    chain_ = s.chain;
    at_ = s.head;
    return;
  }
  chain_ = std::make_shared<BodyChain>(result_->families, format, encoding);
  at_ = std::make_shared<BodyPart>();
}

BodyReader::~BodyReader() = default;

std::shared_ptr<const std::string> BodyReader::next() {
  if (!at_ || !chain_->advance(at_)) {
    at_.reset();
    return nullptr;
  }
  return std::shared_ptr<const std::string>(at_, &at_->bytes);
}

}  // namespace kelvo::metrics
