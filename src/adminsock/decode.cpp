#include "adminsock/decode.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "adminsock/json.h"
#include "common/text.h"

namespace kelvo::adminsock {

namespace {

using json::keyMatches;
using json::Reader;

// Every record below follows the same pattern: a null leaves the target as it is (a fresh,
// empty record), unknown keys are skipped, and the record's keys are matched ignoring ASCII case
// (no two keys of one record differ only in case, so an exact match needs no separate step).

bool readRange(Reader& r, AxisRange& out) {
  bool isNull;
  if (!r.beginObject(isNull)) return false;
  if (isNull) return true;
  std::string_view key;
  while (r.member(key)) {
    bool ok;
    if (keyMatches(key, "min")) {
      ok = r.readInt64(out.Min);
    } else if (keyMatches(key, "max")) {
      ok = r.readInt64(out.Max);
    } else {
      ok = r.skip();
    }
    if (!ok) return false;
  }
  return !r.failed();
}

// What a list is called in the error when it has more than `limit` items.
struct ListLimit {
  size_t limit;
  std::string_view items;  // "rows", "buckets", ...
  std::string_view where;  // prefix naming the list's place, ending in ": " (may be empty)
};

// A list: a null empties it; a later duplicate key replaces it whole. The items are gathered in
// `scratch`, kept across lists, so that each list is allocated once at its final size.
template <class T, class ReadOne>
bool readList(Reader& r, const ListLimit& limit, std::vector<T>& out, std::vector<T>& scratch,
              ReadOne readOne) {
  bool isNull;
  if (!r.beginArray(isNull)) return false;
  out.clear();
  if (isNull) return true;
  scratch.clear();
  while (r.element()) {
    if (scratch.size() == limit.limit) {
      return r.refuse(std::string(limit.where) + "more than " + std::to_string(limit.limit) + " " +
                      std::string(limit.items));
    }
    if (!r.onTime() || !readOne(r, scratch.emplace_back())) return false;
  }
  if (r.failed()) return false;
  out.assign(std::make_move_iterator(scratch.begin()), std::make_move_iterator(scratch.end()));
  return true;
}

struct Scratch {
  std::string where;  // the histogram being read, for errors: `histogram "name": `
  std::vector<int64_t> row;
  std::vector<std::vector<int64_t>> rows;
  std::vector<AxisRange> ranges;
  std::vector<Axis> axes;
};

bool readAxis(Reader& r, Axis& out, Scratch& s) {
  bool isNull;
  if (!r.beginObject(isNull)) return false;
  if (isNull) return true;
  std::string_view key;
  while (r.member(key)) {
    bool ok;
    if (keyMatches(key, "name")) {
      ok = r.readString(out.Name);
    } else if (keyMatches(key, "quant_size")) {
      ok = r.readInt64(out.QuantSize);
    } else if (keyMatches(key, "min")) {
      ok = r.readInt64(out.Min);
    } else if (keyMatches(key, "scale_type")) {
      ok = r.readString(out.ScaleType);
    } else if (keyMatches(key, "ranges")) {
      const ListLimit limit{maxHistogramBuckets, "buckets in an axis", s.where};
      ok = readList(r, limit, out.Ranges, s.ranges, readRange);
    } else {
      ok = r.skip();
    }
    if (!ok) return false;
  }
  return !r.failed();
}

bool readHistogram(Reader& r, Histogram& out, Scratch& s) {
  bool isNull;
  if (!r.beginObject(isNull)) return false;
  if (isNull) return true;
  std::string_view key;
  while (r.member(key)) {
    bool ok;
    if (keyMatches(key, "axes")) {
      const ListLimit limit{maxHistogramAxes, "axes", s.where};
      ok = readList(r, limit, out.Axes, s.axes,
                    [&s](Reader& r, Axis& axis) { return readAxis(r, axis, s); });
    } else if (keyMatches(key, "values")) {
      const ListLimit rows{maxHistogramRows, "rows", s.where};
      const ListLimit columns{maxHistogramColumns, "counts in a row", s.where};
      ok = readList(r, rows, out.Values, s.rows,
                    [&s, &columns](Reader& r, std::vector<int64_t>& row) {
                      return readList(r, columns, row, s.row,
                                      [](Reader& r, int64_t& v) { return r.readInt64(v); });
                    });
    } else {
      ok = r.skip();
    }
    if (!ok) return false;
  }
  return !r.failed();
}

// A map section: names exactly as written; a null or a later duplicate replaces the whole map.
// `readValue` gets the entry's name too.
template <class Map, class ReadValue>
bool readMap(Reader& r, const ListLimit& limit, Map& out, ReadValue readValue) {
  bool isNull;
  if (!r.beginObject(isNull)) return false;
  out.clear();
  if (isNull) return true;
  std::string_view key;
  while (r.member(key)) {
    std::string name(key);  // the key's view does not outlive the value's reading
    typename Map::mapped_type value{};
    if (!r.onTime() || !readValue(r, name, value)) return false;
    out.insert_or_assign(std::move(name), std::move(value));
    if (out.size() > limit.limit) {
      return r.refuse("more than " + std::to_string(limit.limit) + " " + std::string(limit.items));
    }
  }
  return !r.failed();
}

// The top-level record with its single section `field`; every other key is skipped.
template <class Map, class ReadValue>
Result<Map> readAnswer(std::string_view body, DecodeDeadline deadline, std::string_view field,
                       const ListLimit& limit, ReadValue readValue) {
  Reader r(body);
  if (deadline != noDeadline) r.setDeadline(deadline);
  Map out;
  bool isNull;
  bool ok = r.beginObject(isNull);
  if (ok && !isNull) {
    std::string_view key;
    while (ok && r.member(key)) {
      ok = keyMatches(key, field) ? readMap(r, limit, out, readValue) : r.skip();
    }
    ok = ok && !r.failed();
  }
  if (!ok || !r.finish()) return fail(r.error());
  return out;
}

// `histogram "name": `, with the name cut short: it comes from the answer and may be long.
std::string histogramPlace(std::string_view name) {
  constexpr size_t shown = 64;
  if (name.size() <= shown) return "histogram " + quote(name) + ": ";
  return "histogram " + quote(name.substr(0, shown)) + "...: ";
}

}  // namespace

Result<HistogramSet> decodeHistogramDump(std::string_view body, DecodeDeadline deadline) {
  Scratch scratch;
  const ListLimit limit{maxHistograms, "histograms", ""};
  return readAnswer<HistogramSet>(body, deadline, "osd", limit,
                                  [&scratch](Reader& r, const std::string& name, Histogram& h) {
                                    scratch.where = histogramPlace(name);
                                    return readHistogram(r, h, scratch);
                                  });
}

Result<BluestoreSection> decodePerfDump(std::string_view body, DecodeDeadline deadline) {
  const ListLimit limit{maxBluestoreCounters, "BlueStore counters", ""};
  return readAnswer<BluestoreSection>(body, deadline, "bluestore", limit,
                                      [](Reader& r, const std::string&, std::string& value) {
                                        std::string_view raw;
                                        if (!r.raw(raw)) return false;
                                        value.assign(raw);
                                        return true;
                                      });
}

Result<double> decodeCounterValue(std::string_view raw) {
  Reader r(raw);
  double v = 0;
  if (!r.readDouble(v) || !r.finish()) return fail(r.error());
  return v;
}

Result<CephLatency> decodeLatencyValue(std::string_view raw) {
  Reader r(raw);
  CephLatency out;
  bool isNull;
  bool ok = r.beginObject(isNull);
  if (ok && !isNull) {
    std::string_view key;
    while (ok && r.member(key)) {
      if (keyMatches(key, "avgcount")) {
        ok = r.readUint64(out.AvgCount);
      } else if (keyMatches(key, "sum")) {
        ok = r.readDouble(out.Sum);
      } else {
        ok = r.skip();
      }
    }
    ok = ok && !r.failed();
  }
  if (!ok || !r.finish()) return fail(r.error());
  return out;
}

}  // namespace kelvo::adminsock
