// PNG through libpng; every colour type and depth becomes 8-bit B, G, R, A. libpng reports errors by longjmp,
// so each decode keeps its state in one record that outlives the jump.
#include <png.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "decoders.h"

namespace ryx::imaging {
namespace {

constexpr const char* kFmt = "PNG";

// The state is kept outside Run's locals because png_longjmp skips their cleanup. message keeps
// the first error text.
struct Job {
  const BYTE* data;
  size_t size;
  size_t pos;
  CWinBmp* out;
  std::vector<png_bytep> rows;
  ImgErr code;
  char message[256];
};

// Copies from the memory buffer. If too few bytes are left, it marks the job truncated and raises
// png_error, which ends in ErrorFn's jump.
void ReadFn(png_structp png, png_bytep buf, size_t n) {
  auto* j = static_cast<Job*>(png_get_io_ptr(png));
  // Compared against the bytes left rather than pos + n, so a huge n cannot wrap around.
  if (n > j->size - j->pos) {
    j->code = ImgErr::kTruncated;
    png_error(png, "the file is truncated");
  }
  std::memcpy(buf, j->data + j->pos, n);
  j->pos += n;
}

// Only the first message is kept, so ReadFn's truncation text is not replaced by a later one. Then
// it jumps to the setjmp in Run.
void ErrorFn(png_structp png, png_const_charp msg) {
  auto* j = static_cast<Job*>(png_get_error_ptr(png));
  if (j->message[0] == 0) std::snprintf(j->message, sizeof(j->message), "%s", msg);
  png_longjmp(png, 1);
}

void WarningFn(png_structp, png_const_charp) {}

bool Run(Job* j) {
  j->code = ImgErr::kCorrupt;
  j->message[0] = 0;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, j, ErrorFn, WarningFn);
  // A failed create leaves code kCorrupt and message empty, so DecodePng reports its generic text.
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // Any png_error after this point lands here, and both structs are freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, j, ReadFn);
  // png_read_info rejects images wider or taller than kMaxImageSide before any pixel memory is
  // taken.
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(png, 64u << 20);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  const int colorType = png_get_color_type(png, info);
  // There is alpha when the colour type carries it or a tRNS chunk is present, because
  // png_set_expand turns tRNS into alpha.
  const bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
  try {
    CheckDimensions(w, h, kFmt);
    j->out->Create(static_cast<LONG>(w), static_cast<LONG>(h), 32, alpha);
    j->rows.resize(h);
  } catch (const CTextException& e) {
    j->code = e.GetCode();
    std::snprintf(j->message, sizeof(j->message), "%s", e.what());
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  } catch (const std::bad_alloc&) {
    j->code = ImgErr::kNoMemory;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_expand(png);  // palette to RGB, low-depth grey to 8 bits, tRNS to alpha
  // Together with the expansion, these steps give 8-bit B, G, R samples. The filler adds an opaque
  // fourth byte when there is no alpha, so every row is 4 bytes per pixel.
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_bgr(png);
  if (!alpha) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  // Lets png_read_image run every interlace pass into the same row pointers.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The bitmap lines are written directly, so the row size after the transformations must be
  // exactly 4 × width.
  if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * 4) png_error(png, "unexpected row layout");
  for (png_uint_32 y = 0; y < h; ++y) j->rows[y] = j->out->GetLine(static_cast<LONG>(y));
  png_read_image(png, j->rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

void DecodePng(const BYTE* data, size_t size, CWinBmp& out) {
  auto job = std::make_unique<Job>();
  job->data = data;
  job->size = size;
  CWinBmp bmp;
  job->out = &bmp;
  if (!Run(job.get())) {
    if (job->code == ImgErr::kTooLarge) throw CTextException(job->code, job->message);
    if (job->code == ImgErr::kNoMemory) throw CTextException(job->code, "Not enough memory for the image.");
    Fail(job->code, kFmt, job->message[0] ? job->message : "the file cannot be read");
  }
  out.Swap(bmp);
}

}  // namespace ryx::imaging
