// Reading a gathered result's body part by part: alone, or sharing the encoded parts with the
// other readers of the same result, from many threads at once.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/body_reader.h"
#include "metrics/body_writer.h"
#include "metrics/registry.h"

namespace kelvo::metrics {
namespace {

// Families large enough for several parts: `families` gauges of `samples` labelled samples.
struct Fixture {
  std::vector<std::unique_ptr<Desc>> descs;
  std::shared_ptr<const GatherResult> result;

  Fixture(int families, int samples) {
    std::vector<Result<Metric>> all;
    for (int f = 0; f < families; ++f) {
      descs.push_back(std::make_unique<Desc>("family_" + std::to_string(f), "A family.",
                                             std::vector<std::string>{"ceph_daemon"}));
      for (int s = 0; s < samples; ++s) {
        all.push_back(newConstMetric(*descs.back(), MetricType::Gauge, s * 1.5,
                                     {"osd." + std::to_string(s)}));
      }
    }
    result = std::make_shared<const GatherResult>(buildFamilies(std::move(all)));
  }
};

// The whole body as one writer makes it.
std::string written(const GatherResult& r, Format format, Encoding encoding) {
  BodyWriter w(format, encoding);
  for (const auto& f : r.families) w.add(f);
  w.finish();
  return w.out();
}

std::string readAll(BodyReader& reader, size_t* parts = nullptr) {
  std::string all;
  while (auto part = reader.next()) {
    EXPECT_FALSE(part->empty());
    all += *part;
    if (parts) ++*parts;
  }
  EXPECT_EQ(reader.next(), nullptr) << "read again after the end";
  return all;
}

TEST(BodyReader, ReadsTheBodyTheWriterMakesInEveryFormatAndEncoding) {
  const Fixture big(40, 200);  // about 280 KB of text
  const Fixture empty(0, 0);
  for (const Fixture* fx : {&big, &empty}) {
    for (Format format : {Format::Text, Format::ProtoDelimited, Format::ProtoText,
                          Format::ProtoCompactText}) {
      for (Encoding encoding : {Encoding::Identity, Encoding::Gzip}) {
        for (bool shared : {false, true}) {
          SCOPED_TRACE(testing::Message() << "families " << fx->result->families.size()
                                          << " format " << static_cast<int>(format) << " gzip "
                                          << (encoding == Encoding::Gzip) << " shared " << shared);
          BodyReader reader(fx->result, format, encoding, shared);
          size_t parts = 0;
          EXPECT_EQ(readAll(reader, &parts), written(*fx->result, format, encoding));
          if (fx == &big && encoding == Encoding::Identity) {
            EXPECT_GE(parts, 4u);
          }
        }
      }
    }
  }
}

TEST(BodyReader, SharedReadersGetTheSamePartsAndAloneReadersFreeWhatTheyRead) {
  Fixture fx(40, 200);
  std::weak_ptr<const GatherResult> result = fx.result;
  std::vector<std::weak_ptr<const std::string>> kept;
  {
    BodyReader a(fx.result, Format::Text, Encoding::Identity, true);
    BodyReader b(fx.result, Format::Text, Encoding::Identity, true);
    BodyReader otherEncoding(fx.result, Format::Text, Encoding::Gzip, true);
    BodyReader alone(fx.result, Format::Text, Encoding::Identity, false);
    auto first = a.next();
    ASSERT_NE(first, nullptr);
    kept.push_back(first);
    // b, starting after a has moved on, gets a's parts, not parts of its own.
    EXPECT_EQ(b.next(), first);
    EXPECT_NE(otherEncoding.next(), first);
    auto own = alone.next();
    EXPECT_NE(own, first);
    EXPECT_EQ(*own, *first);
    std::weak_ptr<const std::string> ownWeak = own;
    own.reset();
    ASSERT_NE(alone.next(), nullptr);
    EXPECT_TRUE(ownWeak.expired()) << "a reader alone keeps a part it has moved past";
    first.reset();
    while (auto p = a.next()) kept.push_back(p);
    // A late shared reader still reads the whole body, from the parts already made.
    BodyReader late(fx.result, Format::Text, Encoding::Identity, true);
    EXPECT_EQ(late.next().get(), kept.front().lock().get());
  }
  // Shared parts are kept while the result lives, and go with it.
  EXPECT_FALSE(kept.front().expired());
  fx.result.reset();
  EXPECT_TRUE(result.expired());
  for (const auto& p : kept) EXPECT_TRUE(p.expired());
}

TEST(BodyReader, ManyThreadsSharingOneBodyEachReadItWhole) {
  const Fixture fx(40, 200);
  const std::string expected[] = {written(*fx.result, Format::Text, Encoding::Identity),
                                  written(*fx.result, Format::Text, Encoding::Gzip)};
  std::vector<std::string> got(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      BodyReader reader(fx.result, Format::Text, i % 2 ? Encoding::Gzip : Encoding::Identity,
                        true);
      got[i] = readAll(reader);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i % 2]) << "reader " << i;
}

}  // namespace
}  // namespace kelvo::metrics
