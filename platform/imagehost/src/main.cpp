// ryx-imagehost: the platform's stand-in for the image editor. It loads an acquire or export module from a
// plug-in folder and runs it as the editor would: acquisitions into documents saved as PNG or TIFF files,
// an image file sent to a board, and recorded parameters saved and replayed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ryx/imagehost/descriptor.h"
#include "ryx/imagehost/document.h"
#include "ryx/imagehost/module.h"
#include "ryx/imagehost/session.h"
#include "ryx/imagehost/suites.h"
#include "ryx/winuser.h"

using namespace imagehost;

namespace {

constexpr const char* kUsage =
    "usage: ryx-imagehost [--plugins DIR] COMMAND [options]\n"
    "  list                         the modules in the plug-in folder and their scripting terms\n"
    "  about acquire|export         the module's about box\n"
    "  acquire [--out DIR] [--format png|tiff] [--record FILE]\n"
    "          [--replay FILE | --board N --source input1|input2|both --mode frame|field] [--dialog]\n"
    "  export IMAGE [--selection LEFT,TOP,RIGHT,BOTTOM] [--record FILE]\n"
    "          [--replay FILE | --board N --channel 1|2|key [--vertical-filter] [--aspect]] [--dialog]\n"
    "Without --replay or parameters the module shows its dialog.\n";

int Usage(const char* why = nullptr) {
  if (why) std::fprintf(stderr, "ryx-imagehost: %s\n", why);
  std::fputs(kUsage, stderr);
  return 2;
}

bool ReadText(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  return static_cast<bool>(out << text) && static_cast<bool>(out.flush());
}

std::string Code(uint32_t code) { return CodeToText(code); }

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

uint32_t BoardCode(int board) { return FourCC("1Ebo") + (static_cast<uint32_t>(board) << 24); }

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  std::vector<std::string> flags;
  bool Has(const std::string& flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end() || options.count(flag);
  }
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
  }
};

bool Parse(int argc, char** argv, int first, Args* args, std::string* error) {
  static const char* kFlags[] = {"--dialog", "--vertical-filter", "--aspect"};
  for (int i = first; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      args->positional.push_back(a);
      continue;
    }
    if (std::find(std::begin(kFlags), std::end(kFlags), a) != std::end(kFlags)) {
      args->flags.push_back(a);
      continue;
    }
    if (i + 1 >= argc) {
      *error = a + " needs a value";
      return false;
    }
    args->options[a] = argv[++i];
  }
  return true;
}

bool ParseInt(const std::string& s, int lo, int hi, int* out) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// The options of a run: a replayed file, parameters given on the command line, or the dialog.
bool RunOptionsFrom(const Args& args, const Descriptor* fromParameters, RunOptions* o, std::string* error) {
  if (args.options.count("--replay")) {
    std::string text;
    Descriptor d;
    if (!ReadText(args.Get("--replay"), &text)) {
      *error = "cannot read " + args.Get("--replay");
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
  if (args.Has("--dialog")) o->playInfo = kPlayDialogDisplay;
  return true;
}

// The editor's main window, which a module's dialog sits over; made only when a dialog is to be shown.
class MainWindow {
 public:
  explicit MainWindow(bool wanted) {
    if (!wanted) return;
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
  const std::vector<std::string> found = FindModules(folder, kind);
  if (found.empty()) {
    std::fprintf(stderr, "ryx-imagehost: no %s module in %s\n", kind == kKindAcquire ? "acquire" : "export",
                 folder.c_str());
    return nullptr;
  }
  std::string error;
  auto m = PluginModule::Load(found.front(), &error);
  if (!m) std::fprintf(stderr, "ryx-imagehost: %s\n", error.c_str());
  return m;
}

bool Finish(const RunResult& run, const Args& args) {
  if (!run.problem.empty()) std::fprintf(stderr, "ryx-imagehost: %s\n", run.problem.c_str());
  if (run.recorded && args.options.count("--record")) {
    if (!WriteText(args.Get("--record"), DescriptorToText(*run.recorded))) {
      std::fprintf(stderr, "ryx-imagehost: cannot write %s\n", args.Get("--record").c_str());
      return false;
    }
    std::printf("recorded %s\n", args.Get("--record").c_str());
  }
  if (run.error != kNoError) {
    // The module has shown its own box for this code.
    if (run.error != kErrorAlreadyShown) std::fprintf(stderr, "ryx-imagehost: the module answered %d\n", run.error);
    return false;
  }
  return true;
}

int List(const std::string& folder) {
  for (uint32_t kind : {kKindAcquire, kKindExport}) {
    for (const std::string& path : FindModules(folder, kind)) {
      std::string error;
      auto m = PluginModule::Load(path, &error);
      if (!m) {
        std::printf("%s: %s\n", path.c_str(), error.c_str());
        continue;
      }
      const PiplInfo& p = m->Pipl();
      std::printf("%s\n  %s module \"%s\" version %u.%u, entry point %s\n", path.c_str(),
                  kind == kKindAcquire ? "acquire" : "export", m->DisplayName().c_str(), p.version >> 16,
                  p.version & 0xFFFF, p.entryPoint.c_str());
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

int Acquire(const std::string& folder, const Args& args) {
  const std::string out = args.Get("--out", ".");
  const std::string format = args.Get("--format", "png");
  if (format != "png" && format != "tiff") return Usage("--format is png or tiff");
  std::unique_ptr<Descriptor> parameters;
  if (args.options.count("--board") || args.options.count("--source") || args.options.count("--mode")) {
    int board = 0;
    if (!ParseInt(args.Get("--board", "0"), 0, 7, &board)) return Usage("--board is 0 to 7");
    const std::map<std::string, const char*> sources = {{"input1", "1FRm"}, {"input2", "2FRm"}, {"both", "bFRm"}};
    const auto source = sources.find(args.Get("--source", "input1"));
    if (source == sources.end()) return Usage("--source is input1, input2 or both");
    const std::string mode = args.Get("--mode", "frame");
    if (mode != "frame" && mode != "field") return Usage("--mode is frame or field");
    Descriptor entry;
    entry.items.push_back(Enumerated("ExBd", "NEbo", BoardCode(board)));
    entry.items.push_back(Enumerated("aQcM", "aCqM", FourCC(mode == "frame" ? "fRaQ" : "fIaQ")));
    entry.items.push_back(Boolean("aSpC", false));
    uint32_t code = 0;
    CodeFromText(source->second, &code);
    entry.items.push_back(Enumerated("cFrM", "CFRm", code));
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
  if (!RunOptionsFrom(args, parameters.get(), &options, &error)) return Usage(error.c_str());
  auto module = LoadKind(folder, kKindAcquire);
  if (!module) return 1;
  MainWindow window(options.playInfo == kPlayDialogDisplay);
  options.hostWindow = window.Handle();
  HostSuites suites;
  AcquireHost host(*module, suites);
  const RunResult run = host.Run(options);
  int saved = 0;
  for (const Document& d : run.documents) {
    const std::string path =
        out + "/" + module->DisplayName() + "-" + std::to_string(++saved) + (format == "png" ? ".png" : ".tif");
    if (!SaveDocument(d, path, format == "png" ? DocumentFormat::kPng : DocumentFormat::kTiff, &error)) {
      std::fprintf(stderr, "ryx-imagehost: %s\n", error.c_str());
      return 1;
    }
    std::printf("saved %s (%d x %d, %d planes)\n", path.c_str(), d.width, d.height, d.planes);
  }
  const bool ok = Finish(run, args);
  if (run.documents.empty()) {
    if (ok) std::fprintf(stderr, "ryx-imagehost: nothing was acquired\n");
    return 1;
  }
  return ok ? 0 : 1;
}

int Export(const std::string& folder, const Args& args) {
  if (args.positional.size() != 1) return Usage("export takes one image file");
  Document document;
  std::string error;
  if (!LoadDocument(args.positional[0], &document, &error)) {
    std::fprintf(stderr, "ryx-imagehost: %s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<Descriptor> parameters;
  if (args.options.count("--board") || args.options.count("--channel") || args.Has("--vertical-filter") ||
      args.Has("--aspect")) {
    int board = 0;
    if (!ParseInt(args.Get("--board", "0"), 0, 7, &board)) return Usage("--board is 0 to 7");
    const std::map<std::string, const char*> channels = {{"1", "OCho"}, {"2", "TCho"}, {"key", "KCho"}};
    const auto channel = channels.find(args.Get("--channel", "1"));
    if (channel == channels.end()) return Usage("--channel is 1, 2 or key");
    parameters = std::make_unique<Descriptor>();
    parameters->items.push_back(Enumerated("ExBd", "NEbo", BoardCode(board)));
    uint32_t code = 0;
    CodeFromText(channel->second, &code);
    parameters->items.push_back(Enumerated("ExCh", "NCho", code));
    parameters->items.push_back(Boolean("aSpC", args.Has("--aspect")));
    parameters->items.push_back(Boolean("vEfR", args.Has("--vertical-filter")));
  }
  RunOptions options;
  if (!RunOptionsFrom(args, parameters.get(), &options, &error)) return Usage(error.c_str());
  if (args.options.count("--selection")) {
    int v[4];
    std::istringstream s(args.Get("--selection"));
    char c1 = 0, c2 = 0, c3 = 0;
    if (!(s >> v[0] >> c1 >> v[1] >> c2 >> v[2] >> c3 >> v[3]) || c1 != ',' || c2 != ',' || c3 != ',') {
      return Usage("--selection is LEFT,TOP,RIGHT,BOTTOM");
    }
    for (int& x : v) x = std::clamp(x, -32768, 32767);
    options.selection = {static_cast<int16_t>(v[1]), static_cast<int16_t>(v[0]), static_cast<int16_t>(v[3]),
                         static_cast<int16_t>(v[2])};
  }
  auto module = LoadKind(folder, kKindExport);
  if (!module) return 1;
  MainWindow window(options.playInfo == kPlayDialogDisplay);
  options.hostWindow = window.Handle();
  HostSuites suites;
  ExportHost host(*module, suites);
  const RunResult run = host.Run(document, options);
  const bool ok = Finish(run, args) && !run.cancelled;
  if (ok) std::printf("sent %s (%zu rows)\n", args.positional[0].c_str(), run.rowsServed);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = RYX_DEFAULT_PLUGIN_FOLDER;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "--plugins") == 0) {
    folder = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return Usage();
  const std::string command = argv[i];
  Args args;
  std::string error;
  if (!Parse(argc, argv, i + 1, &args, &error)) return Usage(error.c_str());
  if (command == "list") return List(folder);
  if (command == "about") {
    if (args.positional.size() != 1 || (args.positional[0] != "acquire" && args.positional[0] != "export")) {
      return Usage("about acquire or about export");
    }
    const bool acquire = args.positional[0] == "acquire";
    auto module = LoadKind(folder, acquire ? kKindAcquire : kKindExport);
    if (!module) return 1;
    HostSuites suites;
    const HostError r =
        acquire ? AcquireHost(*module, suites).About(nullptr) : ExportHost(*module, suites).About(nullptr);
    return r == kNoError ? 0 : 1;
  }
  if (command == "acquire") return Acquire(folder, args);
  if (command == "export") return Export(folder, args);
  return Usage(("unknown command " + command).c_str());
}
