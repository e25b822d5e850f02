// Line intake benchmarks: framing alone, the whole State::ingest of a
// realistic mix, the position report of a busy state, and both over the real
// captures. Besides lines per second they report heap allocations per line,
// counted by the replaced global operator new below (this binary only).
//
// Run pinned to one core for stable figures, for example
//   taskset -c 2 ./ingest_bench --benchmark_repetitions=5
// Instruction counts per line are repeatable where times are not: the
// ".../lines:30000" runs measure exactly 30,000 lines, and only those lines
// are counted under callgrind started without instrumentation, for example
//   valgrind --tool=callgrind --instr-atstart=no ./ingest_bench --benchmark_filter='BM_IngestMix/lines:30000'
// and the total of callgrind_annotate divided by 30,000.
#include <benchmark/benchmark.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define ZELVAR_COUNT_START() CALLGRIND_START_INSTRUMENTATION
#define ZELVAR_COUNT_STOP() CALLGRIND_STOP_INSTRUMENTATION
#else
#define ZELVAR_COUNT_START()
#define ZELVAR_COUNT_STOP()
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "nmea.h"
#include "state.h"
#include "timebase.h"

#include "../tests/alloc_counter.h"
#include "../tests/capture_replay.h"
#include "../tests/nmea_builder.h"

using namespace zelvar;

namespace {

// --- a made-up boat network -----------------------------------------------------

std::string nmea(std::string_view body, char prefix = '$') { return testutil::withChecksum(body, prefix); }

std::string coord(double deg, bool isLat) {
  char hemi = isLat ? (deg < 0 ? 'S' : 'N') : (deg < 0 ? 'W' : 'E');
  double a = std::fabs(deg);
  int d = static_cast<int>(a);
  char buf[40];
  std::snprintf(buf, sizeof buf, isLat ? "%02d%010.7f,%c" : "%03d%010.7f,%c", d, (a - d) * 60,
                hemi);
  return buf;
}

std::string hms(double secs) {
  long cs = std::lround(secs * 100) + 12L * 3600 * 100;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02ld%02ld%02ld.%02ld", cs / 360000 % 24, cs / 6000 % 60,
                cs / 100 % 60, cs % 100);
  return buf;
}

constexpr int kEpochsPerRing = 100;  // 10 s at 10 Hz, then the lines repeat
constexpr Duration kEpoch = 100ms;
const char* const kTalkers[] = {"GP", "GN", "GL"};

// One 100-ms epoch of three GNSS/heading devices: per talker RMC, GGA, GSA,
// three GSV, HDT, HDG, VTG and an AIS line, 30 lines. The boat runs round a
// 20-m circle once per ring, so the positions stay continuous when the ring
// starts again, and the clock fields move on every epoch.
std::vector<std::string> epochLines(int k) {
  const double t = k * 0.1;
  const double a = 2 * std::numbers::pi * k / kEpochsPerRing;
  const double lat = 54.3 + 20.0 / 111120 * std::sin(a);
  const double lon =
      10.15 + 20.0 / (111120 * std::cos(54.3 * std::numbers::pi / 180)) * std::cos(a);
  const double cog = std::fmod(360 + 270 - a * 180 / std::numbers::pi, 360);
  char num[64];
  std::vector<std::string> out;
  static const char* const ais[] = {"13aG?P0P00PD;88MD5MTDww@2D7k", "15MgK45P3@G?fl0E`JbR0OwT0@MS",
                                    "13u?etPv2;0n:dDPwUM1U1Cb069D", "16:=?;0P00`HmKPGc9jOwwvl0<0>",
                                    "133sVfPP00PD>hRMDH@jNOvN20S8", "13aEOK?P00PD2wVMdLDRhgvL289?"};
  for (int i = 0; i < 3; ++i) {
    std::string T = kTalkers[i];
    std::snprintf(num, sizeof num, "%.1f,%.1f", 24.4, cog);
    out.push_back(nmea(T + "RMC," + hms(t) + ",A," + coord(lat, true) + "," + coord(lon, false) +
                       "," + num + ",010624,1.3,E,A"));
    out.push_back(nmea(T + "GGA," + hms(t) + "," + coord(lat, true) + "," + coord(lon, false) +
                       ",1,12,0.8,12.3,M,46.8,M,,"));
    out.push_back(nmea(T + "GSA,A,3,04,05,09,12,24,25,29,31,,,,,1.5,0.8,1.2"));
    out.push_back(nmea(T + "GSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00"));
    out.push_back(nmea(T + "GSV,3,2,11,14,25,170,00,16,57,208,39,18,67,296,40,19,40,246,00"));
    out.push_back(nmea(T + "GSV,3,3,11,22,42,067,42,24,14,311,43,27,05,244,00"));
    std::snprintf(num, sizeof num, "%.1f", std::fmod(cog + 3 + 0.1 * (k % 7), 360));
    out.push_back(nmea(T + "HDT," + num + ",T"));
    std::snprintf(num, sizeof num, "%.1f", std::fmod(cog + 1.7 + 0.1 * (k % 5), 360));
    out.push_back(nmea(T + "HDG," + num + ",,,1.3,E"));
    std::snprintf(num, sizeof num, "%.1f,T,%.1f,M,24.4,N,45.2,K,A", cog,
                  std::fmod(cog + 358.7, 360));
    out.push_back(nmea(T + "VTG," + num));
    out.push_back(nmea(std::string("AIVDM,1,1,,A,") + ais[(k + i) % 6] + ",0", '!'));
  }
  return out;
}

// The arrivals of a ring of epochs, lines spread evenly over each epoch.
struct Feed {
  std::vector<std::string> lines;
  std::size_t perEpoch = 0;
  Feed() {
    for (int k = 0; k < kEpochsPerRing; ++k)
      for (auto& l : epochLines(k)) lines.push_back(std::move(l));
    perEpoch = lines.size() / kEpochsPerRing;
  }
};

const Instant kBase = Instant::fromParts(1'717'200'000'000'000'000, 9'000'000'000'000);

// Line n of an endless run of the ring, with its arrival.
struct Cursor {
  const Feed& feed;
  std::uint64_t n = 0;
  const std::string& line() const { return feed.lines[n % feed.lines.size()]; }
  Instant at() const {
    std::uint64_t epoch = n / feed.perEpoch, j = n % feed.perEpoch;
    return kBase + kEpoch * static_cast<long>(epoch) +
           Duration(kEpoch.count() * static_cast<long>(j) / static_cast<long>(feed.perEpoch));
  }
};

void connect(State& s, const Instant& at) {
  s.setConfigured(true);
  s.setInput("network");
  s.setConn(true, "Connected to bench", at);
}

// --- (1) framing alone -------------------------------------------------------------

void BM_FrameMix(benchmark::State& st) {
  Feed feed;
  Sentence s;
  for (const auto& l : feed.lines) parseSentence(l, s);  // Fields reaches its capacity
  std::size_t i = 0;
  std::uint64_t before = static_cast<std::uint64_t>(testutil::allocationCount());
  for (auto _ : st) {
    bool ok = parseSentence(feed.lines[i], s);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(s.Fields.data());
    if (++i == feed.lines.size()) i = 0;
  }
  std::uint64_t news = static_cast<std::uint64_t>(testutil::allocationCount()) - before;  // before the counters, which allocate
  st.SetItemsProcessed(st.iterations());
  st.counters["allocs_per_line"] = static_cast<double>(news) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_FrameMix);

// --- (2) the whole intake ----------------------------------------------------------

void BM_IngestMix(benchmark::State& st) {
  Feed feed;
  State s;
  connect(s, kBase - 10s);
  Cursor c{feed};
  // Warm-up past every purge horizon: 60 s of sentence types and talkers,
  // the 5-s windows, the heading start-up window.
  for (; c.n < 700 * feed.perEpoch; ++c.n) s.ingest(c.line(), c.at());  // 70 s
  if (s.position(c.at()).Status != "live")
    st.SkipWithError("the mix does not give a live position");
  std::uint64_t before = static_cast<std::uint64_t>(testutil::allocationCount());
  ZELVAR_COUNT_START();
  for (auto _ : st) {
    s.ingest(c.line(), c.at());
    ++c.n;
  }
  ZELVAR_COUNT_STOP();
  std::uint64_t news = static_cast<std::uint64_t>(testutil::allocationCount()) - before;
  st.SetItemsProcessed(st.iterations());
  st.counters["allocs_per_line"] = static_cast<double>(news) / static_cast<double>(st.iterations());
  PositionJSON p = s.position(c.at());
  if (p.Status != "live" || !p.Heading) st.SkipWithError("the mix stopped giving a live position");
}
BENCHMARK(BM_IngestMix);
BENCHMARK(BM_IngestMix)->Name("BM_IngestMix/lines:30000")->Iterations(30000);

// --- (3) the report of a busy state ---------------------------------------------

// 16 talkers with RMC and GGA, and 32 heading records (8 talkers x HDT, THS,
// HDG, HDM), all fresh at the instant of the report.
void BM_Position16Talkers32Headings(benchmark::State& st) {
  static const char* const ids[] = {"GP", "GN", "GL", "GA", "GB", "BD", "QZ", "IN",
                                    "II", "EC", "HE", "HC", "SD", "WI", "AP", "YX"};
  State s;
  connect(s, kBase - 10s);
  Instant now = kBase;
  for (int sec = 0; sec < 8; ++sec) {  // past the heading start-up window
    int n = 0;
    for (const char* id : ids) {
      std::string T = id;
      Instant at = kBase + std::chrono::seconds(sec) + 10ms * n++;
      std::string pos = coord(54.3 + 0.00001 * n, true) + "," + coord(10.15, false);
      s.ingest(nmea(T + "RMC," + hms(sec) + ",A," + pos + ",5.0,90.0,010624,1.3,E,A"), at);
      s.ingest(nmea(T + "GGA," + hms(sec) + "," + pos + ",1,10,0.9,5.0,M,40.0,M,,"), at);
    }
    for (int h = 0; h < 8; ++h) {
      std::string T = ids[h + 8];
      Instant at = kBase + std::chrono::seconds(sec) + 500ms + 10ms * h;
      s.ingest(nmea(T + "HDT,91.0,T"), at);
      s.ingest(nmea(T + "THS,91.0,A"), at);
      s.ingest(nmea(T + "HDG,89.0,,,1.3,E"), at);
      s.ingest(nmea(T + "HDM,89.0,M"), at);
    }
    now = kBase + std::chrono::seconds(sec) + 900ms;
  }
  {
    std::lock_guard lock(s.mu);
    if (s.talkers.size() != 16 || s.hdg.recs.size() != 32)
      st.SkipWithError("the state does not hold 16 talkers and 32 heading records");
  }
  if (s.position(now).Status != "live") st.SkipWithError("no live position");
  std::uint64_t before = static_cast<std::uint64_t>(testutil::allocationCount());
  ZELVAR_COUNT_START();
  for (auto _ : st) {
    PositionJSON p = s.position(now);
    benchmark::DoNotOptimize(p);
  }
  ZELVAR_COUNT_STOP();
  std::uint64_t news = static_cast<std::uint64_t>(testutil::allocationCount()) - before;
  st.counters["allocs_per_call"] = static_cast<double>(news) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_Position16Talkers32Headings);
BENCHMARK(BM_Position16Talkers32Headings)->Name("BM_Position16Talkers32Headings/calls:3000")->Iterations(3000);

// --- (4) the real captures ----------------------------------------------------------

// Every data line of every capture, as the TCP input hands them over.
const std::vector<std::string>& captureLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    std::vector<std::filesystem::path> files;
    for (const auto& e :
         std::filesystem::directory_iterator(std::string(ZELVAR_TESTDATA) + "/nmea"))
      if (e.path().extension() == ".log") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
      for (std::string& line : replay::dataLines(replay::readFile(f.string()))) out.push_back(std::move(line));
    return out;
  }();
  return lines;
}

void BM_FrameCaptures(benchmark::State& st) {
  const auto& lines = captureLines();
  if (lines.empty()) {
    st.SkipWithError("no captures found");
    return;
  }
  Sentence s;
  for (const auto& l : lines) parseSentence(l, s);
  std::size_t i = 0;
  std::uint64_t before = static_cast<std::uint64_t>(testutil::allocationCount());
  for (auto _ : st) {
    bool ok = parseSentence(lines[i], s);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(s.Fields.data());
    if (++i == lines.size()) i = 0;
  }
  std::uint64_t news = static_cast<std::uint64_t>(testutil::allocationCount()) - before;  // before the counters, which allocate
  st.SetItemsProcessed(st.iterations());
  st.counters["allocs_per_line"] = static_cast<double>(news) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_FrameCaptures);

// The captures one after another, 10 ms per line (a fast multiplexer): new
// talkers, types and records keep arriving, so this is the intake with its map
// work, not the steady state.
void BM_IngestCaptures(benchmark::State& st) {
  const auto& lines = captureLines();
  if (lines.empty()) {
    st.SkipWithError("no captures found");
    return;
  }
  State s;
  connect(s, kBase - 10s);
  std::uint64_t n = 0;
  for (; n < lines.size(); ++n) s.ingest(lines[n], kBase + 10ms * static_cast<long>(n));
  std::uint64_t before = static_cast<std::uint64_t>(testutil::allocationCount());
  ZELVAR_COUNT_START();
  for (auto _ : st) {
    s.ingest(lines[n % lines.size()], kBase + 10ms * static_cast<long>(n));
    ++n;
  }
  ZELVAR_COUNT_STOP();
  std::uint64_t news = static_cast<std::uint64_t>(testutil::allocationCount()) - before;  // before the counters, which allocate
  st.SetItemsProcessed(st.iterations());
  st.counters["allocs_per_line"] = static_cast<double>(news) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_IngestCaptures);
BENCHMARK(BM_IngestCaptures)->Name("BM_IngestCaptures/lines:30000")->Iterations(30000);

}  // namespace
