/*
 * Runs a caller's handler and turns its ordinary failures into an "Oops" message box instead of
 * letting them propagate.
 */
#include "panel/PanelErrors.h"

#include <new>
#include <stdexcept>
#include <string>

#include "panel/WinException.h"
#include "ryx/win32.h"

void ShowOops(const char* text) { MessageBoxA(nullptr, text ? text : "", "Oops", MB_OK); }

// Returns true only if the handler returned normally; a shown failure gives false, and any other
// thrown type escapes.
bool RunShowingErrors(const std::function<void()>& handler) {
  try {
    handler();
    return true;
  } catch (const WinException&) {
    // Window errors and out-of-memory are rethrown unchanged; because they are listed before
    // std::exception, they are caught here first.
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    ShowOops(e.what());
  } catch (const char* text) {
    ShowOops(text);
  } catch (const std::string& text) {
    ShowOops(text.c_str());
  }
  return false;
}
