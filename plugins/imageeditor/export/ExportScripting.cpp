// The export's parameters in the host's descriptor: read at start (a replayed action), written at finish.
#include "ExportModule.h"
#include "pihost/PluginUtilities.h"

using namespace imagehost;

namespace exporter {
namespace {

constexpr DescriptorKey kKeyBoard = FourCC("ExBd");
constexpr DescriptorKey kKeyChoice = FourCC("ExCh");
constexpr DescriptorKey kKeyAspect = FourCC("aSpC");
constexpr DescriptorKey kKeyFilter = FourCC("vEfR");
constexpr DescriptorType kTypeBoard = FourCC("NEbo");
constexpr DescriptorType kTypeChoice = FourCC("NCho");
constexpr DescriptorEnum kBoard1 = FourCC("1Ebo");  // "1Ebo" .. "8Ebo" for boards 0..7
constexpr DescriptorEnum kChoices[3] = {FourCC("OCho"), FourCC("TCho"), FourCC("KCho")};

}  // namespace

// Only keys present in the descriptor change g; every other field keeps its value from before the
// call. If the descriptor suite is unavailable, the dialog is forced and nothing is read.
void ReadExportParameters(ExportGlobals* g) {
  DescriptorParameters* p = g->hostRecord->descriptorParameters;
  if (!pihost::CheckDescriptorSuite(p)) {
    g->showDialog = 1;
    return;
  }
  const ReadDescriptorProcs* r = p->readDescriptorProcs;
  const DescriptorKey expected[] = {kKeyBoard, kKeyChoice, kKeyAspect, 0};
  ReadToken token = r->openReadDescriptorProc(p->descriptor, expected);
  if (token) {
    DescriptorKey key = 0;
    DescriptorType type = 0;
    int32_t flags = 0;
    while (r->getKeyProc(token, &key, &type, &flags)) {
      DescriptorEnum value = 0;
      uint8_t boolean = 0;
      switch (key) {
        case kKeyBoard:
          // The low three bytes must match "Ebo" and the leading byte must fall in '1'..'8'.
          // Subtracting and shifting right by 24 gives the board; for example, "3Ebo" gives 2. Any
          // other value leaves board unchanged.
          if (r->getEnumeratedProc(token, &value) == kNoError && (value & 0x00FFFFFF) == (kBoard1 & 0x00FFFFFF) &&
              value >= kBoard1 && value < kBoard1 + (8u << 24)) {
            g->board = static_cast<uint16_t>((value - kBoard1) >> 24);
          }
          break;
        case kKeyChoice:
          if (r->getEnumeratedProc(token, &value) == kNoError) {
            // An enumerator that matches none of the three leaves channelChoice unchanged.
            for (uint16_t c = 0; c < 3; ++c) {
              if (value == kChoices[c]) g->channelChoice = c;
            }
          }
          break;
        case kKeyAspect:
          // Any nonzero boolean is stored as 1.
          if (r->getBooleanProc(token, &boolean) == kNoError) g->aspectConversion = boolean != 0;
          break;
        case kKeyFilter:
          if (r->getBooleanProc(token, &boolean) == kNoError) g->verticalFilter = boolean != 0;
          break;
        default:
          break;
      }
    }
    // A missing parameter is not an error, so a descriptor with only some keys still runs; any
    // other failure goes into result.
    const HostError e = pihost::FinishDescriptorRead(p, g->hostRecord->handleProcs, &token);
    if (e != kNoError && e != kParameterMissing) g->result = e;
  }
  // Runs whether or not a read token was opened, so the host's dialog request always decides
  // showDialog here.
  g->showDialog = pihost::DialogRequested(p) ? 1 : 0;
}

// Writes all four parameters, and quietly does nothing when the suite or a write token is
// unavailable.
void WriteExportParameters(ExportGlobals* g) {
  DescriptorParameters* p = g->hostRecord->descriptorParameters;
  if (!pihost::CheckDescriptorSuite(p)) return;
  const WriteDescriptorProcs* w = p->writeDescriptorProcs;
  WriteToken token = w->openWriteDescriptorProc();
  if (!token) return;
  w->putBooleanProc(token, kKeyAspect, g->aspectConversion);
  w->putBooleanProc(token, kKeyFilter, g->verticalFilter);
  // Inverse of the read: board 2 is written as "3Ebo".
  w->putEnumeratedProc(token, kKeyBoard, kTypeBoard, kBoard1 + (uint32_t{g->board} << 24));
  // An out-of-range choice is written as Channel 1's enumerator.
  w->putEnumeratedProc(token, kKeyChoice, kTypeChoice, kChoices[g->channelChoice < 3 ? g->channelChoice : 0]);
  pihost::FinishDescriptorWrite(p, g->hostRecord->handleProcs, &token);
}

}  // namespace exporter
