// Conversions of one video line between the board's packed 10-bit 4:2:2 layout, component lines, 8-bit and
// 10-bit RGB pixel lines and the other frame-buffer layouts.
//
// Layouts:
//  - component line: uint16_t, Cb0 Y0 Cr0 Y1 Cb2 Y2 Cr2 Y3 ..., 10-bit values; each pixel pair shares the Cb and
//    Cr of its even pixel. Black is Cb = Cr = 512, Y = 64.
//  - packed 10-bit line: little-endian 32-bit words of three components in bits 0-9, 10-19, 20-29.
//  - 8-bit pixel line: 4 bytes per pixel in memory order B, G, R, fourth byte (alpha or key).
//  - 10-bit RGB component line: 4 uint16_t per pixel, B, G, R, fourth component, each 0-1023.
//
// The functions keep no state, allocate nothing and never fail. Buffer sizes are the caller's duty: the
// routines work in whole steps (three components per unpacked word, twelve components per packing step, whole
// pixel pairs), so an odd pixel count or a width that is not a multiple of six touches a little past the last
// pixel. For 2048 pixels an unpack writes 1366 words' worth of components and a pack reads 4104 components and
// writes 1368 words; 720 and 1920 pixels come out exact. Pixel lines and component lines may not overlap
// unless a function says it works in place.
#pragma once

#include <cstdint>

#include "devlib/FrameBufferGeometry.h"
#include "devlib/VideoTypes.h"

// Reads ceil(2 * pixels / 3) words and writes three 10-bit components per word.
void Unpack10BitYCbCrLine(const uint32_t* packed, uint16_t* components, uint32_t pixels);

// Packs twelve components into four words per step, ceil(pixels / 6) steps. Components are not masked: they
// must already be 0-1023.
void Pack10BitYCbCrLine(const uint16_t* components, uint32_t* packed, uint32_t pixels);

// In place: each word w becomes (w << 2) stored big-endian (format 0 to format 8).
void ByteSwap10BitYCbCrLine(uint32_t* words, uint32_t wordCount);

// In place: blanks the components the test-pattern signal mask drops (bit 0 keeps Y, bit 1 Cb, bit 2 Cr; only
// the low 16 bits count; 7 and above keep everything). Y blanks to 64, Cb and Cr to 512.
void ApplySignalMask(uint16_t* components, uint32_t mask, uint32_t pixels);

// A black line of (pixels & 0xFFFF) pixels.
void MakeBlackLine(uint16_t* components, uint32_t pixels);

// ceil(pixels / 2) groups Cb, Y, Cr, Y of one colour.
void MakeBorderLine(uint16_t* components, uint16_t y, uint16_t cb, uint16_t cr, uint32_t pixels);

// 16.16 fixed point to the nearest integer, halves away from zero.
int32_t RoundFixed16(int32_t value);

// count pixels of an 8-bit pixel line (the fourth byte is ignored) to components with the SD (sd true) or HD
// integer matrix. Output begins at the even pixel at or before start; input at its first pixel. Even input
// pixels write Cb, Y, Cr, odd ones Y only.
void ConvertLineRGBAToYCbCr(const uint8_t* bgra, uint16_t* components, uint32_t count, uint32_t start, bool sd);

// ConvertLineRGBAToYCbCr (start 0) and Pack10BitYCbCrLine in one pass: count pixels straight to packed words.
// components is the line the packing reads past the converted pixels, as Pack10BitYCbCrLine would read it;
// what it holds afterwards is left open.
void ConvertLineRGBAToPacked10Bit(const uint8_t* bgra, uint16_t* components, uint32_t* packed, uint32_t count,
                                  bool sd);

// count pixels of a component line to B, G, R bytes with the SD or HD fixed-point matrix, a pixel pair at a time
// (the odd pixel takes the chroma averaged with the next pair; the last pair uses its own). The fourth byte is
// written as 0.
void ConvertLineYCbCrToRGBA(const uint16_t* components, uint8_t* bgra, uint32_t count, bool sd);

// The same to 10-bit B, G, R components, clamped to 0-1023; the fourth component is written as 0.
void ConvertLineYCbCrToRGB10(const uint16_t* components, uint16_t* rgb10, uint32_t count, bool sd);

// One pixel for the single-pixel converters, fields in memory order.
struct YCbCrPixel {
  uint16_t alpha;  // copied to the fourth output value
  uint16_t cb;
  uint16_t y;
  uint16_t cr;
};

// One pixel with the HD matrix: out = B, G, R, alpha (low byte).
void ConvertPixelYCbCrToRGBA(const YCbCrPixel& pixel, uint8_t out[4]);
// One pixel with the HD 10-bit matrix: out = B, G, R, alpha.
void ConvertPixelYCbCrToRGB10(const YCbCrPixel& pixel, uint16_t out[4]);

// Each of the 2 * pixels components to one byte, component >> 2 (format 1, Cb Y Cr Y).
void ConvertLine10To8Bit(const uint16_t* components, uint8_t* bytes, uint32_t pixels);

// In place, over 2 * pixels bytes in groups of four: Cb Y Cr Y becomes Y Cb Y Cr (format 5).
void ConvertLineToYUY2(uint8_t* bytes, uint32_t pixels);

// In place: B G R A becomes A R G B (format 3).
void ConvertLineBGRAToARGB(uint8_t* pixels, uint32_t count);
// In place: B G R A becomes R G B A (format 6).
void ConvertLineBGRAToRGBA(uint8_t* pixels, uint32_t count);

// In place: a 10-bit RGB component line becomes one little-endian word per pixel, (B << 20) + (G << 10) + R
// (format 4). Word i lands in bytes 4i to 4i + 3 of the line.
void Pack10BitRGBLine(uint16_t* rgb10, uint32_t pixels);
// In place: one word per pixel, ((R << 20) + (G << 10) + B) << 2, stored big-endian (format 7).
void Pack10BitRGBLineBigEndian(uint16_t* rgb10, uint32_t pixels);

// Turns a component line into one frame-buffer line of the given format (0-11); sd selects the SD matrix for
// the RGB formats; words is the geometry's words per line, the span that format 8's byte swap covers. A format
// above 11 writes nothing. The line receives what the format's chain writes: formats 0 and 8 whole packing
// steps (format 8 also at least `words` words), 1 and 9-11 two bytes per pixel, 5 four bytes per pixel pair,
// 2, 3 and 6 eight bytes per pixel pair, 4 and 7 exactly four bytes per pixel (they need no room for the
// 10-bit RGB line in between).
void WriteFrameBufferLine(const uint16_t* components, void* line, FrameBufferFormat format, uint32_t pixels,
                          uint32_t words, bool sd);
