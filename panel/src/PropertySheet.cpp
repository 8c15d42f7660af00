/*
 * The sheet owns a PROPSHEETPAGEA array whose size is fixed at construction, and the header points
 * straight at it. AddPage copies a record into a slot and wires it to PageDialogProc.
 * FillPageRecord stores the page pointer in lParam, where PageDialogProc reads it back. Run shows
 * the sheet only once every slot is filled.
 */
#include "panel/PropertySheet.h"

void FillPageRecord(PROPSHEETPAGEA& record, const char* title, WORD templateId, PropertyPage* page) {
  record = PROPSHEETPAGEA{};
  record.dwSize = sizeof(PROPSHEETPAGEA);
  record.dwFlags = PSP_USETITLE;
  record.pszTemplate = MAKEINTRESOURCEA(templateId);
  record.pszTitle = title;
  record.lParam = reinterpret_cast<LPARAM>(page);
}

int SheetCallback(HWND, UINT message, LPARAM lparam) {
  if (message == PSCB_PRECREATE && lparam) {
    auto* tmpl = reinterpret_cast<DLGTEMPLATE*>(lparam);
    // At PSCB_PRECREATE the lparam is the sheet's dialog template, so the system menu style can be
    // added before the window exists.
    if (!(tmpl->style & WS_SYSMENU)) tmpl->style |= WS_SYSMENU;
  }
  return 0;
}

CPropertySheet::CPropertySheet(HINSTANCE instance, HWND parent, const char* caption, int capacity, int startPage)
    : instance_(instance),
      parent_(parent),
      caption_(caption),
      capacity_(capacity > 0 ? capacity : 0),
      pages_(std::make_unique<PROPSHEETPAGEA[]>(static_cast<size_t>(capacity_))),
      filled_(std::make_unique<bool[]>(static_cast<size_t>(capacity_))),
      header_{} {
  header_.dwSize = sizeof(PROPSHEETHEADERA);
  header_.dwFlags = PSH_PROPSHEETPAGE | PSH_USEICONID | PSH_USECALLBACK;
  header_.hwndParent = parent_;
  header_.hInstance = instance_;
  header_.pszIcon = nullptr;
  header_.pszCaption = caption_;
  // nPages counts every slot, which is why Run refuses while any slot is still empty.
  header_.nPages = static_cast<UINT>(capacity_);
  header_.nStartPage = startPage < 0 ? 0u : static_cast<UINT>(startPage);
  header_.ppsp = pages_.get();
  header_.pfnCallback = SheetCallback;
}

CPropertySheet::~CPropertySheet() = default;

void CPropertySheet::AddPage(const PROPSHEETPAGEA& record, int slot) {
  // A slot outside 0..capacity-1 is ignored without any sign.
  if (slot < 0 || slot >= capacity_) return;
  PROPSHEETPAGEA& copy = pages_[static_cast<size_t>(slot)];
  copy = record;
  // Whatever instance and dialog proc the caller set are replaced.
  copy.hInstance = instance_;
  copy.pfnDlgProc = PageDialogProc;
  filled_[static_cast<size_t>(slot)] = true;
}

INT_PTR CPropertySheet::Run() {
  for (int i = 0; i < capacity_; ++i) {
    if (!filled_[static_cast<size_t>(i)]) return -1;
  }
  if (capacity_ == 0) return -1;
  return PropertySheetA(&header_);
}
