// Whole-frame line conversions of every frame-buffer format against memcpy of their output, in one run.
//
// 1080-line frames, HD matrix. "decode": packed 10-bit 4:2:2 lines (the board's format 0) to a format's frame,
// a line at a time through a component line, as the grabber and the test patterns do. "encode": 8-bit BGRA to
// packed 10-bit, as the frame loader does. Each runs once per SIMD variant this CPU has; FFmpeg (v210 codec
// plus libswscale, single-threaded) runs the formats it has. Every iteration copies the reference output over
// the output buffer with memcpy and then converts into it, each timed on its own, so both see the same machine;
// the ratio of the two is taken per iteration and the median reported. Each variant's output is compared with
// the scalar reference's after the timed runs (counter "exact").
//
// The summary ends with one line per format and direction for the variant the library uses, on one thread:
// "FORMAT DIRECTION xN memcpy", and the grabber's and loader's directions once more split into bands on the
// pool ("banded"). --benchmark_repetitions=N repeats every benchmark and pools the iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FrameBands.h"
#include "LineConversionsKernels.h"
#include "devlib/FrameBufferGeometry.h"
#include "devlib/LineConversions.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

using ryx::lineconv::Kernels;

// Iterations of a full 1080-line frame; smaller frames run more, so that each benchmark has about as many
// milliseconds of samples.
constexpr int kIterations = 40;

enum class Direction { kDecode, kEncode };

struct Case {
  const char* name;
  FrameBufferFormat format;
  Direction direction;
  AVPixelFormat ffmpeg;  // AV_PIX_FMT_NONE when FFmpeg has no such layout
};

// X2BGR10LE is format 4's word: (B << 20) + (G << 10) + R, little-endian.
const Case kCases[] = {
    {"YCbCr10", kFbf10BitYCbCr, Direction::kDecode, AV_PIX_FMT_NONE},
    {"YCbCr8", kFbf8BitYCbCr, Direction::kDecode, AV_PIX_FMT_NONE},
    {"BGRA", kFbf8BitBGRA, Direction::kDecode, AV_PIX_FMT_BGRA},
    {"BGRA", kFbf8BitBGRA, Direction::kEncode, AV_PIX_FMT_BGRA},
    {"ARGB", kFbf8BitARGB, Direction::kDecode, AV_PIX_FMT_ARGB},
    {"RGB10", kFbf10BitRGB, Direction::kDecode, AV_PIX_FMT_X2BGR10LE},
    {"YUY2", kFbf8BitYUY2, Direction::kDecode, AV_PIX_FMT_NONE},
    {"RGBA", kFbf8BitRGBA, Direction::kDecode, AV_PIX_FMT_RGBA},
    {"RGB10BE", kFbf10BitRGBBigEndian, Direction::kDecode, AV_PIX_FMT_NONE},
    {"YCbCr10BE", kFbf10BitYCbCrBigEndian, Direction::kDecode, AV_PIX_FMT_NONE},
    {"DVCPro", kFbfDVCPro, Direction::kDecode, AV_PIX_FMT_NONE},
    {"QRez", kFbfQRez, Direction::kDecode, AV_PIX_FMT_NONE},
    {"HDV", kFbfHDV, Direction::kDecode, AV_PIX_FMT_NONE},
};

const char* DirectionName(Direction d) { return d == Direction::kDecode ? "decode" : "encode"; }

std::string CaseName(const Case& c) { return std::string(c.name) + " " + DirectionName(c.direction); }

size_t UnpackWords(uint32_t pixels) { return (size_t{pixels} * 2 + 2) / 3; }

// One case's frames: the packed 10-bit side and the format's side, random content.
struct Frames {
  uint32_t width = 0, height = 0;
  uint32_t packedWords = 0;  // per packed line: whole packing steps, which v210's 128-byte stride also is at 1920
  uint32_t formatBytes = 0;  // per line of the format's frame
  std::vector<uint32_t> packed;
  std::vector<uint8_t> formatFrame;  // encode: the BGRA input

  explicit Frames(const Case& c) {
    const FrameBufferGeometry g = GetFrameBufferGeometry(kStandard1080, c.format);
    width = g.pixels;
    height = g.lines;
    packedWords = ryx::lineconv::PackSteps(width) * 4;
    formatBytes = g.words * 4;
    std::mt19937 rng(1);
    std::vector<uint16_t> components(ComponentRoom());
    packed.assign(size_t{packedWords} * height, 0);
    for (uint32_t line = 0; line < height; ++line) {
      for (uint32_t i = 0; i < 2 * width; ++i) components[i] = (i % 2 ? 64 + rng() % 877 : 64 + rng() % 897);
      Pack10BitYCbCrLine(components.data(), &packed[size_t{line} * packedWords], width);
    }
    formatFrame.resize(size_t{formatBytes} * height);
    for (uint8_t& b : formatFrame) b = static_cast<uint8_t>(rng());
  }

  // Room for an unpack (whole words) and a pack (whole steps of twelve) of one line.
  size_t ComponentRoom() const { return std::max<size_t>(UnpackWords(width) * 3, packedWords * 3) + 12; }
  size_t OutputBytes(Direction d) const {
    return d == Direction::kDecode ? formatFrame.size() : packed.size() * 4;
  }
};

// Lines [first, last) of the frame.
void Convert(const Kernels& k, const Case& c, const Frames& f, uint16_t* components, uint8_t* out, uint32_t first,
             uint32_t last) {
  if (c.direction == Direction::kDecode) {
    const uint32_t words = static_cast<uint32_t>(UnpackWords(f.width));
    for (uint32_t line = first; line < last; ++line) {
      k.unpack(&f.packed[size_t{line} * f.packedWords], components, words);
      ryx::lineconv::WriteLine(k, components, out + size_t{line} * f.formatBytes, c.format, f.width,
                               f.formatBytes / 4, false);
    }
  } else {
    for (uint32_t line = first; line < last; ++line) {
      k.fromBgraPacked(&f.formatFrame[size_t{line} * f.formatBytes], components,
                       reinterpret_cast<uint32_t*>(out) + size_t{line} * f.packedWords, f.width, false);
    }
  }
}

void Convert(const Kernels& k, const Case& c, const Frames& f, uint16_t* components, uint8_t* out) {
  Convert(k, c, f, components, out, 0, f.height);
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Ratios of every iteration of every repetition, by benchmark name.
std::map<std::string, std::vector<double>>& Ratios() {
  static std::map<std::string, std::vector<double>> ratios;
  return ratios;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times memcpy of the reference output into out, then convert() into out, once per iteration.
template <typename Convert>
void RunPaired(benchmark::State& state, const std::string& name, const std::vector<uint8_t>& reference,
               std::vector<uint8_t>& out, Convert convert) {
  std::vector<double>& ratios = Ratios()[name];
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(out.data(), reference.data(), reference.size());
    benchmark::ClobberMemory();
    const auto t1 = std::chrono::steady_clock::now();
    convert();
    benchmark::ClobberMemory();
    const auto t2 = std::chrono::steady_clock::now();
    state.SetIterationTime(Seconds(t2 - t1));
    ratios.push_back(Seconds(t2 - t1) / Seconds(t1 - t0));
  }
  state.counters["x_memcpy"] = Median(ratios);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reference.size()));
}

void BM_Ours(benchmark::State& state, const Case* c, const Kernels* k) {
  const Frames f(*c);
  std::vector<uint16_t> components(f.ComponentRoom());
  std::vector<uint8_t> reference(f.OutputBytes(c->direction)), out(reference.size());
  Convert(ryx::lineconv::kScalarKernels, *c, f, components.data(), reference.data());
  RunPaired(state, CaseName(*c) + " " + k->name, reference, out,
            [&] { Convert(*k, *c, f, components.data(), out.data()); });
  state.counters["exact"] = out == reference ? 1 : 0;
}

// The library's variant over bands of the frame on the pool, as the grabber and the loader run a large frame.
void BM_Banded(benchmark::State& state, const Case* c) {
  const Frames f(*c);
  const uint32_t bands = ryx::bands::BandCount(f.height, uint64_t{f.width} * f.height, 1);
  std::vector<std::vector<uint16_t>> components(ryx::bands::SlotCount(bands),
                                                std::vector<uint16_t>(f.ComponentRoom()));
  std::vector<uint8_t> reference(f.OutputBytes(c->direction)), out(reference.size());
  Convert(ryx::lineconv::kScalarKernels, *c, f, components[0].data(), reference.data());
  const Kernels& k = ryx::lineconv::ActiveKernels();
  RunPaired(state, CaseName(*c) + " banded", reference, out, [&] {
    ryx::bands::ForEachBand(f.height, bands, 1, [&](uint32_t first, uint32_t last, uint32_t slot) {
      Convert(k, *c, f, components[slot].data(), out.data(), first, last);
    });
  });
  state.counters["exact"] = out == reference ? 1 : 0;
  state.counters["threads"] = ryx::bands::SlotCount(bands);
}

// ----- FFmpeg

struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsDeleter {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using AvFramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

CodecPtr OpenCodec(bool encoder, const Frames& f) {
  const AVCodec* codec = encoder ? avcodec_find_encoder(AV_CODEC_ID_V210) : avcodec_find_decoder(AV_CODEC_ID_V210);
  if (!codec) return nullptr;
  CodecPtr ctx(avcodec_alloc_context3(codec));
  ctx->width = static_cast<int>(f.width);
  ctx->height = static_cast<int>(f.height);
  ctx->pix_fmt = AV_PIX_FMT_YUV422P10LE;
  ctx->time_base = {1, 25};
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
  return ctx;
}

SwsPtr OpenScaler(const Frames& f, AVPixelFormat from, AVPixelFormat to, bool toRgb) {
  SwsPtr sws(sws_getContext(static_cast<int>(f.width), static_cast<int>(f.height), from, static_cast<int>(f.width),
                            static_cast<int>(f.height), to, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!sws) return nullptr;
  // Limited-range BT.709 on the YCbCr side, full-range RGB.
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(sws.get(), bt709, toRgb ? 0 : 1, bt709, toRgb ? 1 : 0, 0, 1 << 16, 1 << 16);
  return sws;
}

void BM_FfmpegDecode(benchmark::State& state, const Case* c) {
  const Frames f(*c);
  CodecPtr ctx = OpenCodec(false, f);
  SwsPtr sws = OpenScaler(f, AV_PIX_FMT_YUV422P10LE, c->ffmpeg, true);
  PacketPtr packet(av_packet_alloc());
  AvFramePtr planar(av_frame_alloc());
  const size_t packedBytes = f.packed.size() * 4;
  if (!ctx || !sws || av_new_packet(packet.get(), static_cast<int>(packedBytes)) < 0) {
    state.SkipWithError("FFmpeg v210 decoder or scaler unavailable");
    return;
  }
  std::memcpy(packet->data, f.packed.data(), packedBytes);
  std::vector<uint8_t> reference = f.formatFrame, out(reference.size());
  uint8_t* dst[4] = {out.data()};
  const int dstStride[4] = {static_cast<int>(f.formatBytes)};
  bool failed = false;
  RunPaired(state, CaseName(*c) + " ffmpeg", reference, out, [&] {
    if (avcodec_send_packet(ctx.get(), packet.get()) < 0 || avcodec_receive_frame(ctx.get(), planar.get()) < 0) {
      failed = true;
      return;
    }
    sws_scale(sws.get(), planar->data, planar->linesize, 0, static_cast<int>(f.height), dst, dstStride);
    av_frame_unref(planar.get());
  });
  if (failed) state.SkipWithError("v210 decode failed");
}

void BM_FfmpegEncode(benchmark::State& state, const Case* c) {
  const Frames f(*c);
  CodecPtr ctx = OpenCodec(true, f);
  SwsPtr sws = OpenScaler(f, c->ffmpeg, AV_PIX_FMT_YUV422P10LE, false);
  AvFramePtr planar(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!ctx || !sws) {
    state.SkipWithError("FFmpeg v210 encoder or scaler unavailable");
    return;
  }
  planar->format = AV_PIX_FMT_YUV422P10LE;
  planar->width = static_cast<int>(f.width);
  planar->height = static_cast<int>(f.height);
  if (av_frame_get_buffer(planar.get(), 0) < 0) {
    state.SkipWithError("frame allocation failed");
    return;
  }
  // The packet is the encoder's; its copy into the output stands for the frame store write ours does.
  std::vector<uint8_t> reference(f.packed.size() * 4), out(reference.size());
  const uint8_t* src[4] = {f.formatFrame.data()};
  const int srcStride[4] = {static_cast<int>(f.formatBytes)};
  int64_t pts = 0;
  bool failed = false;
  RunPaired(state, CaseName(*c) + " ffmpeg", reference, out, [&] {
    sws_scale(sws.get(), src, srcStride, 0, static_cast<int>(f.height), planar->data, planar->linesize);
    planar->pts = pts++;
    if (avcodec_send_frame(ctx.get(), planar.get()) < 0 || avcodec_receive_packet(ctx.get(), packet.get()) < 0) {
      failed = true;
      return;
    }
    std::memcpy(out.data(), packet->data, std::min<size_t>(out.size(), static_cast<size_t>(packet->size)));
    av_packet_unref(packet.get());
  });
  if (failed) state.SkipWithError("v210 encode failed");
}

// The grabber's and the loader's directions.
bool Banded(const Case& c) { return c.format == kFbf8BitBGRA; }

// ----- Summary

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    const char* active = ryx::lineconv::ActiveKernels().name;
    std::printf("\nMedian of the per-iteration ratios time / memcpy of the output (1080 lines, HD matrix):\n");
    for (const Case& c : kCases) {
      std::printf("  %-18s", CaseName(c).c_str());
      for (const Kernels* k : ryx::lineconv::SupportedKernels()) {
        std::printf("  %s x%.2f", k->name, Median(Ratios()[CaseName(c) + " " + k->name]));
      }
      if (c.ffmpeg != AV_PIX_FMT_NONE) std::printf("  ffmpeg x%.2f", Median(Ratios()[CaseName(c) + " ffmpeg"]));
      std::printf("\n");
    }
    std::printf("\nSummary (%s, the library's variant on this CPU, one thread):\n", active);
    for (const Case& c : kCases) {
      std::printf("%s x%.2f memcpy\n", CaseName(c).c_str(), Median(Ratios()[CaseName(c) + " " + active]));
    }
    std::printf("\nWhole frames in bands, as the grabber and the loader run them:\n");
    for (const Case& c : kCases) {
      if (!Banded(c)) continue;
      std::printf("%s banded x%.2f memcpy\n", CaseName(c).c_str(), Median(Ratios()[CaseName(c) + " banded"]));
    }
  }
};

}  // namespace

int Iterations(const Case& c) {
  const FrameBufferGeometry g = GetFrameBufferGeometry(kStandard1080, c.format);
  return static_cast<int>(uint64_t{kIterations} * 1920 * 1080 / (uint64_t{g.pixels} * g.lines));
}

int main(int argc, char** argv) {
  for (const Case& c : kCases) {
    const std::string base = std::string(c.name) + "_" + DirectionName(c.direction);
    for (const Kernels* k : ryx::lineconv::SupportedKernels()) {
      benchmark::RegisterBenchmark((base + "/" + k->name).c_str(), BM_Ours, &c, k)
          ->Iterations(Iterations(c))
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
    if (Banded(c)) {
      benchmark::RegisterBenchmark((base + "/banded").c_str(), BM_Banded, &c)
          ->Iterations(Iterations(c))
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
    if (c.ffmpeg != AV_PIX_FMT_NONE) {
      benchmark::RegisterBenchmark((base + "/ffmpeg").c_str(),
                                   c.direction == Direction::kDecode ? BM_FfmpegDecode : BM_FfmpegEncode, &c)
          ->Iterations(Iterations(c))
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
