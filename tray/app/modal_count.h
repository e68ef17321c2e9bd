#pragma once
// modal_dialog_count: how many modal dialogs of the tray program run now. The tray icon offers no
// menu while it is above zero. GUI thread only.
namespace Tray_App {

extern int* modal_dialog_count;  // null outside the program's lifetime

// Raises the count for the life of the object (around a modal loop).
class ModalDialogScope {
public:
  ModalDialogScope() {
    if (modal_dialog_count) ++*modal_dialog_count;
  }
  ~ModalDialogScope() {
    if (modal_dialog_count) --*modal_dialog_count;
  }
  ModalDialogScope(const ModalDialogScope&) = delete;
  ModalDialogScope& operator=(const ModalDialogScope&) = delete;
};

inline bool modal_dialog_running() { return modal_dialog_count && *modal_dialog_count > 0; }

}  // namespace Tray_App
