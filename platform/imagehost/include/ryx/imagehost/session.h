// Running a module as an image editor runs it: an acquisition run (prepare; start, continue and finish for
// every image; finalize) that turns the delivered rows into documents, and an export (prepare, start,
// continue until the module asks for no more rows, finish) that serves a document's rows. Both hand the
// module a recorded descriptor to replay, when there is one, and keep the descriptor it records.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ryx/imagehost/descriptor.h"
#include "ryx/imagehost/document.h"
#include "ryx/imagehost/interface.h"
#include "ryx/imagehost/module.h"
#include "ryx/imagehost/suites.h"

namespace imagehost {

// What the host offers and asks.
struct RunOptions {
  int16_t playInfo = kPlayDialogDisplay;
  std::optional<Descriptor> descriptor;  // parameters to replay
  bool descriptorSuite = true;           // offer the descriptor procedures
  bool handleSuite = true;
  bool bufferSuite = true;
  bool advanceState = true;
  bool canFinalize = true;  // acquire only
  void* hostWindow = nullptr;
  HostRect selection;       // export only: empty for none
};

struct SelectorCall {
  int16_t selector;
  HostError result;
};

struct RunResult {
  std::vector<SelectorCall> calls;
  HostError error = kNoError;  // the first result that ended the run other than a cancel (-128)
  bool cancelled = false;      // a selector answered -128
  std::vector<Document> documents;     // acquire: one per finished acquisition
  std::optional<Descriptor> recorded;  // the descriptor the module left for the host's actions
  int16_t recordInfo = 0;
  size_t rowsServed = 0;  // export: rows handed to the module
  size_t advanceCalls = 0;
  std::string problem;    // what the host refused, when it refused something
};

class AcquireHost {
 public:
  AcquireHost(PluginModule& module, HostSuites& suites) : module_(module), suites_(suites) {}

  RunResult Run(const RunOptions& options);
  HostError About(void* hostWindow);

  // Test hooks: around every selector call and at every delivery (the record as the module filled it).
  std::function<void(int16_t selector, AcquireRecord& record)> beforeCall;
  std::function<void(int16_t selector, AcquireRecord& record)> afterCall;
  std::function<HostError(const AcquireRecord& record)> onAdvance;
  // Each document as soon as the module has finished it (the editor shows it at once); false ends the run
  // after it.
  std::function<bool(const Document& document)> onDocument;
  // Starts after which the host stops asking even when the module asks again.
  int maxAcquisitions = 100;

 private:
  static HostError AdvanceState();
  HostError Deliver();

  PluginModule& module_;
  HostSuites& suites_;
  AcquireRecord record_;
  Document* current_ = nullptr;
  RunResult* run_ = nullptr;
};

class ExportHost {
 public:
  ExportHost(PluginModule& module, HostSuites& suites) : module_(module), suites_(suites) {}

  RunResult Run(const Document& document, const RunOptions& options);
  HostError About(void* hostWindow);

  std::function<void(int16_t selector, ExportRecord& record)> beforeCall;
  std::function<void(int16_t selector, ExportRecord& record)> afterCall;
  // Rows whose request should fail with the given code (a host error while fetching).
  std::function<HostError(const ExportRecord& record)> onAdvance;
  int maxContinues = 100000;

 private:
  static HostError AdvanceState();
  HostError Serve();

  PluginModule& module_;
  HostSuites& suites_;
  ExportRecord record_;
  const Document* document_ = nullptr;
  std::vector<uint8_t> rows_;
  RunResult* run_ = nullptr;
};

}  // namespace imagehost
