#include "convert.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "board_pins.h"

namespace ryx::tools {

void PackV210(const AVFrame* f, int width, int height, uint8_t* out) {
  const size_t stride = LineBytes(media::PixelFormat::kV210, width);
  for (int y = 0; y < height; ++y) {
    const auto* Y = reinterpret_cast<const uint16_t*>(f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0]);
    const auto* U = reinterpret_cast<const uint16_t*>(f->data[1] + static_cast<ptrdiff_t>(y) * f->linesize[1]);
    const auto* V = reinterpret_cast<const uint16_t*>(f->data[2] + static_cast<ptrdiff_t>(y) * f->linesize[2]);
    uint8_t* line = out + stride * static_cast<size_t>(y);
    std::memset(line, 0, stride);
    auto y_at = [&](int x) -> uint32_t { return x < width ? Y[x] & 0x3FF : 0; };
    auto u_at = [&](int x) -> uint32_t { return x < width ? U[x / 2] & 0x3FF : 0; };
    auto v_at = [&](int x) -> uint32_t { return x < width ? V[x / 2] & 0x3FF : 0; };
    for (int x = 0, w = 0; x < width; x += 6, w += 4) {
      const uint32_t words[4] = {u_at(x) | y_at(x) << 10 | v_at(x) << 20, y_at(x + 1) | u_at(x + 2) << 10 | y_at(x + 2) << 20,
                                 v_at(x + 2) | y_at(x + 3) << 10 | u_at(x + 4) << 20,
                                 y_at(x + 4) | v_at(x + 4) << 10 | y_at(x + 5) << 20};
      for (int k = 0; k < 4; ++k) {
        uint8_t* p = line + 4 * (w + k);
        p[0] = static_cast<uint8_t>(words[k]);
        p[1] = static_cast<uint8_t>(words[k] >> 8);
        p[2] = static_cast<uint8_t>(words[k] >> 16);
        p[3] = static_cast<uint8_t>(words[k] >> 24);
      }
    }
  }
}

Converter::~Converter() {
  sws_freeContext(sws_);
  av_frame_free(&scaled_);
}

bool Converter::Convert(const AVFrame* in, const media::VideoFormat& to, uint8_t* out, size_t size) {
  const bool v210 = to.pixels == media::PixelFormat::kV210;
  const AVPixelFormat target = v210 ? AV_PIX_FMT_YUV422P10LE : AvPixelFormat(to.pixels);
  if (target == AV_PIX_FMT_NONE || to.width <= 0 || to.height <= 0) return false;
  const size_t line = LineBytes(to.pixels, to.width);
  if (line * static_cast<size_t>(to.height) > size) return false;
  if (!v210 && in->width == to.width && in->height == to.height && in->format == target && !to.bottom_up) {
    return av_image_copy_to_buffer(out, static_cast<int>(size), in->data, in->linesize, target, to.width, to.height,
                                   1) >= 0;
  }
  // Chroma from RGB at every pixel: by default the scaler takes it from pixel pairs, and the last pair of an
  // odd-width line reaches one pixel past the picture, into whatever the line's padding holds.
  sws_ = sws_getCachedContext(sws_, in->width, in->height, static_cast<AVPixelFormat>(in->format), to.width, to.height,
                              target, SWS_BICUBIC | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
  if (!sws_) return false;
  // Pictures that do not say their matrix: BT.709 above standard definition, BT.601 up to it (video range
  // both ways, as the boards carry it).
  const int in_space = in->colorspace != AVCOL_SPC_UNSPECIFIED ? in->colorspace
                       : in->height > 576                      ? SWS_CS_ITU709
                                                               : SWS_CS_ITU601;
  const int out_space = to.height > 576 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  sws_setColorspaceDetails(sws_, sws_getCoefficients(in_space), in->color_range == AVCOL_RANGE_JPEG ? 1 : 0,
                           sws_getCoefficients(out_space), 0, 0, 1 << 16, 1 << 16);
  // The scaler writes its lines in whole vectors, past the end of a line whose width is not a multiple of its
  // vector (1000 pixels of 32-bit RGB from 4:2:0): it writes into a frame of FFmpeg's own layout, with the
  // alignment and padding it needs, and the lines are copied out from there.
  if (!scaled_ || scaled_->width != to.width || scaled_->height != to.height || scaled_->format != target) {
    av_frame_free(&scaled_);
    scaled_ = av_frame_alloc();
    if (!scaled_) return false;
    scaled_->width = to.width;
    scaled_->height = to.height;
    scaled_->format = target;
    if (av_frame_get_buffer(scaled_, 0) < 0) {
      av_frame_free(&scaled_);
      return false;
    }
  }
  if (sws_scale(sws_, in->data, in->linesize, 0, in->height, scaled_->data, scaled_->linesize) != to.height) {
    return false;
  }
  if (v210) {
    PackV210(scaled_, to.width, to.height, out);
    return true;
  }
  // A DIB with a positive height keeps its last row first.
  for (int y = 0; y < to.height; ++y) {
    const int row = to.bottom_up ? to.height - 1 - y : y;
    std::memcpy(out + line * static_cast<size_t>(row), scaled_->data[0] + static_cast<ptrdiff_t>(y) * scaled_->linesize[0],
                line);
  }
  return true;
}

}  // namespace ryx::tools
