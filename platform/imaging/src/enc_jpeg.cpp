/*
 * Encodes a bitmap as JPEG through libjpeg's memory destination. MakeMemoryFromBmp fills a
 * heap-allocated Job and hands it to Run, which sets up the error manager and compresses line by
 * line from GetLineBGRA. A libjpeg error longjmps back to Run's setjmp; the caller then copies out
 * the malloc'd output and frees it.
 */
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <vector>

#include "enc_common.h"
#include "ryx/imaging/encoders.h"

using namespace ryx::imaging;

namespace {

// pub must stay the first member, because ErrorExit casts the library's error-manager pointer back
// to ErrorMgr.
struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// All state of one encode, kept off the stack frame that libjpeg's longjmp returns to.
struct Job {
  const CWinBmp* bmp;
  int quality;
  ErrorMgr err;
  jpeg_compress_struct cinfo;
  unsigned char* buffer;
  unsigned long length;
  std::vector<BYTE> row;
};

// Replaces libjpeg's exit on error: the formatted message is kept for the exception text, and
// control returns to Run's setjmp, which destroys the compressor.
void ErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<ErrorMgr*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

bool Run(Job* j) {
  j->cinfo.err = jpeg_std_error(&j->err.pub);
  j->err.pub.error_exit = ErrorExit;
  j->err.message[0] = 0;
  if (setjmp(j->err.jump)) {
    jpeg_destroy_compress(&j->cinfo);
    return false;
  }
  jpeg_create_compress(&j->cinfo);
  jpeg_mem_dest(&j->cinfo, &j->buffer, &j->length);
  j->cinfo.image_width = static_cast<JDIMENSION>(j->bmp->GetWidth());
  j->cinfo.image_height = static_cast<JDIMENSION>(j->bmp->GetHeight());
  j->cinfo.input_components = 4;
  // Four bytes per input pixel in B, G, R order with the fourth ignored, so GetLineBGRA rows go in
  // unchanged.
  j->cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&j->cinfo);
  jpeg_set_quality(&j->cinfo, j->quality, TRUE);
  jpeg_start_compress(&j->cinfo, TRUE);
  while (j->cinfo.next_scanline < j->cinfo.image_height) {
    j->bmp->GetLineBGRA(static_cast<LONG>(j->cinfo.next_scanline), j->row.data());
    JSAMPROW r = j->row.data();
    jpeg_write_scanlines(&j->cinfo, &r, 1);
  }
  jpeg_finish_compress(&j->cinfo);
  jpeg_destroy_compress(&j->cinfo);
  return true;
}

}  // namespace

// Clamps into 0 to 100; for example, 150 is stored as 100 and -5 as 0.
void CJPEGEncoder::SetQuality(int quality) { quality_ = quality < 0 ? 0 : quality > 100 ? 100 : quality; }

std::vector<BYTE> CJPEGEncoder::MakeMemoryFromBmp(const CWinBmp& bmp) {
  CheckEncodable(&bmp, "JPEG");
  if (bmp.GetWidth() > 65500 || bmp.GetHeight() > 65500)
    throw CTextException(ImgErr::kTooLarge, "The image is too large for a JPEG file.");
  // make_unique value-initialises Job, so buffer is null and the free below does nothing when Run
  // fails before jpeg_mem_dest.
  auto job = std::make_unique<Job>();
  job->bmp = &bmp;
  job->quality = quality_;
  job->row.resize(static_cast<size_t>(bmp.GetWidth()) * 4);
  bool ok = Run(job.get());
  std::vector<BYTE> out;
  if (ok) out.assign(job->buffer, job->buffer + job->length);
  std::free(job->buffer);  // libjpeg's memory destination allocates with malloc
  if (!ok) throw CTextException(ImgErr::kCorrupt, std::string("Cannot write the JPEG image: ") + job->err.message + ".");
  return out;
}

void CJPEGEncoder::MakeFileFromBmp(const char* path, const CWinBmp* bmp) {
  CheckEncodable(bmp, "JPEG");
  WriteFile(path, MakeMemoryFromBmp(*bmp));
}
