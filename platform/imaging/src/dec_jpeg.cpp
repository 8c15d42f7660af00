// JPEG through libjpeg (grey, YCbCr, RGB, CMYK and YCCK). libjpeg reports errors by longjmp, so each decode
// keeps all of its state in one record that outlives the jump.
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "decoders.h"

namespace ryx::imaging {
namespace {

constexpr const char* kFmt = "JPEG";
// Progressive files may hold any number of scans; a crafted one makes decoding take forever.
constexpr int kMaxScans = 1000;

// pub must stay the first member: libjpeg hands back a pointer to pub as c->err, and ErrorExit,
// EmitMessage and Progress cast that pointer to ErrorMgr* to reach jump, message and endOfFile.
struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  // Set by EmitMessage when libjpeg warns that the data ran out. Run checks it after the header,
  // after a jump and after finishing, and then reports truncation instead of corruption.
  bool endOfFile;
};

// Everything a longjmp must not lose lives here on the heap. code starts as kCorrupt and is
// changed only by the failure paths that know the cause.
struct Job {
  const BYTE* data;
  size_t size;
  CWinBmp* out;
  ErrorMgr err;
  jpeg_decompress_struct cinfo;
  jpeg_progress_mgr progress;
  std::vector<BYTE> row;
  ImgErr code;
};

// Installed as error_exit, so it must not return. It formats libjpeg's text into message and jumps
// back to the setjmp in Run.
void ErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<ErrorMgr*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

// Negative levels are warnings and the rest are trace messages, which are ignored. Warnings are
// only counted, never printed, and the end-of-data warning is remembered.
void EmitMessage(j_common_ptr c, int level) {
  if (level >= 0) return;
  auto* e = reinterpret_cast<ErrorMgr*>(c->err);
  if (c->err->msg_code == JWRN_JPEG_EOF) e->endOfFile = true;
  c->err->num_warnings++;
}

// libjpeg calls this between passes. Once the scan counter passes kMaxScans, the decode ends
// through the same jump that libjpeg errors take.
void Progress(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxScans) {
    auto* e = reinterpret_cast<ErrorMgr*>(c->err);
    std::snprintf(e->message, sizeof(e->message), "too many scans");
    std::longjmp(e->jump, 1);
  }
}

bool Run(Job* j) {
  // The standard manager is set up first and then its exit and message hooks are overridden, so
  // libjpeg never prints or exits on its own.
  j->cinfo.err = jpeg_std_error(&j->err.pub);
  j->err.pub.error_exit = ErrorExit;
  j->err.pub.emit_message = EmitMessage;
  j->err.message[0] = 0;
  j->err.endOfFile = false;
  j->code = ImgErr::kCorrupt;
  // A nonzero return means ErrorExit or Progress jumped here. code stays kCorrupt unless the data
  // had run out.
  if (setjmp(j->err.jump)) {
    // Running out of data makes libjpeg invent an end marker; what fails after that is the truncation.
    if (j->err.endOfFile) {
      j->code = ImgErr::kTruncated;
      std::snprintf(j->err.message, sizeof(j->err.message), "the file is truncated");
    }
    jpeg_destroy_decompress(&j->cinfo);
    return false;
  }
  jpeg_create_decompress(&j->cinfo);
  j->progress.progress_monitor = Progress;
  j->cinfo.progress = &j->progress;
  jpeg_mem_src(&j->cinfo, j->data, static_cast<unsigned long>(j->size));
  jpeg_read_header(&j->cinfo, TRUE);
  // After running out of data, the header may still parse on an invented end marker, so that case
  // counts as truncation.
  if (j->err.endOfFile) {
    j->code = ImgErr::kTruncated;
    std::snprintf(j->err.message, sizeof(j->err.message), "the file is truncated");
    jpeg_destroy_decompress(&j->cinfo);
    return false;
  }
  const uint64_t w = j->cinfo.image_width, h = j->cinfo.image_height;
  const bool cmyk = j->cinfo.jpeg_color_space == JCS_CMYK || j->cinfo.jpeg_color_space == JCS_YCCK;
  // Plain colour is written by libjpeg straight into the bitmap lines as B, G, R, A. CMYK and YCCK
  // come out as CMYK into row and are converted below.
  j->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
  // CheckDimensions and Create report failure by C++ exceptions. They are turned into code and
  // message here, like libjpeg's own errors.
  try {
    CheckDimensions(w, h, kFmt);
    j->out->Create(static_cast<LONG>(w), static_cast<LONG>(h), 32, false);
    // row holds one CMYK line, 4 bytes per pixel.
    if (cmyk) j->row.resize(static_cast<size_t>(w) * 4);
  } catch (const CTextException& e) {
    j->code = e.GetCode();
    std::snprintf(j->err.message, sizeof(j->err.message), "%s", e.what());
    jpeg_destroy_decompress(&j->cinfo);
    return false;
  } catch (const std::bad_alloc&) {
    j->code = ImgErr::kNoMemory;
    std::snprintf(j->err.message, sizeof(j->err.message), "not enough memory");
    jpeg_destroy_decompress(&j->cinfo);
    return false;
  }
  jpeg_start_decompress(&j->cinfo);
  const bool inverted = j->cinfo.saw_Adobe_marker;  // Adobe writes CMYK inverted
  while (j->cinfo.output_scanline < j->cinfo.output_height) {
    BYTE* line = j->out->GetLine(static_cast<LONG>(j->cinfo.output_scanline));
    JSAMPROW target = cmyk ? j->row.data() : line;
    jpeg_read_scanlines(&j->cinfo, &target, 1);
    if (cmyk) {
      for (uint64_t x = 0; x < w; ++x) {
        const BYTE* s = &j->row[x * 4];
        // Without the Adobe marker the values are ink amounts and are inverted. For example C=255,
        // K=0 gives v=0, k=255, so red is 0 and the pixel is cyan.
        unsigned k = inverted ? s[3] : 255u - s[3];
        for (int c = 0; c < 3; ++c) {
          unsigned v = inverted ? s[c] : 255u - s[c];
          // c = 0, 1, 2 gives R, G, B, written to bytes 2, 1, 0 of the B, G, R, A pixel.
          line[x * 4 + 2 - c] = static_cast<BYTE>(v * k / 255);
        }
        line[x * 4 + 3] = 255;
      }
    }
  }
  // Finishing may still hit the end of the data, so endOfFile is checked once more below.
  jpeg_finish_decompress(&j->cinfo);
  jpeg_destroy_decompress(&j->cinfo);
  if (j->err.endOfFile) {
    j->code = ImgErr::kTruncated;
    std::snprintf(j->err.message, sizeof(j->err.message), "the file is truncated");
    return false;
  }
  return true;
}

}  // namespace

void DecodeJpeg(const BYTE* data, size_t size, CWinBmp& out) {
  auto job = std::make_unique<Job>();
  job->data = data;
  job->size = size;
  // The decode goes into a local bitmap that is swapped into out only on success, so out is
  // untouched on failure.
  CWinBmp bmp;
  job->out = &bmp;
  if (!Run(job.get())) {
    // Size and memory failures are thrown with their message as is. Every other failure goes
    // through Fail with the format name.
    if (job->code == ImgErr::kTooLarge || job->code == ImgErr::kNoMemory)
      throw CTextException(job->code, job->err.message);
    Fail(job->code, kFmt, job->err.message[0] ? job->err.message : "the file cannot be read");
  }
  out.Swap(bmp);
}

}  // namespace ryx::imaging
