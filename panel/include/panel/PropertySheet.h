// The modal property sheet of the panel: page records filled for PageDialogProc, the sheet header with its
// callback, and the run. The sheet object lives for one opening; the page objects outlive it.
#pragma once

#include <memory>
#include <string>

#include "panel/PropertyPage.h"
#include "ryx/winuser.h"

// A page record for `page`, built from dialog template `templateId` with the tab title `title` (which must
// outlive the sheet). hInstance and the dialog procedure are set when the record is added to a sheet.
void FillPageRecord(PROPSHEETPAGEA& record, const char* title, WORD templateId, PropertyPage* page);

// The sheet's callback: gives the sheet a system menu (and so a close box) before it is made.
int SheetCallback(HWND sheet, UINT message, LPARAM lparam);

class CPropertySheet {
 public:
  // `caption` is shown unchanged and must outlive the sheet; no icon. startPage indexes the page records.
  CPropertySheet(HINSTANCE instance, HWND parent, const char* caption, int capacity, int startPage);
  ~CPropertySheet();
  CPropertySheet(const CPropertySheet&) = delete;
  CPropertySheet& operator=(const CPropertySheet&) = delete;

  // Copies the record into the slot with the sheet's instance and PageDialogProc. A slot outside the
  // capacity is ignored.
  void AddPage(const PROPSHEETPAGEA& record, int slot);
  // Runs the sheet modally; returns when it closes: 1 after OK or Apply, 0 when cancelled, -1 when it could
  // not be shown (also when a slot was left empty).
  INT_PTR Run();

  const PROPSHEETHEADERA& GetHeader() const { return header_; }

 private:
  HINSTANCE instance_;
  HWND parent_;
  const char* caption_;
  int capacity_;
  std::unique_ptr<PROPSHEETPAGEA[]> pages_;
  std::unique_ptr<bool[]> filled_;
  PROPSHEETHEADERA header_;
};
