/*
 * Checks how a Download becomes the View shown on the page, and how that View is written as JSON.
 * The tests fill a Download, add segments through addSeg, pass it to viewOf and compare the
 * result; those about JSON send the View on through viewJSON. Tables of cases cover the derived
 * numbers and the 64-cell map. The later tests feed in extreme values, where mostly the range or
 * the sign of the result matters, not its exact number.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/view.hpp"
#include "model/download.hpp"

namespace quenvar {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The end is inclusive, and -1 leaves it open. The position is an absolute offset, so the bytes
// done are position minus start: start 10, end 19, position 10 means nothing is done yet.
void addSeg(Download& d, int64_t start, int64_t end, int64_t pos) {
  auto s = std::make_shared<Segment>();
  s->Start = start;
  s->End = end;
  s->Pos = pos;
  d.Segments.push_back(s);
}

// What the view must show; every other field is copied as it is.
struct Want {
  int64_t size, dl, speed, eta;
  double pct;
  // Only whether a map is present; its cells are compared in MapFillLevels.
  bool map;
  std::string error, note;
  int active;
};

struct ViewCase {
  const char* name;
  Want want;
  // Runs after the loop has set Kind to "http", so only the stream cases replace it.
  std::function<void(Download&)> setup;
};

// The hand-written text, read back; parsing also proves it is valid JSON.
OrderedJson viewJSON(const View& v) {
  std::string text;
  // Appends to the string, which therefore starts empty.
  appendJSON(text, v);
  return OrderedJson::parse(text);
}

TEST(View, DerivedFields) {
  const std::vector<ViewCase> cases = {
      // {size, dl, speed, eta, pct, map, error, note, active}
      {"unknown size shows no percent, eta or map",
       {0, 500, 100, 0, 0, false, "", "", 0},
       [](Download& d) {
         d.Status = "downloading";
         d.speed = 100;
         addSeg(d, 0, -1, 500);
       }},
      {"negative size counts as unknown",
       {-1, 7, 0, 0, 0, false, "", "", 0},
       [](Download& d) {
         d.Status = "paused";
         d.Size = -1;
         addSeg(d, 0, -1, 7);
       }},
      {"completed reports the whole size and no map",
       {1000, 1000, 0, 0, 100, false, "", "", 0},
       [](Download& d) {
         d.Status = "completed";
         d.Size = 1000;
         // Speed 50 and position 400 both give way to the status: the view shows speed 0 and all
         // 1000 bytes.
         d.speed = 50;
         addSeg(d, 0, 999, 400);
       }},
      {"unfinished stream estimates its size from the segments done",
       {10000000, 4000000, 1000000, 6, 40, false, "", "", 0},
       [](Download& d) {
         d.Kind = "hls";
         d.Status = "downloading";
         d.HLSTotal = 10;
         d.HLSDone = 4;
         // 4,000,000 bytes in 4 segments average 1,000,000 each, so 10 segments are estimated at
         // 10,000,000.
         d.HLSBytes = 4000000;
         // The eta must divide by the truncated speed: 6,000,000 bytes left at 1,000,000 give 6,
         // while 1,000,000.9 would give 5.99 and truncate to 5.
         d.speed = 1000000.9;
       }},
      {"stream before its first segment keeps the stored size",
       {77, 0, 0, 0, 0, false, "", "", 0},
       [](Download& d) {
         d.Kind = "hls";
         d.Status = "paused";
         d.Size = 77;
         // HLSDone stays 0, so there is no average segment to scale up and a division by it must
         // not happen.
         d.HLSTotal = 10;
       }},
      {"stream with an unknown segment count shows no percent",
       {0, 3000, 0, 0, 0, false, "", "", 0},
       [](Download& d) {
         d.Kind = "hls";
         d.Status = "paused";
         d.HLSDone = 3;
         d.HLSBytes = 3000;
       }},
      {"completed stream reports its size",
       {5000, 5000, 0, 0, 100, false, "", "", 0},
       [](Download& d) {
         d.Kind = "hls";
         d.Status = "completed";
         d.Size = 5000;
         // Once completed, the stored size replaces the byte counter, so 100 is not shown.
         d.HLSBytes = 100;
       }},
      {"downloading shows truncated speed, integer eta, note and connections",
       {1000, 250, 100, 7, 25, true, "", "retry 1/6: HTTP 503 Service Unavailable", 3},
       [](Download& d) {
         d.Status = "downloading";
         d.Error = "old failure";
         d.note = "retry 1/6: HTTP 503 Service Unavailable";
         d.Size = 1000;
         // Shown as 100. The 750 bytes left then take 7.5 seconds, cut to 7.
         d.speed = 100.99;
         d.activeConns = 3;
         addSeg(d, 0, 999, 250);
       }},
      {"paused hides error, note, speed and connections",
       {1000, 500, 0, 0, 50, true, "", "", 0},
       [](Download& d) {
         d.Status = "paused";
         d.Error = "HTTP 404 Not Found";
         d.note = "retry 2/6: timeout";
         d.Size = 1000;
         d.speed = 500;
         d.activeConns = 2;
         addSeg(d, 0, 999, 500);
       }},
      {"error status shows its error",
       {0, 0, 0, 0, 0, false, "download incomplete", "", 0},
       [](Download& d) {
         d.Status = "error";
         d.Error = "download incomplete";
         // A note belongs to a running download, so this one must not appear beside the error.
         d.note = "retry 6/6: reset";
         d.speed = 10;
       }},
      {"percent is capped at 100",
       {100, 150, 0, 0, 100, true, "", "", 0},
       [](Download& d) {
         d.Status = "paused";
         d.Size = 100;
         // With an open end nothing limits the position: all 150 bytes are reported, and only the
         // percent is held at 100.
         addSeg(d, 0, -1, 150);
       }},
      {"stream percent is capped at 100",
       {1000, 1200, 0, 0, 100, false, "", "", 0},
       [](Download& d) {
         d.Kind = "hls";
         d.Status = "paused";
         d.HLSTotal = 10;
         // 1200 bytes in 12 segments, scaled to 10, estimate a size of 1000, less than what has
         // arrived; uncapped, that would be 120 percent.
         d.HLSDone = 12;
         d.HLSBytes = 1200;
       }},
      {"a position past the end counts only up to the end",
       {20, 10, 0, 0, 50, true, "", "", 0},
       [](Download& d) {
         d.Status = "paused";
         d.Size = 20;
         // Bytes 0 to 9 count as 10 although the position says 50. The next segment adds none, so
         // 10 of 20 bytes are done.
         addSeg(d, 0, 9, 50);
         addSeg(d, 10, 19, 10);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Download d;
    d.Kind = "http";
    c.setup(d);
    View v = viewOf(d);
    const Want& w = c.want;
    EXPECT_EQ(v.Size, w.size);
    EXPECT_EQ(v.Downloaded, w.dl);
    EXPECT_EQ(v.Speed, w.speed);
    EXPECT_EQ(v.ETA, w.eta);
    EXPECT_DOUBLE_EQ(v.Percent, w.pct);
    EXPECT_EQ(v.Map.has_value(), w.map);
    EXPECT_EQ(v.Error, w.error);
    EXPECT_EQ(v.Note, w.note);
    EXPECT_EQ(v.Active, w.active);
  }
}

// A run of equal fill levels; cells outside every run must be 0.
struct Run {
  // Both ends are inclusive, so {25, 25, 50} is a single cell.
  int from, to, level;
};

struct MapCase {
  const char* name;
  int64_t size;
  std::vector<Segment> segs;
  std::vector<Run> runs;
};

TEST(View, MapFillLevels) {
  // A cell's width is the size divided by 64, rounded up, and its level is the truncated percent
  // of its bytes that are stored. At size 1000, cell 15 covers bytes 240 to 255 and holds 10 of
  // 16, so 62.5 becomes 62; cell 31 covers 496 to 511 and lacks the first 4, so it shows 75. Cell
  // 62 is measured against its own 8 bytes and reaches 100.
  const std::vector<MapCase> cases = {
      // Size 100 gives cells of 2 bytes; cells 50 to 63 lie past the end.
      {"size 100, one byte into cell 25",
       100,
       {{0, 49, 50}, {50, 99, 51}},
       {{0, 24, 100}, {25, 25, 50}}},
      {"size 100, complete", 100, {{0, 99, 100}}, {{0, 49, 100}}},
      // Size 1000 gives cells of 16 bytes; cell 62 holds the last 8 bytes, cell 63 none.
      {"size 1000, partial cells",
       1000,
       {{0, 499, 250}, {500, 999, 1000}},
       {{0, 14, 100}, {15, 15, 62}, {31, 31, 75}, {32, 62, 100}}},
      {"position past the end is lowered", 20, {{0, 9, 50}, {10, 19, 10}}, {{0, 9, 100}}},
      {"nothing stored yet", 640, {{0, 319, 0}, {320, 639, 320}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Download d;
    d.Kind = "http";
    d.Status = "downloading";
    d.Size = c.size;
    for (const auto& s : c.segs) addSeg(d, s.Start, s.End, s.Pos);
    // The map has 64 cells whatever the size, so those past the end are expected as 0 too.
    std::vector<int> want(64, 0);
    for (const auto& r : c.runs) {
      for (int i = r.from; i <= r.to; ++i) want[i] = r.level;
    }
    View v = viewOf(d);
    // Must stop the test here, since the next line dereferences the optional.
    ASSERT_TRUE(v.Map.has_value());
    EXPECT_EQ(*v.Map, want);
  }
}

TEST(View, MapAbsentWithoutSegmentsOrForStreams) {
  Download plain;
  plain.Kind = "http";
  plain.Status = "queued";
  plain.Size = 100;
  EXPECT_FALSE(viewOf(plain).Map.has_value());

  Download stream;
  stream.Kind = "hls";
  stream.Status = "downloading";
  stream.Size = 100;
  // Size and segment would be enough for a map on a plain download; the kind alone suppresses it.
  addSeg(stream, 0, 99, 50);
  EXPECT_FALSE(viewOf(stream).Map.has_value());
}

TEST(View, JsonKeysInOrderAndMapOnlyWhenPresent) {
  Download d;
  d.ID = "abc";
  d.Kind = "http";
  d.Status = "paused";
  d.Cookie = "sid=1";
  d.Pass = "pw";
  const std::vector<std::string> keys = {
      "id",      "url",     "name",      "dir",       "cat",       "status", "error",
      "note",    "size",    "dl",        "speed",     "eta",       "pct",    "conns",
      "turbo",   "active",  "resumable", "added",     "completed", "kind",   "queue",
      "limitKB", "referer", "checksum",  "hasCookie", "segs"};
  // Iteration follows the order in the parsed text, which OrderedJson keeps; a sorting JSON type
  // would hide a wrong order.
  auto keysOf = [](const OrderedJson& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  };

  OrderedJson without = viewJSON(viewOf(d));
  EXPECT_EQ(keysOf(without), keys);
  EXPECT_EQ(without["hasCookie"], true);
  // Neither secret reaches the page.
  std::string text = dumpJSON(without);
  EXPECT_EQ(text.find("sid=1"), std::string::npos);
  // The quotes match a whole JSON string, as two bare letters could turn up inside another value.
  EXPECT_EQ(text.find("\"pw\""), std::string::npos);

  d.Size = 100;
  addSeg(d, 0, 99, 100);
  OrderedJson with = viewJSON(viewOf(d));
  std::vector<std::string> withMap = keys;
  // Index 23 is "checksum", so the map is expected right after "referer".
  withMap.insert(withMap.begin() + 23, "map");
  EXPECT_EQ(keysOf(with), withMap);
  EXPECT_EQ(with["map"].size(), 64u);
  // The number of segments, not a list of them.
  EXPECT_EQ(with["segs"], 1);
}

TEST(View, HostileValuesStayInRange) {
  const std::vector<std::pair<const char*, std::function<void(Download&)>>> cases = {
      {"negative start",
       [](Download& d) {
         d.Size = 100;
         addSeg(d, -100, 99, 50);
       }},
      {"position far beyond the size",
       [](Download& d) {
         d.Size = 100;
         addSeg(d, 0, -1, kMax);
       }},
      {"start far beyond the size",
       [](Download& d) {
         d.Size = 100;
         addSeg(d, kMax - 1, kMax, kMax);
       }},
      {"extreme offsets",
       [](Download& d) {
         d.Size = kMax;
         // Position minus start is 2^64 - 1 here, twice what a signed 64-bit value can hold.
         addSeg(d, kMin, -1, kMax);
         addSeg(d, kMin, kMax, kMin);
         addSeg(d, kMax, kMax, kMax);
       }},
      {"size near the limit",
       [](Download& d) {
         d.Size = kMax;
         // Rounding the cell width up by adding 63 to this size would overflow.
         addSeg(d, 0, kMax - 1, kMax - 1);
       }},
      {"huge stream counters",
       [](Download& d) {
         d.Kind = "hls";
         d.HLSTotal = std::numeric_limits<int>::max();
         d.HLSDone = 1;
         // One finished segment of kMax bytes, scaled to about two billion segments, is far
         // outside the 64-bit range.
         d.HLSBytes = kMax;
       }},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    Download d;
    d.Kind = "http";
    d.Status = "downloading";
    // At one byte per second the eta equals the bytes left, its largest value for a nonzero
    // integer speed.
    d.speed = 1;
    setup(d);
    View v = viewOf(d);
    EXPECT_LE(v.Percent, 100);
    if (v.Map) {
      ASSERT_EQ(v.Map->size(), 64u);
      for (int level : *v.Map) {
        EXPECT_GE(level, 0);
        EXPECT_LE(level, 100);
      }
    }
    // Parsing throws on malformed text, so extreme numbers must still be written as valid JSON.
    EXPECT_FALSE(dumpJSON(viewJSON(v)).empty());
  }
}

TEST(View, EtaOfHugeSizeWithNegativeProgressDoesNotWrap) {
  // Size minus a negative byte count exceeds the 64-bit range.
  Download segs;
  segs.Kind = "http";
  segs.Status = "downloading";
  segs.speed = 1;
  segs.Size = kMax;
  // Position 0 minus start 10 makes -10 bytes done, so kMax + 10 bytes are left; wrapped, that
  // would be negative.
  addSeg(segs, 10, -1, 0);
  EXPECT_GT(viewOf(segs).ETA, 0);

  Download stream;
  stream.Kind = "hls";
  stream.Status = "downloading";
  stream.speed = 1;
  stream.Size = kMax;
  // HLSDone is 0, so the stored size stands and the bytes left are kMax - kMin, which would wrap
  // to -1.
  stream.HLSBytes = kMin;
  EXPECT_GT(viewOf(stream).ETA, 0);
}

TEST(View, SpeedOutsideTheIntegerRangeIsClamped) {
  // Converting a double outside the target range, or NaN, to an integer is undefined in C++, so
  // the limits must apply before the cast. NaN also compares false with any bound.
  const std::pair<double, int64_t> cases[] = {
      {1e30, kMax}, {std::numeric_limits<double>::quiet_NaN(), 0}, {-5, 0}, {1234.9, 1234}};
  for (auto [speed, shown] : cases) {
    Download d;
    d.Kind = "http";
    // Other statuses show speed 0, which would hide the conversion.
    d.Status = "downloading";
    d.speed = speed;
    EXPECT_EQ(viewOf(d).Speed, shown) << speed;
  }
}

}  // namespace
}  // namespace quenvar
