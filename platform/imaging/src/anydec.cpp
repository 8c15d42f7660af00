/*
 * Chooses a decoder for a buffer or a file by checking its leading bytes, runs it, and turns every
 * failure into a CTextException whose text starts with the format name. MakeBmpFromFile reads the
 * whole file into memory, refusing anything over kMaxFileSize, and then calls MakeBmpFromMemory.
 * MakeBmpFromMemory records the detected format in lastFormat_, decodes into a local bitmap, and
 * swaps it into the caller's bitmap only when decoding succeeds. DetectFormat tests exact
 * signatures first and the looser PICT, PCX and TGA checks last. Fail, CheckDimensions and
 * ResolveAlphaByte are shared helpers that the format decoders call.
 */
#include "ryx/imaging/anydec.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "decoders.h"

namespace ryx::imaging {

// Produces texts such as "GIF image: the file is truncated." from a format name and a lowercase
// phrase, and it always throws.
void Fail(ImgErr code, const char* format, const std::string& what) {
  throw CTextException(code, std::string(format) + " image: " + what + ".");
}

// The arithmetic runs in 64 bits, so the product cannot wrap. A 32768 x 32768 image passes the
// per-side test, but its 2^30 pixels exceed the 2^26 cap, so it is refused as too large.
void CheckDimensions(uint64_t width, uint64_t height, const char* format) {
  if (width == 0 || height == 0) Fail(ImgErr::kCorrupt, format, "the image has no pixels");
  if (width > static_cast<uint64_t>(kMaxImageSide) || height > static_cast<uint64_t>(kMaxImageSide) ||
      width * height > kMaxImagePixels)
    Fail(ImgErr::kTooLarge, format,
         "an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels is too large");
}

// Decides whether the fourth byte of a 32-bit image is alpha. If all of those bytes are zero, the
// byte is taken as unused: it is set to 255 and the alpha flag is cleared. If any of them is
// non-zero, the bytes are kept and the image is marked as having alpha.
void ResolveAlphaByte(CWinBmp& bmp) {
  // OR-ing every fourth byte together shows in a single pass whether any of them is non-zero.
  BYTE any = 0;
  for (LONG y = 0; y < bmp.GetHeight(); ++y) {
    const BYTE* p = bmp.GetLine(y);
    for (LONG x = 0; x < bmp.GetWidth(); ++x) any |= p[4 * x + 3];
  }
  if (any != 0) {
    bmp.SetHasAlpha(true);
    return;
  }
  bmp.SetHasAlpha(false);
  for (LONG y = 0; y < bmp.GetHeight(); ++y) {
    BYTE* p = bmp.GetLine(y);
    for (LONG x = 0; x < bmp.GetWidth(); ++x) p[4 * x + 3] = 255;
  }
}

// DOS EPS binary header: magic, then offset/length pairs of the PostScript, WMF and TIFF sections.
void DecodeEps(const BYTE* data, size_t size, CWinBmp& out) {
  ByteReader r(data, size, "EPS");
  // Only the binary DOS header is decoded. Text PostScript beginning "%!PS-Adobe" is detected as
  // EPS but refused here.
  if (r.Has(0, 4) && r.Le32(0) != 0xC6D3D0C5u)
    Fail(ImgErr::kUnsupported, "EPS", "only EPS files with a TIFF preview can be read");
  // The binary header has 30 fixed bytes; offsets 16, 20 and 24 hold the WMF length and the TIFF
  // offset and length.
  r.Need(0, 30);
  uint32_t wmfLen = r.Le32(16);
  uint32_t tiffOff = r.Le32(20);
  uint32_t tiffLen = r.Le32(24);
  if (tiffLen == 0) {
    if (wmfLen != 0) Fail(ImgErr::kUnsupported, "EPS", "the file has a WMF preview, which cannot be read");
    Fail(ImgErr::kUnsupported, "EPS", "the file has no TIFF preview");
  }
  // The offset and length come from the file, so the whole preview range is checked against the
  // buffer before the pointer is formed.
  if (!r.Has(tiffOff, tiffLen)) Fail(ImgErr::kTruncated, "EPS", "the TIFF preview lies outside the file");
  const BYTE* tiff = data + tiffOff;
  // The preview is checked for a TIFF signature again, so that unrelated bytes are reported as an
  // EPS error rather than going to the TIFF decoder.
  if (CAnyPicDecoder::DetectFormat(tiff, tiffLen) != PicFormat::kTiff)
    Fail(ImgErr::kCorrupt, "EPS", "the preview is not a TIFF image");
  DecodeTiff(tiff, tiffLen, out);
}

}  // namespace ryx::imaging

using namespace ryx::imaging;

static bool StartsWith(const BYTE* data, size_t size, const char* magic, size_t n) {
  return size >= n && std::memcmp(data, magic, n) == 0;
}

// The caller passes offset 512, which skips the leading block that PICT files carry before the
// picture itself.
static bool IsPictAt(const BYTE* data, size_t size, size_t off) {
  // After the 2-byte size and the 8-byte frame: version opcode 0x11 0x01, or 0x0011 0x02FF.
  size_t v = off + 10;
  // Four bytes are needed from v; for offset 512 the buffer must therefore hold at least 526
  // bytes.
  if (size < v + 4) return false;
  if (data[v] == 0x11 && data[v + 1] == 0x01) return true;
  return data[v] == 0x00 && data[v + 1] == 0x11 && data[v + 2] == 0x02 && data[v + 3] == 0xFF;
}

PicFormat CAnyPicDecoder::DetectFormat(const BYTE* data, size_t size) {
  // Every signature tested below is at least two bytes long.
  if (data == nullptr || size < 2) return PicFormat::kUnknown;
  if (StartsWith(data, size, "BM", 2)) return PicFormat::kBmp;
  if (StartsWith(data, size, "\x89PNG\r\n\x1a\n", 8)) return PicFormat::kPng;
  if (StartsWith(data, size, "\xFF\xD8\xFF", 3)) return PicFormat::kJpeg;
  if (StartsWith(data, size, "GIF87a", 6) || StartsWith(data, size, "GIF89a", 6)) return PicFormat::kGif;
  if (StartsWith(data, size, "II*\0", 4) || StartsWith(data, size, "MM\0*", 4) ||
      StartsWith(data, size, "II+\0", 4) || StartsWith(data, size, "MM\0+", 4))
    return PicFormat::kTiff;
  if (StartsWith(data, size, "\xC5\xD0\xD3\xC6", 4) || StartsWith(data, size, "%!PS-Adobe", 10))
    return PicFormat::kEps;
  // "P2" or "P5" counts as PGM only when whitespace or a comment follows, so other text that
  // happens to start with P2 is not claimed.
  if (size >= 3 && data[0] == 'P' && (data[1] == '2' || data[1] == '5') &&
      (data[2] == ' ' || data[2] == '\t' || data[2] == '\r' || data[2] == '\n' || data[2] == '#'))
    return PicFormat::kPgm;
  if (StartsWith(data, size, "\xD7\xCD\xC6\x9A", 4)) return PicFormat::kWmf;
  // Plain WMF header: file type 1 or 2, a header size of 9 words, and version 0x0100 or 0x0300
  // stored little-endian.
  if (size >= 6 && (data[0] == 1 || data[0] == 2) && data[1] == 0 && data[2] == 9 && data[3] == 0 &&
      data[4] == 0 && (data[5] == 1 || data[5] == 3))
    return PicFormat::kWmf;
  // EMF: the first record has type 1, and the " EMF" signature sits at offset 40.
  if (size >= 44 && data[0] == 1 && data[1] == 0 && data[2] == 0 && data[3] == 0 &&
      std::memcmp(data + 40, " EMF", 4) == 0)
    return PicFormat::kEmf;
  // These checks rest on weaker evidence, so they run last; a file with an exact signature never
  // reaches them.
  if (IsPictAt(data, size, 512)) return PicFormat::kPict;
  if (LooksLikePcx(data, size)) return PicFormat::kPcx;
  if (LooksLikeTga(data, size)) return PicFormat::kTga;
  return PicFormat::kUnknown;
}

const char* CAnyPicDecoder::FormatName(PicFormat format) {
  switch (format) {
    case PicFormat::kBmp: return "BMP";
    case PicFormat::kTga: return "TGA";
    case PicFormat::kTiff: return "TIFF";
    case PicFormat::kJpeg: return "JPEG";
    case PicFormat::kPng: return "PNG";
    case PicFormat::kGif: return "GIF";
    case PicFormat::kPcx: return "PCX";
    case PicFormat::kPgm: return "PGM";
    case PicFormat::kEps: return "EPS";
    case PicFormat::kPict: return "PICT";
    case PicFormat::kWmf: return "WMF";
    case PicFormat::kEmf: return "EMF";
    case PicFormat::kUnknown: break;
  }
  return "unknown";
}

void CAnyPicDecoder::MakeBmpFromMemory(const BYTE* data, size_t size, CWinBmp* bmp) {
  if (bmp == nullptr) throw CTextException(ImgErr::kBadArgument, "No bitmap to decode into.");
  // The format is stored before decoding so that GetLastFormat still reports it when the decode
  // throws.
  lastFormat_ = DetectFormat(data, size);
  CWinBmp decoded;
  switch (lastFormat_) {
    case PicFormat::kBmp: DecodeBmp(data, size, decoded); break;
    case PicFormat::kTga: DecodeTga(data, size, decoded); break;
    case PicFormat::kTiff: DecodeTiff(data, size, decoded); break;
    case PicFormat::kJpeg: DecodeJpeg(data, size, decoded); break;
    case PicFormat::kPng: DecodePng(data, size, decoded); break;
    case PicFormat::kGif: DecodeGif(data, size, decoded); break;
    case PicFormat::kPcx: DecodePcx(data, size, decoded); break;
    case PicFormat::kPgm: DecodePgm(data, size, decoded); break;
    case PicFormat::kEps: DecodeEps(data, size, decoded); break;
    case PicFormat::kPict:
    case PicFormat::kWmf:
    case PicFormat::kEmf:
      // Fail always throws, so this case never falls through into kUnknown.
      Fail(ImgErr::kUnsupported, FormatName(lastFormat_), "this kind of image file cannot be read");
    case PicFormat::kUnknown:
      // An empty buffer also lands here, because DetectFormat returns kUnknown for it; the size
      // only chooses the message.
      throw CTextException(ImgErr::kUnknownFormat, size == 0 ? "The image file is empty."
                                                             : "Unknown image file format.");
  }
  // The caller's bitmap changes only here, after a successful decode, so a failure leaves it as it
  // was.
  bmp->Swap(decoded);
}

namespace {
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
}  // namespace

void CAnyPicDecoder::MakeBmpFromFile(const char* path, CWinBmp* bmp) {
  // Reset first, so a file that cannot be opened or read reports kUnknown instead of the previous
  // format.
  lastFormat_ = PicFormat::kUnknown;
  std::string name = path ? path : "";
  std::unique_ptr<FILE, FileCloser> f(path ? std::fopen(path, "rb") : nullptr);
  // errno is read straight after fopen, before any other call can change it.
  if (!f) throw CTextException(ImgErr::kFileOpen, "Cannot open the file \"" + name + "\": " + std::strerror(errno) + ".");
  std::vector<BYTE> content;
  BYTE chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f.get())) > 0) {
    // The check runs before the chunk is appended, so content never exceeds the cap: a file of
    // exactly 2^30 bytes is accepted, and one more byte is refused.
    if (content.size() + n > kMaxFileSize)
      throw CTextException(ImgErr::kTooLarge, "The file \"" + name + "\" is too large for an image.");
    content.insert(content.end(), chunk, chunk + n);
  }
  // fread returns 0 both at end of file and on an error; ferror tells the two apart.
  if (std::ferror(f.get()))
    throw CTextException(ImgErr::kFileOpen, "Cannot read the file \"" + name + "\".");
  MakeBmpFromMemory(content.data(), content.size(), bmp);
}
