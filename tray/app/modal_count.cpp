/*
 * Starts null; ModalDialogScope and modal_dialog_running ignore it until set.
 */
#include "tray/app/modal_count.h"

namespace Tray_App {

int* modal_dialog_count = nullptr;

}  // namespace Tray_App
