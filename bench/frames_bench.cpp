// Still-frame transfers on a 1080-line board through the library, the board host in this process, the driver
// and the board model: GrabFrame into the image, DownloadBitmap of a 1920 x 1080 image and DownloadYUVFile of
// a raw 1080 frame. First on the virtual clock, where the fixed waits the grabber and the card take (capture
// mode, vertical interrupts) cost no real time: what is timed is the work around them, the time a user waits
// beyond those waits, and each operation is also given in modelled time (its waits). Then the same on the real
// clock, as a user meets it: the whole time, and the time beyond the waits the virtual run modelled (sleeps
// that a loaded machine wakes late from count in it).
//
//   frames_bench [--runs=N]
//
// Prints per operation the median, the lowest and the highest of N runs (the first run apart: it is the one
// that meets fresh pages everywhere) and the modelled waits of one run.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devlib/COrx2FrameGrabber.h"
#include "devlib/COrx2FrameLoader.h"
#include "devlib/VideoFormats.h"
#include "ryx/boardhost/host.h"
#include "ryx/boardhost/test_host.h"
#include "ryx/clock.h"
#include "ryx/imaging/imaging.h"

NTSTATUS DriverEntry(DRIVER_OBJECT* DriverObject, UNICODE_STRING* RegistryPath);

namespace {

constexpr uint32_t kPemu2 = 0x10196500;  // two channels, 16 frames of 8 MB

struct Result {
  double first_ms = 0;
  std::vector<double> ms;
  double modelled_ms = 0;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs op `runs` + 1 times; the first run is kept apart.
Result Measure(int runs, const std::function<bool()>& op) {
  Result r;
  for (int i = 0; i <= runs; ++i) {
    const ryx::Time modelled = ryx::Clock::Get().Now();
    const auto t0 = std::chrono::steady_clock::now();
    if (!op()) {
      std::fprintf(stderr, "the operation failed\n");
      std::exit(1);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (i == 0) {
      r.first_ms = ms;
    } else {
      r.ms.push_back(ms);
    }
    r.modelled_ms = static_cast<double>(ryx::Clock::Get().Now() - modelled) / 10000.0;
  }
  return r;
}

void PrintReal(const char* name, const Result& r, double waits_ms) {
  const double median = Median(r.ms);
  std::printf("%-28s %8.1f ms median (%.1f-%.1f), first %.1f ms; beyond the waits %.1f ms median, first %.1f ms\n",
              name, median, *std::min_element(r.ms.begin(), r.ms.end()), *std::max_element(r.ms.begin(), r.ms.end()),
              r.first_ms, median - waits_ms, r.first_ms - waits_ms);
}

void Print(const char* name, const Result& r) {
  std::printf("%-28s %8.1f ms median (%.1f-%.1f), first %.1f ms; modelled waits %.1f ms\n", name, Median(r.ms),
              *std::min_element(r.ms.begin(), r.ms.end()), *std::max_element(r.ms.begin(), r.ms.end()), r.first_ms,
              r.modelled_ms);
}

// The three operations against a fresh board host; the modelled waits are those of the virtual clock.
struct Results {
  Result grab, bitmap, yuv;
};

bool RunAll(bool virtual_clock, int runs, Results* out) {
  ryx::boardhost::BoardSpec board;
  board.board_id = kPemu2;
  board.input1_format = kFormat1080i5994;
  ryx::boardhost::TestHost host(DriverEntry, {board}, virtual_clock);
  if (!host.Ok()) {
    std::fprintf(stderr, "board host: %s\n", host.Error().c_str());
    return false;
  }
  {
    COrx2Card card(0);
    if (!card.IsOpen() || !card.SetVideoFormat(kFormat1080i5994)) {
      std::fprintf(stderr, "no 1080-line board\n");
      return false;
    }
  }

  COrx2FrameGrabber grabber(0);
  grabber.SetCaptureTo(7);  // the image only: no encoder in the figure
  out->grab = Measure(runs, [&] { return grabber.GrabFrame(); });

  CWinBmp image;
  image.Create(1920, 1080, 32, true);
  for (LONG y = 0; y < 1080; ++y) {
    BYTE* line = image.GetLine(y);
    for (int x = 0; x < 1920 * 4; ++x) line[x] = static_cast<BYTE>(x * 7 + y);
  }
  COrx2FrameLoader loader(0);
  out->bitmap = Measure(runs, [&] { return loader.DownloadBitmap(&image, kOutputChannel1, kFilterNone, false, false); });

  const std::string raw = host.Folder() + "/frame.yuv";
  {
    std::vector<char> bytes(5529600);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 >> 7);
    std::ofstream(raw, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  out->yuv = Measure(runs, [&] { return loader.DownloadYUVFile(raw, kOutputChannel1, 0); });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
  }
  Results virt, real;
  if (!RunAll(true, runs, &virt)) return 1;
  std::printf("virtual clock: the time beyond the waits\n");
  Print("GrabFrame 1080 to the image", virt.grab);
  Print("DownloadBitmap 1920x1080", virt.bitmap);
  Print("DownloadYUVFile 1080", virt.yuv);
  if (!RunAll(false, runs, &real)) return 1;
  std::printf("real clock: the whole time, and beyond the modelled waits\n");
  PrintReal("GrabFrame 1080 to the image", real.grab, virt.grab.modelled_ms);
  PrintReal("DownloadBitmap 1920x1080", real.bitmap, virt.bitmap.modelled_ms);
  PrintReal("DownloadYUVFile 1080", real.yuv, virt.yuv.modelled_ms);
  return 0;
}
