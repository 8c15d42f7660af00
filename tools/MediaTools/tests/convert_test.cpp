// The players' picture conversion at every picture size, into the exact room the target's layout takes: the
// buffer ends where an inaccessible page begins, so a write past its end faults at once (in a build with or
// without the sanitizers, which do not see the scaler's own writes).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "board_pins.h"
#include "convert.h"

namespace {

using ryx::media::PixelFormat;

// `size` bytes that end at a page no one may touch.
class Guarded {
 public:
  explicit Guarded(size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span_ = (size + page - 1) / page * page + page;
    void* m = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(m);
    mprotect(base_ + span_ - page, page, PROT_NONE);
    data_ = base_ + span_ - page - size;
  }
  ~Guarded() {
    if (base_) munmap(base_, span_);
  }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_, span_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};

// A decoded picture of the format: its top half white, its bottom half black (video range). Past the picture's
// width, in its lines' padding, a loud pattern (as a decoder may leave anything there): a conversion that reads
// past the width shows it at the right edge.
AVFrame* TwoTone(int width, int height, AVPixelFormat format) {
  AVFrame* f = av_frame_alloc();
  f->width = width;
  f->height = height;
  f->format = format;
  if (av_frame_get_buffer(f, 0) < 0) {
    av_frame_free(&f);
    return nullptr;
  }
  for (int plane = 0; plane < AV_NUM_DATA_POINTERS && f->buf[plane]; ++plane) {
    for (size_t i = 0; i < f->buf[plane]->size; ++i) f->buf[plane]->data[i] = i % 2 ? 0xFF : 0x00;
  }
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  for (int y = 0; y < height; ++y) {
    const bool top = y < (height + 1) / 2;
    // (A UYVY line holds whole pairs.)
    for (int x = 0; x < (format == AV_PIX_FMT_UYVY422 ? (width + 1) / 2 * 2 : width); ++x) {
      uint8_t* p = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
      if (format == AV_PIX_FMT_BGRA) {
        std::memset(p + 4 * x, top ? 255 : 0, 4);
      } else if (format == AV_PIX_FMT_UYVY422) {
        p[2 * x] = 128;
        p[2 * x + 1] = top ? 235 : 16;
      } else {  // planar 8-bit
        p[x] = top ? 235 : 16;
      }
    }
    for (int plane = 1; plane < 3 && !(d->flags & AV_PIX_FMT_FLAG_RGB) && format != AV_PIX_FMT_UYVY422; ++plane) {
      if (y >> d->log2_chroma_h << d->log2_chroma_h != y) continue;
      std::memset(f->data[plane] + static_cast<ptrdiff_t>(y >> d->log2_chroma_h) * f->linesize[plane], 128,
                  static_cast<size_t>(AV_CEIL_RSHIFT(width, d->log2_chroma_w)));
    }
  }
  return f;
}

struct Target {
  const char* name;
  PixelFormat pixels;
  int width, height;  // 0: the picture's own (the player's window)
  bool bottom_up;
};

constexpr Target kTargets[] = {
    {"window", PixelFormat::kRGB32, 0, 0, false},
    {"UYVY 720x576", PixelFormat::kUYVY, 720, 576, false},
    {"YUY2 1920x1080", PixelFormat::kYUY2, 1920, 1080, false},
    {"v210 1280x720", PixelFormat::kV210, 1280, 720, false},
    {"RGB 720x486", PixelFormat::kRGB32, 720, 486, true},
};

struct Size {
  int width, height;
};
// Widths around the scaler's vector sizes (996, 1008 and 1024 were always fine; 1000, 1004 and 1016 were
// written past), odd sizes, the smallest, and the boards' own.
constexpr Size kSizes[] = {{1000, 500}, {1004, 500}, {1016, 500}, {996, 500}, {1008, 500}, {1024, 500}, {101, 57},
                           {1, 1},      {3, 2},      {719, 575},  {720, 576}, {1280, 720}, {1919, 1079}};

TEST(Converter, EverySizeGoesIntoTheExactRoomOfItsTargetTheRightWayUp) {
  for (AVPixelFormat source : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_UYVY422, AV_PIX_FMT_BGRA}) {
    for (const Size& size : kSizes) {
      AVFrame* picture = TwoTone(size.width, size.height, source);
      ASSERT_NE(picture, nullptr);
      for (const Target& t : kTargets) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(source)) + " " + std::to_string(size.width) + "x" +
                     std::to_string(size.height) + " to " + t.name);
        ryx::media::VideoFormat to;
        to.pixels = t.pixels;
        to.width = t.width ? t.width : size.width;
        to.height = t.height ? t.height : size.height;
        to.bottom_up = t.bottom_up;
        const size_t line = ryx::tools::LineBytes(to.pixels, to.width);
        Guarded out(line * static_cast<size_t>(to.height));
        ASSERT_NE(out.data(), nullptr);
        ryx::tools::Converter converter;
        ASSERT_TRUE(converter.Convert(picture, to, out.data(), out.size()));
        // The first line of the file's picture is white, its last black; for RGB, where they lie in the layout.
        if (to.pixels == PixelFormat::kRGB32 && size.height > 1) {
          const uint8_t* first = out.data() + (to.bottom_up ? line * static_cast<size_t>(to.height - 1) : 0);
          const uint8_t* last = out.data() + (to.bottom_up ? 0 : line * static_cast<size_t>(to.height - 1));
          for (int x : {0, to.width / 2, to.width - 1}) {
            for (int c = 0; c < 3; ++c) {
              EXPECT_GE(first[4 * x + c], 250) << "x " << x;
              EXPECT_LE(last[4 * x + c], 5) << "x " << x;
            }
          }
        }
      }
      av_frame_free(&picture);
    }
  }
}

// Too little room is refused, not written past.
TEST(Converter, RefusesRoomTooSmallForTheTarget) {
  AVFrame* picture = TwoTone(720, 576, AV_PIX_FMT_YUV420P);
  ASSERT_NE(picture, nullptr);
  for (PixelFormat pixels : {PixelFormat::kUYVY, PixelFormat::kV210, PixelFormat::kRGB32}) {
    ryx::media::VideoFormat to;
    to.pixels = pixels;
    to.width = 720;
    to.height = 576;
    Guarded out(ryx::tools::LineBytes(pixels, 720) * 576 - 1);
    ryx::tools::Converter converter;
    EXPECT_FALSE(converter.Convert(picture, to, out.data(), out.size()));
  }
  av_frame_free(&picture);
}

}  // namespace
