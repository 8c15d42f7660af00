// The recorded imports: each finish records one entry, finalize writes the run's entries as the module's
// descriptor, and a replayed descriptor gives each start its entry.
#include "AcquireModule.h"
#include "pihost/PluginUtilities.h"

using namespace imagehost;

namespace acquire {
namespace {

// These keys, class, types and codes must match the terminology in ImportResources, which gives
// the host their names.
constexpr DescriptorKey kKeyList = FourCC("MUlK");
constexpr DescriptorClass kClassImport = FourCC("MUlS");
constexpr DescriptorKey kKeyBoard = FourCC("ExBd");
constexpr DescriptorKey kKeyMode = FourCC("aQcM");
constexpr DescriptorKey kKeySource = FourCC("cFrM");
constexpr DescriptorKey kKeyAspect = FourCC("aSpC");
constexpr DescriptorType kTypeBoard = FourCC("NEbo");
constexpr DescriptorType kTypeMode = FourCC("aCqM");
constexpr DescriptorType kTypeSource = FourCC("CFRm");
constexpr DescriptorEnum kBoard1 = FourCC("1Ebo");  // "1Ebo" .. "8Ebo" for boards 0..7
constexpr DescriptorEnum kFrameMode = FourCC("fRaQ");
constexpr DescriptorEnum kFieldMode = FourCC("fIaQ");
constexpr DescriptorEnum kSources[3] = {FourCC("1FRm"), FourCC("2FRm"), FourCC("bFRm")};

// Both helpers read through hostRecord, so it must be set before any function here runs.
DescriptorParameters* Params(ImportGlobals* g) { return g->hostRecord->descriptorParameters; }
const HandleProcs* Handles(ImportGlobals* g) { return g->hostRecord->handleProcs; }

bool Usable(ImportGlobals* g) { return pihost::CheckDescriptorSuite(Params(g)); }

}  // namespace

void ReadImportList(ImportGlobals* g) {
  // Without descriptors nothing is replayed: every run asks the user.
  if (!Usable(g)) {
    g->showDialog = 1;
    return;
  }
  DescriptorParameters* p = Params(g);
  const ReadDescriptorProcs* r = p->readDescriptorProcs;
  // The reader stays open across calls in listReader; ReadNextImportEntry pulls one object from it
  // per call, and CloseImportListReader ends it.
  g->listReader = r->openReadDescriptorProc(p->descriptor, nullptr);
  if (g->listReader) {
    DescriptorKey key = 0;
    DescriptorType type = 0;
    int32_t flags = 0;
    // Keys before the list are skipped; the loop stops at the first list key and takes its count
    // as the entries to replay, or 0 when the count cannot be read.
    while (r->getKeyProc(g->listReader, &key, &type, &flags)) {
      if (key != kKeyList) continue;
      uint32_t count = 0;
      g->pendingEntries = r->getCountProc(g->listReader, &count) == kNoError ? count : 0;
      break;
    }
  }
  g->showDialog = pihost::DialogRequested(p) ? 1 : 0;
}

bool ReadNextImportEntry(ImportGlobals* g) {
  // With no descriptors or no open list, nothing is replayed and the call counts as complete.
  if (!Usable(g) || !g->listReader) return true;
  bool complete = true;
  DescriptorParameters* p = Params(g);
  const ReadDescriptorProcs* r = p->readDescriptorProcs;
  if (g->pendingEntries > 0) {
    DescriptorClass cls = kClassImport;
    Handle object = nullptr;
    // A missing object ends the replay: pendingEntries drops to 0, so the reader is closed below,
    // and false is returned.
    if (r->getObjectProc(g->listReader, &cls, &object) != kNoError || !object) {
      g->pendingEntries = 0;
      complete = false;
    } else {
      const DescriptorKey expected[] = {kKeyBoard, kKeyMode, kKeySource, kKeyAspect, 0};
      if (ReadToken entry = r->openReadDescriptorProc(object, expected)) {
        ApplyImportKeys(g, entry);
        const HostError closed = r->closeReadDescriptorProc(entry);
        // kParameterMissing on close is not kept as the result; any other error is.
        if (closed != kNoError && closed != kParameterMissing) g->result = closed;
        g->imported = 1;
      }
      pihost::HandleRelease(Handles(g), object);
      --g->pendingEntries;
      // The entry may name another board or source: the live routing follows it.
      if (!g->routingActive || g->board != g->routedBoard || g->captureSource != g->routedSource) {
        MoveCaptureRouting(g, g->board, g->captureSource);
      }
    }
  }
  if (g->pendingEntries == 0) CloseImportListReader(g);
  return complete;
}

void ApplyImportKeys(ImportGlobals* g, ReadToken reader) {
  const ReadDescriptorProcs* r = Params(g)->readDescriptorProcs;
  DescriptorKey key = 0;
  DescriptorType type = 0;
  int32_t flags = 0;
  while (r->getKeyProc(reader, &key, &type, &flags)) {
    DescriptorEnum value = 0;
    uint8_t boolean = 0;
    switch (key) {
      case kKeyAspect:
        if (r->getBooleanProc(reader, &boolean) == kNoError) g->aspectConversion = boolean != 0;
        break;
      case kKeyBoard:
        // The value must lie in "1Ebo".."8Ebo" with "Ebo" in its low three bytes; for "3Ebo",
        // (value - kBoard1) >> 24 gives board 2. Any other value leaves board as it was.
        if (r->getEnumeratedProc(reader, &value) == kNoError && value >= kBoard1 && value < kBoard1 + (8u << 24) &&
            (value & 0x00FFFFFF) == (kBoard1 & 0x00FFFFFF)) {
          g->board = static_cast<uint16_t>((value - kBoard1) >> 24);
        }
        break;
      case kKeyMode:
        if (r->getEnumeratedProc(reader, &value) == kNoError) {
          // Any enumerated value other than kFrameMode reads as field mode.
          g->acquisitionMode = value == kFrameMode ? kModeFrame : kModeField;
        }
        break;
      case kKeySource:
        if (r->getEnumeratedProc(reader, &value) == kNoError) {
          // An unknown source code leaves captureSource unchanged.
          for (uint16_t s = 0; s < 3; ++s) {
            if (value == kSources[s]) g->captureSource = s;
          }
        }
        break;
      default:
        break;
    }
  }
}

void CloseImportListReader(ImportGlobals* g) {
  if (g->listReader) {
    const HostError e = pihost::FinishDescriptorRead(Params(g), Handles(g), &g->listReader);
    if (e != kNoError && e != kParameterMissing) g->result = e;
  }
  // The counters are reset even when no reader was open.
  g->pendingEntries = 0;
  g->imported = 0;
}

void RecordImportEntry(ImportGlobals* g) {
  if (!Usable(g)) return;
  const WriteDescriptorProcs* w = Params(g)->writeDescriptorProcs;
  WriteToken token = w->openWriteDescriptorProc();
  if (!token) return;
  // Board 2 is written as kBoard1 + (2 << 24), that is "3Ebo"; a source outside 0..2 is written as
  // Input1's code.
  w->putEnumeratedProc(token, kKeyBoard, kTypeBoard, kBoard1 + (uint32_t{g->board} << 24));
  w->putEnumeratedProc(token, kKeyMode, kTypeMode, g->acquisitionMode == kModeFrame ? kFrameMode : kFieldMode);
  w->putBooleanProc(token, kKeyAspect, g->aspectConversion);
  w->putEnumeratedProc(token, kKeySource, kTypeSource, kSources[g->captureSource < 3 ? g->captureSource : 0]);
  Handle entry = nullptr;
  if (w->closeWriteDescriptorProc(token, &entry) != kNoError || !entry) return;
  if (g->importCount >= kMaxImports) {
    // A full list keeps the first 49 acquisitions and the latest one.
    pihost::HandleRelease(Handles(g), g->importList[kMaxImports - 1]);
    g->importList[kMaxImports - 1] = entry;
    return;
  }
  g->importList[g->importCount++] = entry;
}

void WriteImportList(ImportGlobals* g) {
  if (!Usable(g)) return;
  if (g->importCount == 0) {
    // A run that recorded nothing reports a user cancel and writes no descriptor.
    g->result = kUserCancelled;
    return;
  }
  DescriptorParameters* p = Params(g);
  const WriteDescriptorProcs* w = p->writeDescriptorProcs;
  WriteToken token = w->openWriteDescriptorProc();
  if (!token) return;
  // The count goes first under the list key, then one object per entry under the same key, the
  // layout that ReadImportList and ReadNextImportEntry expect.
  w->putCountProc(token, kKeyList, g->importCount);
  for (uint16_t i = 0; i < g->importCount; ++i) {
    pihost::WriteDescriptorObject(p, Handles(g), token, kKeyList, kClassImport, &g->importList[i]);
  }
  // An entry the host did not take is dropped with the list rather than kept past it.
  for (Handle& h : g->importList) {
    pihost::HandleRelease(Handles(g), h);
    h = nullptr;
  }
  // With importCount back at 0, a later finalize without new finishes reports a cancel.
  g->importCount = 0;
  pihost::FinishDescriptorWrite(p, Handles(g), &token);
}

}  // namespace acquire
