// GIF through giflib: the first image of the file, placed on its logical screen.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "decoders.h"

namespace ryx::imaging {
namespace {

constexpr const char* kFmt = "GIF";

// Read cursor over the caller's buffer, which giflib reaches through UserData.
struct Source {
  const BYTE* data;
  size_t size;
  size_t pos;
};

// giflib input callback: it copies up to n bytes, returns fewer near the end, and returns 0 once
// the buffer is used up.
int ReadFn(GifFileType* gif, GifByteType* buf, int n) {
  auto* s = static_cast<Source*>(gif->UserData);
  if (n <= 0) return 0;
  size_t k = std::min(static_cast<size_t>(n), s->size - s->pos);
  std::memcpy(buf, s->data + s->pos, k);
  s->pos += k;
  return static_cast<int>(k);
}

// Lets a unique_ptr close the giflib handle on every exit path; the close error code is ignored.
struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

// Read failures and an early end are reported as truncation; any other code uses giflib's own
// text, or a generic one when it has none.
[[noreturn]] void GifFail(int error) {
  if (error == D_GIF_ERR_READ_FAILED || error == D_GIF_ERR_EOF_TOO_SOON)
    Fail(ImgErr::kTruncated, kFmt, "the file is truncated");
  const char* text = GifErrorString(error);
  Fail(ImgErr::kCorrupt, kFmt, text ? text : "the file cannot be read");
}

}  // namespace

void DecodeGif(const BYTE* data, size_t size, CWinBmp& out) {
  Source src{data, size, 0};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, ReadFn, &err));
  if (!gif) GifFail(err);
  GifFileType* g = gif.get();

  // Holds the transparent index from the latest graphics control extension before the image, or -1
  // for none.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) GifFail(g->Error);
    if (type == TERMINATE_RECORD_TYPE) Fail(ImgErr::kCorrupt, kFmt, "the file holds no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) GifFail(g->Error);
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4)
        transparent = (ext[1] & 1) ? ext[4] : -1;
      // The remaining sub-blocks of the extension must be consumed before the next record can be
      // read.
      while (ext != nullptr)
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) GifFail(g->Error);
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(g) == GIF_ERROR) GifFail(g->Error);
    const GifImageDesc& d = g->Image;
    if (d.Left < 0 || d.Top < 0 || d.Width <= 0 || d.Height <= 0)
      Fail(ImgErr::kCorrupt, kFmt, "the image position is invalid");
    // The frame is clipped to the logical screen; only a file that declares no screen takes the frame's extent.
    const bool screen = g->SWidth > 0 && g->SHeight > 0;
    const uint64_t w = screen ? uint64_t(g->SWidth) : uint64_t(d.Left) + uint64_t(d.Width);
    const uint64_t h = screen ? uint64_t(g->SHeight) : uint64_t(d.Top) + uint64_t(d.Height);
    CheckDimensions(w, h, kFmt);
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
    const int colors = map ? map->ColorCount : 0;

    CWinBmp bmp;
    // The alpha flag is set only when there is a transparent index. Create zero-fills, so
    // uncovered and transparent pixels stay 0, 0, 0, 0.
    bmp.Create(static_cast<LONG>(w), static_cast<LONG>(h), 32, transparent >= 0);
    if (transparent < 0) {
      BYTE fill[4] = {0, 0, 0, 255};
      // Without transparency the canvas takes the background colour when the global table holds
      // that index; otherwise it is opaque black.
      if (g->SColorMap && g->SBackGroundColor >= 0 && g->SBackGroundColor < g->SColorMap->ColorCount) {
        const GifColorType& c = g->SColorMap->Colors[g->SBackGroundColor];
        fill[0] = c.Blue;
        fill[1] = c.Green;
        fill[2] = c.Red;
      }
      for (LONG x = 0; x < bmp.GetWidth(); ++x) std::memcpy(bmp.GetLine(0) + 4 * x, fill, 4);
      for (LONG y = 1; y < bmp.GetHeight(); ++y) std::memcpy(bmp.GetLine(y), bmp.GetLine(0), bmp.GetBytesPerLine());
    }

    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    // Number of frame columns that land on the screen; it is 0 when Left is at or past the screen
    // width.
    const int visible = static_cast<int>(std::min<uint64_t>(uint64_t(d.Width), d.Left < int(w) ? w - d.Left : 0));
    auto putLine = [&](int row) {
      // Rows below the screen are still read from the stream but are not stored.
      if (visible == 0 || uint64_t(d.Top) + uint64_t(row) >= h) return;
      BYTE* o = bmp.GetLine(d.Top + row) + 4 * static_cast<size_t>(d.Left);
      for (int x = 0; x < visible; ++x, o += 4) {
        int idx = line[static_cast<size_t>(x)];
        // Transparent pixels keep whatever the canvas holds underneath.
        if (idx == transparent) continue;
        if (idx < colors) {
          const GifColorType& c = map->Colors[idx];
          o[0] = c.Blue;
          o[1] = c.Green;
          o[2] = c.Red;
        } else if (map == nullptr) {
          o[0] = o[1] = o[2] = static_cast<BYTE>(idx);  // no colour table at all: grey
        } else {
          // An index beyond the colour table reads as black.
          o[0] = o[1] = o[2] = 0;
        }
        o[3] = 255;
      }
    };
    if (d.Interlace) {
      // Interlaced rows arrive as 0, 8, 16..., then 4, 12..., then 2, 6..., then 1, 3, 5...
      static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int row = kStart[pass]; row < d.Height; row += kStep[pass]) {
          if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) GifFail(g->Error);
          putLine(row);
        }
    } else {
      for (int row = 0; row < d.Height; ++row) {
        if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) GifFail(g->Error);
        putLine(row);
      }
    }
    // Only the first image is decoded; anything after it in the file is never read.
    out.Swap(bmp);
    return;
  }
}

}  // namespace ryx::imaging
