/*
 * Tells whether translucent windows can be blended by asking the X server, over the connection Qt
 * already holds, if the compositor's selection has an owner.
 */
#include "popup/x11_window_state.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <string>

// After Qt: Xlib's macros (None, Bool, Status...) would clash with Qt's names.
#include <X11/Xlib.h>

namespace glossweave {

namespace {
Display* x11Display() {
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (application == nullptr) return nullptr;
  auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->display() : nullptr;
}
}  // namespace

bool compositingManagerRunning() {
  Display* display = x11Display();
  if (display == nullptr) return true;
  // The name carries the screen number: screen 0 gives "_NET_WM_CM_S0". A running compositor holds
  // that selection, so an owner of 0 means none runs.
  const std::string name = "_NET_WM_CM_S" + std::to_string(XDefaultScreen(display));
  const Atom selection = XInternAtom(display, name.c_str(), False);
  return XGetSelectionOwner(display, selection) != 0;
}

}  // namespace glossweave
