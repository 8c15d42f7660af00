// Damaged files of every format: each must end in a CTextException or a complete image, never in a crash, a
// read outside the buffer (the sanitizers watch) or an unbounded allocation.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "fixtures.h"
#include "ryx/byteorder.h"
#include "test_util.h"

namespace {

using fixtures::Bytes;

// Outcome of one damaged decode: kOk only with an image of the original size.
ImgErr Outcome(const Bytes& bytes, const fixtures::Fixture& f) {
  CWinBmp bmp;
  ImgErr code = DecodeCode(bytes, &bmp);
  // Only a successful decode is checked, and only for size; any error code passes, so each prefix
  // may end either way as long as nothing crashes or reads outside the buffer.
  if (code == ImgErr::kOk) {
    EXPECT_EQ(bmp.GetWidth(), f.expected.GetWidth()) << f.name;
    EXPECT_EQ(bmp.GetHeight(), f.expected.GetHeight()) << f.name;
  }
  return code;
}

TEST(Corrupt, EveryTruncationOfEveryFormatFailsCleanly) {
  for (const fixtures::Fixture& f : fixtures::AllFixtures()) {
    SCOPED_TRACE(f.name);
    // cut runs from 0, an empty buffer, to size - 1, so every proper prefix is decoded and the
    // whole file never is.
    for (size_t cut = 0; cut < f.bytes.size(); ++cut) {
      Bytes part(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      Outcome(part, f);
    }
    // Losing half of the file always loses pixels.
    Bytes half(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(f.bytes.size() / 2));
    EXPECT_NE(DecodeCode(half), ImgErr::kOk);
  }
}

TEST(Corrupt, TheLastBytesCutOffAreReportedAsTruncatedOrCorrupt) {
  for (const fixtures::Fixture& f : fixtures::AllFixtures()) {
    SCOPED_TRACE(f.name);
    // Every fixture must be longer than 16 bytes for end() - 16 to stay inside its buffer.
    Bytes part(f.bytes.begin(), f.bytes.end() - 16);
    std::string text;
    ImgErr code = DecodeCode(part, nullptr, &text);
    // A code alone does not pass: the error text must be filled in as well.
    EXPECT_TRUE(code == ImgErr::kTruncated || code == ImgErr::kCorrupt) << text;
    EXPECT_FALSE(text.empty());
  }
}

TEST(Corrupt, RandomByteDamageNeverCrashes) {
  // A fixed seed damages the same bytes on every run, so a failure reproduces.
  std::mt19937 rng(20240611);
  for (const fixtures::Fixture& f : fixtures::AllFixtures()) {
    SCOPED_TRACE(f.name);
    for (int round = 0; round < 300; ++round) {
      Bytes b = f.bytes;
      // rng() % 4 gives 0..3, so each round overwrites 1 to 4 bytes.
      int hits = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < hits; ++i) {
        // Headers matter most: half of the hits land in the first 64 bytes.
        size_t at = (rng() & 1) ? rng() % std::min<size_t>(64, b.size()) : rng() % b.size();
        // Each hit stores the low byte of a fresh random number, and two hits may land on the same
        // offset. The min keeps header hits inside files shorter than 64 bytes, and both offset
        // forms need a non-empty fixture.
        b[at] = static_cast<BYTE>(rng());
      }
      CWinBmp bmp;
      // The result is ignored: only a crash or a sanitizer report fails this test.
      DecodeCode(b, &bmp);
    }
  }
}

// Set16 keeps only the low 16 bits of v. These helpers write into bytes the fixture already has.
void Set16(Bytes& b, size_t o, uint32_t v) { ryx::StoreLe16(b, o, static_cast<uint16_t>(v)); }
void Set32(Bytes& b, size_t o, uint32_t v) { ryx::StoreLe32(b, o, v); }
// Big-endian, for the PNG fields, which store numbers high byte first.
void Set32Be(Bytes& b, size_t o, uint32_t v) { ryx::StoreBe32(b.data() + o, v); }

const fixtures::Fixture& Named(const std::string& name) {
  // The list is built once, on first use, and kept for the whole process, so the references Named
  // returns stay valid.
  static const std::vector<fixtures::Fixture> all = fixtures::AllFixtures();
  for (const auto& f : all)
    if (f.name == name) return f;
  // An unknown name throws, which fails the test that asked for it.
  throw std::runtime_error("no fixture " + name);
}

TEST(Corrupt, HeaderDamageGivesTheRightError) {
  struct Case {
    const char* what;
    const char* fixture;
    std::function<void(Bytes&)> damage;
    ImgErr code;
  } cases[] = {
      {"bmp huge", "bmp-24", [](Bytes& b) { Set32(b, 18, 30000); Set32(b, 22, 30000); }, ImgErr::kTooLarge},
      {"bmp zero height", "bmp-24", [](Bytes& b) { Set32(b, 22, 0); }, ImgErr::kCorrupt},
      {"bmp negative width", "bmp-24", [](Bytes& b) { Set32(b, 18, 0xFFFFFFF0u); }, ImgErr::kCorrupt},
      {"bmp 2 bits", "bmp-24", [](Bytes& b) { Set16(b, 28, 2); }, ImgErr::kUnsupported},
      {"bmp header size", "bmp-24", [](Bytes& b) { Set32(b, 14, 7); }, ImgErr::kCorrupt},
      {"bmp offset past end", "bmp-24", [](Bytes& b) { Set32(b, 10, 0x7FFFFFFF); }, ImgErr::kTruncated},
      {"bmp png inside", "bmp-24", [](Bytes& b) { Set32(b, 30, BI_PNG); }, ImgErr::kUnsupported},
      {"bmp rle top-down", "bmp-rle8", [](Bytes& b) { Set32(b, 22, static_cast<uint32_t>(-4)); }, ImgErr::kCorrupt},
      {"bmp rle without end", "bmp-rle8", [](Bytes& b) { b.resize(b.size() - 4); }, ImgErr::kTruncated},
      {"tga huge", "tga-24", [](Bytes& b) { Set16(b, 12, 65535); Set16(b, 14, 65535); }, ImgErr::kTooLarge},
      {"tga rle short", "tga-24-rle", [](Bytes& b) { b.resize(b.size() - 3); }, ImgErr::kTruncated},
      {"pcx huge", "pcx-24", [](Bytes& b) { Set16(b, 8, 39999); Set16(b, 10, 39999); Set16(b, 66, 40000); },
       ImgErr::kTooLarge},
      {"pcx short lines", "pcx-24", [](Bytes& b) { Set16(b, 66, 2); }, ImgErr::kCorrupt},
      {"pcx 8 bits 2 planes", "pcx-24", [](Bytes& b) { b[65] = 2; }, ImgErr::kUnsupported},
      {"pgm huge", "pgm-p5", [](Bytes& b) {
         // The new header goes in front, and then the 11 bytes after it are erased. These are the
         // fixture's own header "P5 4 3 255\n", so the 12 samples now follow a header that claims
         // 99999 x 99999.
         std::string s = "P5 99999 99999 255\n";
         b.insert(b.begin(), s.begin(), s.end());
         b.erase(b.begin() + static_cast<std::ptrdiff_t>(s.size()), b.begin() + static_cast<std::ptrdiff_t>(s.size()) + 11);
       }, ImgErr::kTooLarge},
      {"pgm maxval 0", "pgm-p2", [](Bytes& b) {
         // Every sample, 0, lies within the maxval, yet a maxval of 0 must still be refused.
         std::string s = "P2 2 2 0\n0 0 0 0\n";
         b.assign(s.begin(), s.end());
       }, ImgErr::kCorrupt},
      {"pgm sample above maxval", "pgm-p2", [](Bytes& b) {
         // The second sample, 11, is above maxval 10.
         std::string s = "P2 2 1 10\n3 11\n";
         b.assign(s.begin(), s.end());
       }, ImgErr::kCorrupt},
      {"pgm letters", "pgm-p2", [](Bytes& b) { std::string s = "P2 2 x"; b.assign(s.begin(), s.end()); },
       ImgErr::kCorrupt},
      {"gif huge screen", "gif-interlaced", [](Bytes& b) { Set16(b, 6, 65535); Set16(b, 8, 65535); },
       ImgErr::kTooLarge},
      {"png bad crc", "png-rgb8", [](Bytes& b) { b[20] ^= 1; }, ImgErr::kCorrupt},
      {"png huge", "png-rgb8", [](Bytes& b) { Set32Be(b, 16, 40000); }, ImgErr::kCorrupt},
      {"eps preview outside", "eps-tiff-preview", [](Bytes& b) { Set32(b, 24, 0x7FFFFFFF); }, ImgErr::kTruncated},
      {"eps preview not tiff", "eps-tiff-preview", [](Bytes& b) { Set32(b, 20, 4); }, ImgErr::kCorrupt},
      {"tiff bad directory", "tiff-rgb", [](Bytes& b) { Set32(b, 4, 0x7FFFFFF0); }, ImgErr::kCorrupt},
  };
  for (const Case& c : cases) {
    // The bytes are copied, so the damage never reaches the shared fixture.
    Bytes b = Named(c.fixture).bytes;
    c.damage(b);
    std::string text;
    EXPECT_EQ(DecodeCode(b, nullptr, &text), c.code) << c.what << ": " << text;
  }
}

TEST(Corrupt, TruncatedJpegAndPcxAreErrors) {
  const Bytes& jpeg = Named("jpeg").bytes;
  EXPECT_EQ(DecodeCode(Bytes(jpeg.begin(), jpeg.end() - 2)), ImgErr::kTruncated) << "missing end marker";
  // This keeps the first 200 bytes, which assumes the JPEG fixture is longer than that.
  EXPECT_EQ(DecodeCode(Bytes(jpeg.begin(), jpeg.begin() + 200)), ImgErr::kTruncated);
  const Bytes& pcx = Named("pcx-24").bytes;
  // pcx-24 has no trailing palette, so its last byte belongs to the RLE data of the last line, and
  // that line comes up short.
  EXPECT_EQ(DecodeCode(Bytes(pcx.begin(), pcx.end() - 1)), ImgErr::kTruncated);
}

}  // namespace
