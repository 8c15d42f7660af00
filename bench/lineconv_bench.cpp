// Whole-frame line conversions against memcpy and FFmpeg, in one run.
//
// For a 1920x1080 and a 2048x1556 frame: packed 10-bit 4:2:2 (the board's format 0, lines padded as the
// frame-buffer geometry says, which is also v210's line stride) to 8-bit BGRA and back, HD matrix. Ours runs a
// line at a time through a component line, once per SIMD variant this CPU has; FFmpeg runs its v210 decoder or
// encoder plus libswscale between planar 4:2:2 10-bit and BGRA, single-threaded. memcpy copies the BGRA frame,
// the larger side of both conversions. Each variant's output is compared with the scalar reference once before
// timing (counter "exact"). A summary of the times relative to memcpy and FFmpeg follows the usual table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

struct FrameSize {
  const char* name;
  VideoStandard standard;
  uint32_t lines;  // the picture, not the frame store (2K stores hold 1588 lines)
};

constexpr FrameSize kSizes[] = {{"1920x1080", kStandard1080, 1080}, {"2048x1556", kStandard2K, 1556}};

// One frame in both layouts, random content, shared by every benchmark of its size.
struct Frame {
  uint32_t width = 0, height = 0, words = 0;  // words per packed line
  std::vector<uint32_t> packed;
  std::vector<uint8_t> bgra;

  explicit Frame(const FrameSize& size) {
    const FrameBufferGeometry g = GetFrameBufferGeometry(size.standard, kFbf10BitYCbCr);
    width = g.pixels;
    height = size.lines;
    words = g.words;
    std::mt19937 rng(1);
    std::vector<uint16_t> components(ComponentRoom());
    packed.assign(size_t{words} * height, 0);
    for (uint32_t line = 0; line < height; ++line) {
      for (uint32_t i = 0; i < 2 * width; ++i) components[i] = (i % 2 ? 64 + rng() % 877 : 64 + rng() % 897);
      Pack10BitYCbCrLine(components.data(), &packed[size_t{line} * words], width);
    }
    bgra.resize(BgraBytes());
    for (uint8_t& b : bgra) b = static_cast<uint8_t>(rng());
  }

  size_t BgraBytes() const { return size_t{width} * height * 4; }
  size_t PackedBytes() const { return size_t{words} * height * 4; }
  // Room for an unpack (whole words) and a pack (whole steps of twelve) of one line.
  size_t ComponentRoom() const { return (size_t{width} * 2 + 11) / 12 * 12 + 3; }
};

Frame& GetFrame(int size) {
  static std::map<int, std::unique_ptr<Frame>> frames;
  auto& f = frames[size];
  if (!f) f = std::make_unique<Frame>(kSizes[size]);
  return *f;
}

void DecodeOurs(const Kernels& k, const Frame& f, uint16_t* components, uint8_t* out) {
  const uint32_t unpackWords = (f.width * 2 + 2) / 3;
  for (uint32_t line = 0; line < f.height; ++line) {
    k.unpack(&f.packed[size_t{line} * f.words], components, unpackWords);
    k.toBgra(components, out + size_t{line} * f.width * 4, 0, f.width, f.width, false);
  }
}

void EncodeOurs(const Kernels& k, const Frame& f, uint16_t* components, uint32_t* out) {
  const uint32_t steps = (f.width * 2 + 11) / 12;
  for (uint32_t line = 0; line < f.height; ++line) {
    k.fromBgra(&f.bgra[size_t{line} * f.width * 4], components, f.width, false);
    k.pack(components, out + size_t{line} * f.words, steps);
  }
}

void BM_Memcpy(benchmark::State& state, int size) {
  const Frame& f = GetFrame(size);
  std::vector<uint8_t> out(f.BgraBytes());
  for (auto _ : state) {
    std::memcpy(out.data(), f.bgra.data(), f.BgraBytes());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.BgraBytes()));
}

void BM_OursDecode(benchmark::State& state, int size, const Kernels* k) {
  const Frame& f = GetFrame(size);
  std::vector<uint16_t> components(f.ComponentRoom());
  std::vector<uint8_t> out(f.BgraBytes()), reference(f.BgraBytes());
  DecodeOurs(ryx::lineconv::kScalarKernels, f, components.data(), reference.data());
  DecodeOurs(*k, f, components.data(), out.data());
  state.counters["exact"] = out == reference ? 1 : 0;
  for (auto _ : state) {
    DecodeOurs(*k, f, components.data(), out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.BgraBytes()));
}

void BM_OursEncode(benchmark::State& state, int size, const Kernels* k) {
  const Frame& f = GetFrame(size);
  std::vector<uint16_t> components(f.ComponentRoom());
  std::vector<uint32_t> out(f.PackedBytes() / 4), reference(f.PackedBytes() / 4);
  EncodeOurs(ryx::lineconv::kScalarKernels, f, components.data(), reference.data());
  EncodeOurs(*k, f, components.data(), out.data());
  state.counters["exact"] = out == reference ? 1 : 0;
  for (auto _ : state) {
    EncodeOurs(*k, f, components.data(), out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.BgraBytes()));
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

CodecPtr OpenCodec(bool encoder, const Frame& f) {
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

SwsPtr OpenScaler(const Frame& f, AVPixelFormat from, AVPixelFormat to) {
  SwsPtr sws(sws_getContext(static_cast<int>(f.width), static_cast<int>(f.height), from, static_cast<int>(f.width),
                            static_cast<int>(f.height), to, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!sws) return nullptr;
  // Limited-range BT.709 on the YCbCr side, full-range RGB.
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  const bool toRgb = to == AV_PIX_FMT_BGRA;
  sws_setColorspaceDetails(sws.get(), bt709, toRgb ? 0 : 1, bt709, toRgb ? 1 : 0, 0, 1 << 16, 1 << 16);
  return sws;
}

void BM_FfmpegDecode(benchmark::State& state, int size) {
  const Frame& f = GetFrame(size);
  CodecPtr ctx = OpenCodec(false, f);
  SwsPtr sws = OpenScaler(f, AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_BGRA);
  PacketPtr packet(av_packet_alloc());
  AvFramePtr planar(av_frame_alloc());
  if (!ctx || !sws || av_new_packet(packet.get(), static_cast<int>(f.PackedBytes())) < 0) {
    state.SkipWithError("FFmpeg v210 decoder or scaler unavailable");
    return;
  }
  std::memcpy(packet->data, f.packed.data(), f.PackedBytes());
  std::vector<uint8_t> out(f.BgraBytes());
  uint8_t* dst[4] = {out.data()};
  const int dstStride[4] = {static_cast<int>(f.width * 4)};
  for (auto _ : state) {
    if (avcodec_send_packet(ctx.get(), packet.get()) < 0 || avcodec_receive_frame(ctx.get(), planar.get()) < 0) {
      state.SkipWithError("v210 decode failed");
      return;
    }
    sws_scale(sws.get(), planar->data, planar->linesize, 0, static_cast<int>(f.height), dst, dstStride);
    av_frame_unref(planar.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.BgraBytes()));
}

void BM_FfmpegEncode(benchmark::State& state, int size) {
  const Frame& f = GetFrame(size);
  CodecPtr ctx = OpenCodec(true, f);
  SwsPtr sws = OpenScaler(f, AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV422P10LE);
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
  const uint8_t* src[4] = {f.bgra.data()};
  const int srcStride[4] = {static_cast<int>(f.width * 4)};
  int64_t pts = 0;
  for (auto _ : state) {
    sws_scale(sws.get(), src, srcStride, 0, static_cast<int>(f.height), planar->data, planar->linesize);
    planar->pts = pts++;
    if (avcodec_send_frame(ctx.get(), planar.get()) < 0 || avcodec_receive_packet(ctx.get(), packet.get()) < 0) {
      state.SkipWithError("v210 encode failed");
      return;
    }
    av_packet_unref(packet.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.BgraBytes()));
}

// ----- Summary

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nSummary (ms per frame; ratio = time / memcpy, speed-up = FFmpeg time / ours)\n");
    for (const FrameSize& size : kSizes) {
      const std::string s = size.name;
      const double copy = Time("memcpy/" + s);
      for (const char* direction : {"decode", "encode"}) {
        const double ffmpeg = Time(std::string("ffmpeg_") + direction + "/" + s);
        std::printf("%s %s (%s): memcpy %.3f, FFmpeg %.3f (x%.2f memcpy)\n", s.c_str(), direction,
                    std::string(direction) == "decode" ? "packed 10-bit to BGRA" : "BGRA to packed 10-bit",
                    copy * 1e3, ffmpeg * 1e3, ffmpeg / copy);
        for (const Kernels* k : ryx::lineconv::SupportedKernels()) {
          const double ours = Time(std::string("ours_") + direction + "_" + k->name + "/" + s);
          std::printf("    ours %-6s %.3f (x%.2f memcpy, speed-up over FFmpeg %.2f)\n", k->name, ours * 1e3,
                      ours / copy, ffmpeg / ours);
        }
      }
    }
  }

 private:
  double Time(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  for (int size = 0; size < 2; ++size) {
    const std::string s = kSizes[size].name;
    benchmark::RegisterBenchmark(("memcpy/" + s).c_str(), BM_Memcpy, size)->Unit(benchmark::kMillisecond);
    for (const Kernels* k : ryx::lineconv::SupportedKernels()) {
      benchmark::RegisterBenchmark(("ours_decode_" + std::string(k->name) + "/" + s).c_str(), BM_OursDecode, size, k)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("ffmpeg_decode/" + s).c_str(), BM_FfmpegDecode, size)->Unit(benchmark::kMillisecond);
    for (const Kernels* k : ryx::lineconv::SupportedKernels()) {
      benchmark::RegisterBenchmark(("ours_encode_" + std::string(k->name) + "/" + s).c_str(), BM_OursEncode, size, k)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("ffmpeg_encode/" + s).c_str(), BM_FfmpegEncode, size)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
