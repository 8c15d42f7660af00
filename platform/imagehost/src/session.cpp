/*
 * Drives an image module through its acquire or export selector sequence and records each result
 * in a RunResult. Each Run points the module's record at host suites, a stack PlatformData and,
 * optionally, the static AdvanceState, so the record is usable only while Run is on the stack.
 * AdvanceState takes no arguments, so Run publishes the host in g_acquire or g_export through
 * Scoped, and AdvanceState forwards to Deliver or Serve. Acquire copies rows the module hands over
 * into a new Document for each image. Export checks the caller's Document and fills a row buffer
 * for each rectangle the module asks for.
 */
#include "ryx/imagehost/session.h"

#include <cstring>

namespace imagehost {
namespace {

// The host whose module is inside a selector call; advanceState takes no arguments.
AcquireHost* g_acquire = nullptr;
ExportHost* g_export = nullptr;

// Sets a global slot for the object's lifetime and restores the earlier value on destruction, so
// early returns and nested runs leave the slot as they found it.
template <class T>
struct Scoped {
  T*& slot;
  T* previous;
  Scoped(T*& s, T* value) : slot(s), previous(s) { slot = value; }
  ~Scoped() { slot = previous; }
};

// Inverted rectangles count as empty too: top 5 with bottom 3 is empty.
bool EmptyRect(const HostRect& r) { return r.top >= r.bottom || r.left >= r.right; }

// Cancellation only sets the flag and never becomes the error. Only the first real error is kept,
// so later failures do not hide its cause.
void Note(RunResult& run, HostError r) {
  if (r == kUserCancelled) {
    run.cancelled = true;
  } else if (r != kNoError && run.error == kNoError) {
    run.error = r;
  }
}

// The descriptor parameters of one run, with the descriptor to replay in a handle of the host's.
struct Descriptors {
  HostSuites& suites;
  DescriptorParameters params;
  Handle replay = nullptr;

  // A replay descriptor is serialized into a new host handle and remembered in replay, so Collect
  // can tell a freshly recorded descriptor from the one passed in.
  Descriptors(HostSuites& s, const RunOptions& options) : suites(s) {
    params.playInfo = options.playInfo;
    params.readDescriptorProcs = s.Reader();
    params.writeDescriptorProcs = s.Writer();
    if (options.descriptor) replay = params.descriptor = s.NewDescriptorHandle(*options.descriptor);
  }
  // Takes what the module recorded and releases every handle of the run the module left to the host.
  void Collect(RunResult& run) {
    if (params.descriptor && params.descriptor != replay) {
      Descriptor d;
      if (suites.HandleDescriptor(params.descriptor, &d)) {
        run.recorded = std::move(d);
        run.recordInfo = params.recordInfo;
      } else {
        run.problem = "the module left a descriptor the host did not make";
      }
      // The module may already have disposed either handle, so each one is released only if it is
      // still live.
      if (suites.IsLiveHandle(params.descriptor)) suites.DisposeHandle(params.descriptor);
    }
    if (replay && suites.IsLiveHandle(replay)) suites.DisposeHandle(replay);
    params.descriptor = nullptr;
  }
};

}  // namespace

// ---- acquire

HostError AcquireHost::About(void* hostWindow) {
  PlatformData platform{hostWindow};
  AboutRecord about;
  about.platformData = &platform;
  return module_.Call(kAcquireAbout, &about);
}

// Reached through record_.advanceState. With no acquire run in progress there is no host to
// deliver to.
HostError AcquireHost::AdvanceState() { return g_acquire ? g_acquire->Deliver() : kBadParameter; }

HostError AcquireHost::Deliver() {
  // The call is counted before the hook runs, so a call the hook rejects still shows in
  // advanceCalls, and that rejection leaves the document untouched.
  ++run_->advanceCalls;
  if (onAdvance) {
    if (HostError e = onAdvance(record_)) return e;
  }
  const AcquireRecord& r = record_;
  // current_ is set only around the Continue loop in Run, so a delivery during Prepare, Start or
  // Finish is rejected.
  if (!current_) {
    run_->problem = "rows delivered outside continue";
    return kBadParameter;
  }
  Document& d = *current_;
  if (!r.data || EmptyRect(r.theRect) || r.theRect.top < 0 || r.theRect.left < 0 || r.theRect.bottom > d.height ||
      r.theRect.right > d.width || r.loPlane < 0 || r.loPlane > r.hiPlane || r.hiPlane >= d.planes) {
    run_->problem = "rows outside the image";
    return kBadParameter;
  }
  const auto* base = static_cast<const uint8_t*>(r.data);
  for (int y = r.theRect.top; y < r.theRect.bottom; ++y) {
    for (int x = r.theRect.left; x < r.theRect.right; ++x) {
      for (int p = r.loPlane; p <= r.hiPlane; ++p) {
        // Byte offset relative to the rectangle's corner. With top 10, left 0, rowBytes 300,
        // colBytes 3, planeBytes 1 and loPlane 0, pixel x 2, y 11, plane 1 is read from 1*300 +
        // 2*3 + 1 = 307.
        const ptrdiff_t offset = static_cast<ptrdiff_t>(y - r.theRect.top) * r.rowBytes +
                                 static_cast<ptrdiff_t>(x - r.theRect.left) * r.colBytes +
                                 static_cast<ptrdiff_t>(p - r.loPlane) * r.planeBytes;
        d.At(x, y)[p] = base[offset];
      }
    }
  }
  record_.rowsAccepted = 1;
  return kNoError;
}

RunResult AcquireHost::Run(const RunOptions& options) {
  RunResult run;
  run_ = &run;
  // Publishes this host for AdvanceState on every return path of Run.
  Scoped<AcquireHost> active(g_acquire, this);
  PlatformData platform{options.hostWindow};
  Descriptors descriptors(suites_, options);

  // The record is reset for each run. Each suite is exposed only when its option is set, and null
  // tells the module the suite is absent.
  record_ = AcquireRecord{};
  record_.maxData = 64 << 20;
  record_.canFinalize = options.canFinalize ? 1 : 0;
  record_.platformData = &platform;
  record_.bufferProcs = options.bufferSuite ? suites_.Buffers() : nullptr;
  record_.handleProcs = options.handleSuite ? suites_.Handles() : nullptr;
  record_.advanceState = options.advanceState ? &AcquireHost::AdvanceState : nullptr;
  record_.descriptorParameters = options.descriptorSuite ? &descriptors.params : nullptr;

  // Every selector goes through here. The hooks run on both sides of the module call, and each
  // result is logged in run.calls and folded in by Note.
  auto call = [&](int16_t selector) {
    if (beforeCall) beforeCall(selector, record_);
    const HostError r = module_.Call(selector, &record_);
    run.calls.push_back({selector, r});
    if (afterCall) afterCall(selector, record_);
    Note(run, r);
    return r;
  };

  // A failed Prepare ends the run without Finalize. Descriptors are still collected so their
  // handles are released.
  if (call(kAcquirePrepare) != kNoError) {
    descriptors.Collect(run);
    run_ = nullptr;
    return run;
  }
  for (int n = 0; n < maxAcquisitions; ++n) {
    // Cleared before Start, so another acquisition follows only if the module sets it during this
    // one.
    record_.acquireAgain = 0;
    if (call(kAcquireStart) != kNoError) break;
    const AcquireRecord& r = record_;
    if (r.imageMode != kImageModeRGB || r.depth != 8 || r.planes < 3 || r.planes > 4 || r.imageSize.rows <= 0 ||
        r.imageSize.columns <= 0) {
      run.problem = "the module offered an image the host cannot take";
      Note(run, kBadParameter);
      break;
    }
    Document doc;
    doc.width = r.imageSize.columns;
    doc.height = r.imageSize.rows;
    doc.planes = r.planes;
    doc.hres = r.imageHRes;
    doc.vres = r.imageVRes;
    // Zeroed, so any area the module never delivers stays 0.
    doc.pixels.assign(static_cast<size_t>(doc.width) * doc.height * doc.planes, 0);
    current_ = &doc;
    HostError result = kNoError;
    // Continue until the module says the image is complete (no data left to hand over).
    for (int k = 0; k < 100000; ++k) {
      result = call(kAcquireContinue);
      if (result != kNoError || record_.data == nullptr) break;
    }
    // Cleared before doc goes out of scope, so a late delivery is rejected instead of writing to
    // it.
    current_ = nullptr;
    if (result != kNoError) break;
    if (call(kAcquireFinish) != kNoError) break;
    // onDocument sees the document before it is moved. Returning false stops further acquisitions,
    // but this document is still kept.
    const bool more = !onDocument || onDocument(doc);
    run.documents.push_back(std::move(doc));
    if (!record_.acquireAgain || !more) break;
  }
  // Finalize can follow any exit from the loop, including errors, as long as the caller allows it
  // and the module asked for it.
  if (options.canFinalize && record_.wantFinalize) call(kAcquireFinalize);
  descriptors.Collect(run);
  run_ = nullptr;
  return run;
}

// ---- export

HostError ExportHost::About(void* hostWindow) {
  PlatformData platform{hostWindow};
  AboutRecord about;
  about.platformData = &platform;
  return module_.Call(kExportAbout, &about);
}

HostError ExportHost::AdvanceState() { return g_export ? g_export->Serve() : kBadParameter; }

HostError ExportHost::Serve() {
  ++run_->advanceCalls;
  // Cleared first, so a hook error or an empty rectangle hands the module no rows.
  record_.data = nullptr;
  if (onAdvance) {
    if (HostError e = onAdvance(record_)) return e;
  }
  const HostRect& rect = record_.theRect;
  if (EmptyRect(rect)) return kNoError;
  const Document& d = *document_;
  if (rect.top < 0 || rect.left < 0 || rect.bottom > d.height || rect.right > d.width || record_.loPlane < 0 ||
      record_.loPlane > record_.hiPlane || record_.hiPlane >= d.planes) {
    run_->problem = "rows asked outside the image";
    return kBadParameter;
  }
  const int planes = record_.hiPlane - record_.loPlane + 1;
  const int width = rect.right - rect.left;
  // rows_ is reused, so the pointer handed out stays valid only until the next Serve. Example:
  // rows 0..2, columns 0..4 and planes 0..2 give 2*4*3 = 24 bytes, rowBytes 12 and colBytes 3.
  rows_.resize(static_cast<size_t>(rect.bottom - rect.top) * width * planes);
  uint8_t* out = rows_.data();
  for (int y = rect.top; y < rect.bottom; ++y) {
    for (int x = rect.left; x < rect.right; ++x) {
      std::memcpy(out, d.At(x, y) + record_.loPlane, static_cast<size_t>(planes));
      out += planes;
    }
  }
  record_.data = rows_.data();
  record_.colBytes = static_cast<int16_t>(planes);
  record_.rowBytes = width * planes;
  record_.planeBytes = 1;
  run_->rowsServed += static_cast<size_t>(rect.bottom - rect.top);
  return kNoError;
}

RunResult ExportHost::Run(const Document& document, const RunOptions& options) {
  RunResult run;
  // The 30000 limit keeps both sides within the int16_t imageSize fields set below.
  if (document.width <= 0 || document.height <= 0 || document.width > 30000 || document.height > 30000 ||
      document.planes < 1 || document.planes > 4 ||
      document.pixels.size() != static_cast<size_t>(document.width) * document.height * document.planes) {
    run.problem = "the document cannot be exported";
    run.error = kBadParameter;
    return run;
  }
  run_ = &run;
  document_ = &document;
  Scoped<ExportHost> active(g_export, this);
  PlatformData platform{options.hostWindow};
  Descriptors descriptors(suites_, options);

  record_ = ExportRecord{};
  record_.maxData = 64 << 20;
  record_.imageMode = document.imageMode;
  record_.imageSize = {static_cast<int16_t>(document.height), static_cast<int16_t>(document.width)};
  record_.depth = 8;
  record_.planes = static_cast<int16_t>(document.planes);
  record_.imageHRes = document.hres;
  record_.imageVRes = document.vres;
  record_.selectBBox = options.selection;
  record_.platformData = &platform;
  record_.bufferProcs = options.bufferSuite ? suites_.Buffers() : nullptr;
  record_.handleProcs = options.handleSuite ? suites_.Handles() : nullptr;
  record_.advanceState = options.advanceState ? &ExportHost::AdvanceState : nullptr;
  record_.descriptorParameters = options.descriptorSuite ? &descriptors.params : nullptr;

  auto call = [&](int16_t selector) {
    if (beforeCall) beforeCall(selector, record_);
    const HostError r = module_.Call(selector, &record_);
    run.calls.push_back({selector, r});
    if (afterCall) afterCall(selector, record_);
    Note(run, r);
    return r;
  };

  if (call(kExportPrepare) == kNoError && call(kExportStart) == kNoError) {
    // The module names the rows it wants next in theRect; continue until it wants none.
    HostError r = kNoError;
    for (int n = 0; n < maxContinues; ++n) {
      if (EmptyRect(record_.theRect)) record_.data = nullptr;
      r = call(kExportContinue);
      if (r != kNoError || EmptyRect(record_.theRect)) break;
      // The host serves each rectangle itself after Continue. A serve error did not pass through
      // call, so it is noted here.
      if ((r = Serve()) != kNoError) {
        Note(run, r);
        break;
      }
    }
    // Finish also runs when maxContinues runs out without an error.
    if (r == kNoError) call(kExportFinish);
  }
  descriptors.Collect(run);
  // Both pointed at objects that do not outlive this call.
  document_ = nullptr;
  run_ = nullptr;
  return run;
}

}  // namespace imagehost
