// A main window whose application object cannot be made: the failure is shown while the window is being
// created, the half-made window goes without touching the object that was never made, and the entry point
// reports the failed creation and ends. The allocation of the application object is made to fail as
// memory running out would make it fail: through the program's allocation-failure handler.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "PanelUiTestSupport.h"
#include "panel/PanelResources.h"

namespace {

std::atomic<size_t> g_fail_size{0};

void* Allocate(size_t size) {
  if (size != 0 && g_fail_size.load() == size && g_fail_size.exchange(0) == size) {
    if (std::new_handler handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(size_t size, std::align_val_t align) {
  const size_t a = static_cast<size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every form of the global allocation functions, so that all of them pair with the same free.
void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new(size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new[](size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  const size_t a = static_cast<size_t>(align);
  return std::aligned_alloc(a, (size + a - 1) / a * a);
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t& nt) noexcept {
  return operator new(size, align, nt);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace panel_test {
namespace {

class PanelCreateFailureTest : public PanelUiTest {};

TEST_F(PanelCreateFailureTest, AnApplicationObjectThatCannotBeMadeEndsTheStartWithItsReasons) {
  StartHost({kBoardPemu2});
  g_fail_size = sizeof(PanelApp);
  const int result = WinMain(PanelModule(), nullptr, nullptr, SW_SHOWDEFAULT);
  EXPECT_EQ(g_fail_size.load(), 0u) << "the application object was never allocated";
  EXPECT_EQ(result, 0);
  const auto boxes = ryx::user::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].caption, "Initialization");
  EXPECT_EQ(boxes[0].text, "Out of memory");
  EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_ICONWARNING));
  EXPECT_EQ(boxes[1].caption, "Exception");
  EXPECT_EQ(boxes[1].text.rfind("Internal error: Window Creation Failed., Error ", 0), 0u) << boxes[1].text;
  EXPECT_EQ(FindWindowA(nullptr, "Pemu HD Control Panel 1"), nullptr);
  EXPECT_TRUE(ryx::user::TrayIcons().empty());
  EXPECT_EQ(GetClipboardViewer(), nullptr);

  // Nothing was left behind: the next start takes the same number and runs.
  const int again = RunPanel({[&] { EXPECT_NE(FindWindowA(nullptr, "Pemu HD Control Panel 1"), nullptr); }});
  EXPECT_EQ(again, 0);
  EXPECT_TRUE(ClosedByTest());
}

}  // namespace
}  // namespace panel_test
