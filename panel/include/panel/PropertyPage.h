// The base of the property sheet's pages and the one dialog procedure every page dialog runs: it finds the
// page object behind the dialog window and turns window messages into calls of the page's operations.
#pragma once

#include <cstdint>

#include "ryx/winuser.h"

class PanelBoard;

class PropertyPage {
 public:
  PropertyPage() = default;
  virtual ~PropertyPage();
  PropertyPage(const PropertyPage&) = delete;
  PropertyPage& operator=(const PropertyPage&) = delete;

  // ---- What the dialog procedure calls, in slot order.
  virtual void OnInitDialog(HWND page) = 0;
  virtual bool OnCommand(HWND page, WORD controlId, WORD notifyCode) = 0;
  virtual bool OnNotify(HWND page, WPARAM controlId, NMHDR* header) = 0;
  virtual bool OnScroll(WORD scrollCode, HWND control);
  virtual void OnTimer(UINT_PTR timerId, LPARAM timerProc);
  // Handled only when it returns true.
  virtual bool OnSetCursor(HWND under, WORD hitTest, WORD mouseMessage);
  virtual bool OnMouseMove(int x, int y, WPARAM keys);
  virtual bool OnDropFiles(HDROP drop);
  // For messages at or above WM_USER; *result starts at 0.
  virtual bool OnUserMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);

  // The page's dialog: null until it is first initialised, then the last one even after it is gone.
  HWND PageWindow() const { return window_; }
  // True while the page's dialog exists: every operation that touches controls checks this first.
  bool HasWindow() const;

  // Set by the sheet opener before each sheet runs; kept between openings.
  void SetBoard(PanelBoard* board, int boardNumber) {
    board_ = board;
    board_number_ = boardNumber;
  }
  PanelBoard* GetBoard() const { return board_; }
  int GetBoardNumber() const { return board_number_; }

 protected:
  // The drop handler the pages share: the first dropped file only; a name containing ".bit" is programmed
  // into the FPGA, any other file goes into the channel's frame buffer. Finishes the drop.
  bool DropFileOnBoard(HDROP drop, uint32_t channel = 1);

 private:
  friend INT_PTR PageDialogProc(HWND, UINT, WPARAM, LPARAM);

  HWND window_ = nullptr;
  PanelBoard* board_ = nullptr;
  int board_number_ = -1;
};

// The dialog procedure of every page record. The page object lives in the dialog's GWL_USERDATA from
// WM_INITDIALOG to WM_DESTROY; messages outside that time are answered without calling it. A page operation
// that throws a text (the bit-file classes) or a library or imaging exception is shown in an "Oops" box and
// the panel goes on; allocation failures and WinException pass on to the entry point.
INT_PTR PageDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
