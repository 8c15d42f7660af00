// ryx-imagehost: the platform's stand-in for the image editor. It loads an acquire or export module from a
// plug-in folder and runs it as the editor would: acquisitions into documents saved as PNG or TIFF files,
// an image file sent to a board, and recorded parameters saved and replayed.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "devlib/COrx2Card.h"
#include "devlib/VideoFormats.h"
#include "ryx/cli.h"
#include "ryx/display.h"
#include "ryx/process.h"
#include "ryx/shipped_files.h"
#include "ryx/imagehost/descriptor.h"
#include "ryx/imagehost/document.h"
#include "ryx/imagehost/module.h"
#include "ryx/imagehost/session.h"
#include "ryx/imagehost/suites.h"
#include "ryx/winuser.h"

using namespace imagehost;

namespace {

// The usage lines, help text and option table that Parse, Usage, Fail and Say draw on for every
// command.
const ryx::cli::Program kProgram(
    "ryx-imagehost",
    {"[--plugins=DIR] list", "[--plugins=DIR] about acquire|export",
     "[--plugins=DIR] acquire [--out=DIR] [--format=png|tiff] [--record=FILE]\n"
     "                       [--replay=FILE | --board=N --source=input1|input2|both --mode=frame|field] [--dialog]",
     "[--plugins=DIR] export IMAGE [--selection=LEFT,TOP,RIGHT,BOTTOM] [--record=FILE]\n"
     "                       [--replay=FILE | --board=N --channel=1|2|key [--vertical-filter] [--aspect]] [--dialog]"},
    "Plays the image editor: loads the acquire or export module from a plug-in folder and runs it as the editor\n"
    "would. \"acquire\" saves each acquired frame as a document (PemuHDImport-N.png, numbered after the files\n"
    "already in the folder); \"export\" sends an image file to a board channel; \"list\" names the modules and\n"
    "their scripting terms. Without --replay or parameters the module shows its dialog, which needs a display.",
    {{"--plugins", "DIR",
      "the plug-in folder (default: the installed modules of this program's prefix, or the build's)"},
     {"--out", "DIR", "acquire: the folder the documents go to, made when missing (default .)"},
     {"--format", "png|tiff", "acquire: the documents' file format (default png)"},
     {"--record", "FILE", "save the run's parameters (the module's scripting descriptor) as text"},
     {"--replay", "FILE", "run with the parameters a --record saved, without the dialog"},
     {"--board", "N", "the board, 0 to 7 (default 0)"},
     {"--source", "SOURCE", "acquire: input1, input2 or both (a four-plane document with the key)"},
     {"--mode", "MODE", "acquire: frame or field (default frame)"},
     {"--channel", "CHANNEL", "export: 1, 2 or key (default 1)"},
     {"--vertical-filter", "", "export: filter lines vertically"},
     {"--aspect", "", "export: convert the aspect ratio"},
     {"--selection", "L,T,R,B", "export: the part of the image to send"},
     {"--dialog", "", "show the module's dialog even with parameters"}},
    "Boards are numbered from 0, as ryx-capture --list-boards shows them. Message boxes of the modules go to\n"
    "the standard error.");

int Usage(const std::string& why) { return kProgram.Usage(why); }

int Fail(const std::string& why) { return kProgram.Fail(why); }

// A module's dialog waits for a person: without a display nobody could answer it.
bool DialogImpossible(const char* module) {
  if (ryx::user::DisplayAvailable()) return false;
  Fail(std::string("the ") + module +
       " module's dialog needs a display, and there is none (DISPLAY is not set); give its parameters or --replay");
  return true;
}

// Options that only one command takes.
int RefuseOthers(const ryx::cli::Args& args, const std::string& command, std::initializer_list<const char*> foreign) {
  for (const char* o : foreign) {
    if (args.Has(o)) return Usage(std::string(o) + " is not an option of " + command);
  }
  return ryx::cli::kDone;
}

bool ReadText(const std::string& path, std::string* text) {
  // Binary mode keeps the recorded text byte for byte. A file that cannot be opened returns false
  // with errno left for the caller's message.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

bool WriteText(const std::string& path, const std::string& text) {
  // The file is truncated first, and the result counts only when both the write and the flush
  // succeed, so a full disk is reported rather than leaving a short record.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  return static_cast<bool>(out << text) && static_cast<bool>(out.flush());
}

std::string Code(uint32_t code) { return CodeToText(code); }

// Builds one enumerated descriptor entry: the key and the enumeration type are parsed from their
// four-character text, and value is the chosen enumerator.
DescriptorItem Enumerated(const char* key, const char* type, uint32_t value) {
  DescriptorItem it;
  CodeFromText(key, &it.key);
  CodeFromText(type, &it.code);
  it.type = kTypeEnumerated;
  it.value = value;
  return it;
}

DescriptorItem Boolean(const char* key, bool value) {
  DescriptorItem it;
  CodeFromText(key, &it.key);
  it.type = kTypeBoolean;
  it.boolean = value;
  return it;
}

// Acquisitions reads the board back as the top byte minus '1', so the shift by 24 must land on
// that byte for the two to agree.
uint32_t BoardCode(int board) { return FourCC("1Ebo") + (static_cast<uint32_t>(board) << 24); }

using Args = ryx::cli::Args;

bool ParseBoard(const Args& args, int* board) {
  // With no --board the default "0" is parsed. Outside 0 to 7 the result is empty and *board is
  // left as it was.
  const auto b = ryx::cli::ParseInteger(args.Get("--board", "0"), 0, 7);
  if (b) *board = static_cast<int>(*b);
  return b.has_value();
}

// The options of a run: a replayed file, parameters given on the command line, or the dialog.
bool RunOptionsFrom(const Args& args, const Descriptor* fromParameters, RunOptions* o, std::string* error) {
  // --replay wins over parameters built from options. With neither, the descriptor stays unset,
  // and callers take that to mean the dialog must be shown.
  if (args.Has("--replay")) {
    std::string text;
    Descriptor d;
    if (!ReadText(args.Get("--replay"), &text)) {
      *error = "cannot read " + args.Get("--replay") + ": " + ryx::cli::ErrnoText(errno);
      return false;
    }
    if (!ParseDescriptorText(text, &d, error)) {
      *error = args.Get("--replay") + ": " + *error;
      return false;
    }
    o->descriptor = d;
    o->playInfo = kPlayDialogOptional;
  } else if (fromParameters) {
    o->descriptor = *fromParameters;
    o->playInfo = kPlayDialogOptional;
  }
  // --dialog forces the dialog even when a replay or parameters supplied a descriptor.
  if (args.Has("--dialog")) o->playInfo = kPlayDialogDisplay;
  return true;
}

// A video format by its number (as boardhost --list-formats lists them) and its name: "33 (625 50.00Hz)".
std::string FormatText(VideoFormat format) {
  std::string name = GetVideoFormatInfo(format).displayName;
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  return std::to_string(static_cast<unsigned>(format)) + " (" + name + ")";
}

// The boards and inputs a run's parameters acquire from: each entry of the recorded list (board, source).
std::vector<std::pair<int, uint32_t>> Acquisitions(const Descriptor& parameters) {
  // Every object item at the top level counts as one acquisition; count items and other plain
  // items are skipped. A field missing from an entry falls back to board 0 and the input1 source.
  std::vector<std::pair<int, uint32_t>> out;
  for (const DescriptorItem& item : parameters.items) {
    if (item.type != kTypeObject || !item.object) continue;
    int board = 0;
    uint32_t source = FourCC("1FRm");
    for (const DescriptorItem& field : item.object->items) {
      // The inverse of BoardCode: the top byte minus '1' gives the board number. A malformed file
      // can make it negative or too large, which the caller filters.
      if (field.key == FourCC("ExBd")) board = static_cast<int>(field.value >> 24) - '1';
      if (field.key == FourCC("cFrM")) source = field.value;
    }
    out.emplace_back(board, source);
  }
  return out;
}

// Whether the inputs an acquisition freezes carry the board's own video format (raster, rate and scan): the
// module freezes an input into a frame store of the board's raster and timing, so a picture of another format
// would come out torn over what the store held before, or its fields woven from two moments. False, told as ryx-capture tells it, when one does not; a board the library cannot open
// is left to the module, which says so itself.
bool InputsMatchTheBoard(const Descriptor& parameters) {
  for (const auto& [board, source] : Acquisitions(parameters)) {
    COrx2Card card;
    VideoFormat running = kFormatUnknown;
    // Boards outside 0 to 7, which a replayed file can name, are skipped along with boards that
    // fail to open or report no running format.
    if (board < 0 || board > 7 || !card.Open(static_cast<uint16_t>(board), false, 0) ||
        !card.GetVideoFormat(&running)) {
      continue;
    }
    for (int input : {1, 2}) {
      // input1 checks input 1 only, input2 checks input 2 only, and both checks each. The first
      // input that fails ends the check before the second is looked at.
      if (source != FourCC(input == 1 ? "1FRm" : "2FRm") && source != FourCC("bFRm")) continue;
      const VideoFormat carried = input == 1 ? card.GetInput1VideoFormat() : card.GetInput2VideoFormat();
      const VideoFormatInfo& in = GetVideoFormatInfo(carried);
      const VideoFormatInfo& own = GetVideoFormatInfo(running);
      // The standard tells the scan apart where raster and rate do not: 1080 lines interlaced or in segmented
      // frames (whose rate then tells which) from progressive ones.
      if (carried != kFormatUnknown && in.geometry == own.geometry && in.rate == own.rate &&
          in.standard == own.standard) {
        continue;
      }
      // The message names the input and board, and tells no signal apart from a signal in a
      // different format.
      const std::string where = "input " + std::to_string(input) + " of board " + std::to_string(board);
      Fail(carried == kFormatUnknown
               ? where + " has no signal: nothing acquired"
               : where + " carries video format " + FormatText(carried) + ", which does not match the board's, " +
                     FormatText(running) + ": nothing acquired (the control panel's Video Settings page sets the "
                     "board's format)");
      return false;
    }
  }
  return true;
}

// The editor's main window, which a module's dialog sits over; made only when a dialog is to be shown.
class MainWindow {
 public:
  // With wanted false no window is made, so Handle returns null and the module gets no parent
  // window.
  explicit MainWindow(bool wanted) {
    if (!wanted) return;
    // The class is registered on every construction; the window below is created by that class
    // name whether or not registration succeeded this time.
    WNDCLASSEXA wc{sizeof(wc), 0, DefWindowProcA, 0, 0, GetModuleHandleA(nullptr), nullptr, nullptr, nullptr, nullptr,
                   "RyxImageHost", nullptr};
    RegisterClassExA(&wc);
    hwnd_ = CreateWindowExA(0, "RyxImageHost", "ryx-imagehost", WS_OVERLAPPEDWINDOW | WS_VISIBLE, CW_USEDEFAULT,
                            CW_USEDEFAULT, 640, 360, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  }
  ~MainWindow() {
    if (hwnd_) DestroyWindow(hwnd_);
  }
  HWND Handle() const { return hwnd_; }

 private:
  HWND hwnd_ = nullptr;
};

std::unique_ptr<PluginModule> LoadKind(const std::string& folder, uint32_t kind) {
  // FindModules returns paths sorted, so the module chosen when several of a kind exist is the
  // first by path. Failures are reported here, and the caller only returns kFailed.
  const std::vector<std::string> found = FindModules(folder, kind);
  if (found.empty()) {
    Fail(std::string("no ") + (kind == kKindAcquire ? "acquire" : "export") + " module in " + folder);
    return nullptr;
  }
  std::string error;
  auto m = PluginModule::Load(found.front(), &error);
  if (!m) Fail(error);
  return m;
}

bool Finish(const RunResult& run, const Args& args) {
  // The module's problem text is shown even when the run succeeded.
  if (!run.problem.empty()) kProgram.Say(run.problem);
  // Recording happens before the error check, so the parameters of a failed run are still saved
  // when the module handed any back.
  if (run.recorded && args.Has("--record")) {
    if (!WriteText(args.Get("--record"), DescriptorToText(*run.recorded))) {
      Fail("cannot write " + args.Get("--record") + ": " + ryx::cli::ErrnoText(errno));
      return false;
    }
    std::printf("recorded %s\n", args.Get("--record").c_str());
  }
  if (run.error != kNoError) {
    // The module has shown its own box for this code.
    if (run.error != kErrorAlreadyShown) kProgram.Say("the module answered " + std::to_string(run.error));
    return false;
  }
  return true;
}

int List(const std::string& folder) {
  // The folder is scanned once up front so an empty folder fails with one message instead of
  // printing nothing.
  if (FindModules(folder, kKindAcquire).empty() && FindModules(folder, kKindExport).empty()) {
    return Fail("no plug-in modules in " + (folder.empty() ? std::string("the program's folders") : folder));
  }
  for (uint32_t kind : {kKindAcquire, kKindExport}) {
    for (const std::string& path : FindModules(folder, kind)) {
      std::string error;
      auto m = PluginModule::Load(path, &error);
      // A module that fails to load is listed with its error, and the listing goes on with the
      // next one.
      if (!m) {
        std::printf("%s: %s\n", path.c_str(), error.c_str());
        continue;
      }
      const PiplInfo& p = m->Pipl();
      // The version's high 16 bits print as the major part and the low 16 as the minor; for
      // example, 0x00010002 prints as 1.2.
      std::printf("%s\n  %s module \"%s\" version %u.%u, entry point %s\n", path.c_str(),
                  kind == kKindAcquire ? "acquire" : "export", m->DisplayName().c_str(), p.version >> 16,
                  p.version & 0xFFFF, p.entryPoint.c_str());
      // Modules without terminology list only their name line.
      if (!m->HasAete()) continue;
      for (const AeteSuite& s : m->Aete().suites) {
        for (const AeteClass& c : s.classes) {
          std::printf("  class %s (%s)\n", c.name.c_str(), Code(c.id).c_str());
          for (const AeteProperty& prop : c.properties) {
            std::printf("    %-20s %s %s\n", prop.name.c_str(), Code(prop.key).c_str(), Code(prop.type).c_str());
          }
        }
        for (const AeteEnumeration& e : s.enumerations) {
          std::printf("  enumeration %s:", Code(e.id).c_str());
          for (const AeteEnumerator& n : e.enumerators) std::printf(" %s=%s", Code(n.code).c_str(), n.name.c_str());
          std::printf("\n");
        }
      }
    }
  }
  return 0;
}

// The folder the documents go to, made when missing, with its parents.
bool MakeFolder(const std::string& folder) {
  std::error_code ec;
  // create_directories succeeds without error when the folder already exists. is_directory then
  // catches a file of that name, which gets its own message because ec is clear.
  std::filesystem::create_directories(folder, ec);
  if (!ec && std::filesystem::is_directory(folder, ec)) return true;
  Fail("cannot make the folder " + folder + ": " + (ec ? ec.message() : "a file of that name is in the way"));
  return false;
}

// The highest N of the NAME-N documents already in the folder, so a new run adds to them.
int LastDocumentNumber(const std::string& folder, const std::string& name) {
  int last = 0;
  std::error_code ec;
  // A missing or unreadable folder sets ec and yields no entries, so the result is 0.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string file = entry.path().filename().string();
    const std::string stem = entry.path().stem().string();
    const std::string ext = entry.path().extension().string();
    // Only the two extensions Acquire writes are counted; other files that share the prefix are
    // ignored.
    if (file.rfind(name + "-", 0) != 0 || (ext != ".png" && ext != ".tif")) continue;
    // The part after NAME- must be a whole number from 1 to 1000000. For example, NAME-3.png and
    // NAME-12.tif give 12, while NAME-x.png and NAME-0.png are skipped.
    if (auto n = ryx::cli::ParseInteger(stem.substr(name.size() + 1), 1, 1000000)) last = std::max(last, int(*n));
  }
  return last;
}

int Acquire(const std::string& folder, const Args& args, const std::vector<std::string>& operands) {
  if (int refused = RefuseOthers(args, "acquire", {"--channel", "--vertical-filter", "--aspect", "--selection"})) {
    return refused;
  }
  if (!operands.empty()) return Usage("acquire takes no file; --out names the folder");
  const std::string out = args.Get("--out", ".");
  const std::string format = args.Get("--format", "png");
  if (format != "png" && format != "tiff") return Usage("--format is png or tiff");
  std::unique_ptr<Descriptor> parameters;
  // Parameters are built only when at least one of these options was given; otherwise the run
  // takes a replay file or the dialog.
  if (args.Has("--board") || args.Has("--source") || args.Has("--mode")) {
    int board = 0;
    if (!ParseBoard(args, &board)) return Usage("--board is 0 to 7");
    const std::map<std::string, const char*> sources = {{"input1", "1FRm"}, {"input2", "2FRm"}, {"both", "bFRm"}};
    const auto source = sources.find(args.Get("--source", "input1"));
    if (source == sources.end()) return Usage("--source is input1, input2 or both");
    const std::string mode = args.Get("--mode", "frame");
    if (mode != "frame" && mode != "field") return Usage("--mode is frame or field");
    Descriptor entry;
    // The entry carries the board, the frame or field mode, a false boolean under its key, and the
    // source code from the map above.
    entry.items.push_back(Enumerated("ExBd", "NEbo", BoardCode(board)));
    entry.items.push_back(Enumerated("aQcM", "aCqM", FourCC(mode == "frame" ? "fRaQ" : "fIaQ")));
    entry.items.push_back(Boolean("aSpC", false));
    uint32_t code = 0;
    CodeFromText(source->second, &code);
    entry.items.push_back(Enumerated("cFrM", "CFRm", code));
    // The top level holds a count of 1 followed by one object item that wraps the entry;
    // Acquisitions and the module both read the entry from that object item.
    parameters = std::make_unique<Descriptor>();
    DescriptorItem count;
    count.key = FourCC("MUlK");
    count.type = kTypeCount;
    count.value = 1;
    parameters->items.push_back(count);
    DescriptorItem object;
    object.key = FourCC("MUlK");
    object.type = kTypeObject;
    object.code = FourCC("MUlS");
    object.object = std::make_shared<Descriptor>(entry);
    parameters->items.push_back(object);
  }
  RunOptions options;
  std::string error;
  if (!RunOptionsFrom(args, parameters.get(), &options, &error)) return Fail(error);
  // The dialog is shown when --dialog asks for it, or when neither a replay nor options gave a
  // descriptor.
  const bool dialog = options.playInfo == kPlayDialogDisplay || !options.descriptor;
  if (dialog && DialogImpossible("acquire")) return ryx::cli::kFailed;
  // Checked only when a descriptor exists, because a dialog run picks its board and source only
  // once the module is running.
  if (options.descriptor && !InputsMatchTheBoard(*options.descriptor)) return ryx::cli::kFailed;
  // Before the board is touched: a run whose documents cannot be kept is not started.
  if (!MakeFolder(out)) return ryx::cli::kFailed;
  auto module = LoadKind(folder, kKindAcquire);
  if (!module) return ryx::cli::kFailed;
  MainWindow window(dialog);
  options.hostWindow = window.Handle();
  HostSuites suites;
  AcquireHost host(*module, suites);
  const RunResult run = host.Run(options);
  // The number is taken after the run, so files that appeared in the folder meanwhile are counted
  // too.
  int number = LastDocumentNumber(out, module->DisplayName());
  bool saved = true;
  // Saving stops at the first document that fails; the ones already saved stay on disk.
  for (const Document& d : run.documents) {
    const std::string path =
        out + "/" + module->DisplayName() + "-" + std::to_string(++number) + (format == "png" ? ".png" : ".tif");
    if (!SaveDocument(d, path, format == "png" ? DocumentFormat::kPng : DocumentFormat::kTiff, &error)) {
      Fail(error);
      saved = false;
      break;
    }
    std::printf("saved %s (%d x %d, %d planes)\n", path.c_str(), d.width, d.height, d.planes);
  }
  // Finish runs even after a save failure, so --record is still written and the module's own error
  // is still reported.
  const bool ok = Finish(run, args) && saved;
  // A run with no documents always fails; the extra message appears only when nothing else has
  // explained why.
  if (run.documents.empty()) {
    if (ok) Fail("nothing was acquired");
    return ryx::cli::kFailed;
  }
  return ok ? ryx::cli::kDone : ryx::cli::kFailed;
}

int Export(const std::string& folder, const Args& args, const std::vector<std::string>& operands) {
  // The options of acquire are refused before anything else is checked.
  if (int refused = RefuseOthers(args, "export", {"--out", "--format", "--source", "--mode"})) return refused;
  if (operands.size() != 1) return Usage("export takes one image file");
  const std::string image = operands[0];
  std::unique_ptr<Descriptor> parameters;
  if (args.Has("--board") || args.Has("--channel") || args.Has("--vertical-filter") || args.Has("--aspect")) {
    int board = 0;
    if (!ParseBoard(args, &board)) return Usage("--board is 0 to 7");
    // Each channel word maps to the enumerator text that CodeFromText turns into the entry's value
    // below.
    const std::map<std::string, const char*> channels = {{"1", "OCho"}, {"2", "TCho"}, {"key", "KCho"}};
    const auto channel = channels.find(args.Get("--channel", "1"));
    if (channel == channels.end()) return Usage("--channel is 1, 2 or key");
    parameters = std::make_unique<Descriptor>();
    parameters->items.push_back(Enumerated("ExBd", "NEbo", BoardCode(board)));
    uint32_t code = 0;
    CodeFromText(channel->second, &code);
    parameters->items.push_back(Enumerated("ExCh", "NCho", code));
    // Both booleans are always written, false when their flags are absent.
    parameters->items.push_back(Boolean("aSpC", args.Has("--aspect")));
    parameters->items.push_back(Boolean("vEfR", args.Has("--vertical-filter")));
  }
  // Zero-initialized, but handed to the run only when --selection was given.
  HostRect selection{};
  if (args.Has("--selection")) {
    int v[4];
    std::istringstream s(args.Get("--selection"));
    char c1 = 0, c2 = 0, c3 = 0;
    // Exactly four integers joined by commas, with nothing after the last; for example,
    // "10,20,110,220" passes, while "10,20,110" and "10,20,110,220x" fail.
    if (!(s >> v[0] >> c1 >> v[1] >> c2 >> v[2] >> c3 >> v[3]) || c1 != ',' || c2 != ',' || c3 != ',' ||
        s.peek() != EOF) {
      return Usage("--selection is LEFT,TOP,RIGHT,BOTTOM");
    }
    // A rectangle of the image: from its top left corner, right of its left edge and below its top.
    if (v[0] < 0 || v[1] < 0 || v[2] <= v[0] || v[3] <= v[1] || v[2] > 32767 || v[3] > 32767) {
      return Usage("--selection " + args.Get("--selection") +
                   " is no part of an image: LEFT,TOP,RIGHT,BOTTOM with 0 <= LEFT < RIGHT and 0 <= TOP < BOTTOM");
    }
    // The rectangle takes its values in the order TOP, LEFT, BOTTOM, RIGHT, taken from the
    // LEFT,TOP,RIGHT,BOTTOM option.
    selection = {static_cast<int16_t>(v[1]), static_cast<int16_t>(v[0]), static_cast<int16_t>(v[3]),
                 static_cast<int16_t>(v[2])};
  }
  Document document;
  std::string error;
  if (!LoadDocument(image, &document, &error)) return Fail(error);
  // This bound can be checked only after loading, since the image's size is unknown until then.
  // RIGHT may equal the width because the right edge is exclusive.
  if (args.Has("--selection") && (selection.right > document.width || selection.bottom > document.height)) {
    return Usage("--selection " + args.Get("--selection") + " reaches past the image's " +
                 std::to_string(document.width) + " x " + std::to_string(document.height) + " pixels");
  }
  RunOptions options;
  if (!RunOptionsFrom(args, parameters.get(), &options, &error)) return Fail(error);
  if (args.Has("--selection")) options.selection = selection;
  const bool dialog = options.playInfo == kPlayDialogDisplay || !options.descriptor;
  if (dialog && DialogImpossible("export")) return ryx::cli::kFailed;
  auto module = LoadKind(folder, kKindExport);
  if (!module) return ryx::cli::kFailed;
  MainWindow window(dialog);
  options.hostWindow = window.Handle();
  HostSuites suites;
  ExportHost host(*module, suites);
  const RunResult run = host.Run(document, options);
  // A cancelled export counts as failure even when the module reports no error.
  const bool ok = Finish(run, args) && !run.cancelled;
  if (ok) std::printf("sent %s (%zu rows)\n", image.c_str(), run.rowsServed);
  return ok ? ryx::cli::kDone : ryx::cli::kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  const auto args = kProgram.Parse(argc, argv, 1, &code);
  if (!args) return code;
  // Without --plugins, the installed module folder under this prefix is used, or the build's
  // folder, depending on what ryx::ShippedFile finds.
  const std::string folder =
      args->Get("--plugins", ryx::ShippedFile(ryx::InstallLibDir() + std::string("/ryx/plugins/imageeditor"),
                                              RYX_BUILT_PLUGIN_FOLDER));
  if (args->Positional().empty()) return Usage("a command is needed: list, about, acquire or export");
  const std::string command = args->Positional()[0];
  // What follows the command word.
  const std::vector<std::string> operands(args->Positional().begin() + 1, args->Positional().end());
  if (command == "list") {
    if (!operands.empty()) return Usage("list takes nothing more");
    return List(folder);
  }
  if (command == "about") {
    if (operands.size() != 1 || (operands[0] != "acquire" && operands[0] != "export")) {
      return Usage("about acquire or about export");
    }
    const bool acquire = operands[0] == "acquire";
    auto module = LoadKind(folder, acquire ? kKindAcquire : kKindExport);
    if (!module) return ryx::cli::kFailed;
    HostSuites suites;
    // About runs with no parent window, so it needs no MainWindow.
    const HostError r =
        acquire ? AcquireHost(*module, suites).About(nullptr) : ExportHost(*module, suites).About(nullptr);
    return r == kNoError ? ryx::cli::kDone : ryx::cli::kFailed;
  }
  if (command == "acquire") return Acquire(folder, *args, operands);
  if (command == "export") return Export(folder, *args, operands);
  return Usage("unknown command " + command);
}
