#pragma once

// What the X11 window system says that Qt does not: whether a compositing manager runs (without one,
// the translucent pixels of a window show black). Answers as on a composited desktop when the
// application does not run on X11 (Wayland, offscreen).

namespace glossweave {

// Whether a compositing manager owns the "_NET_WM_CM_S<screen>" selection of the default screen; true
// when not on X11.
bool compositingManagerRunning();

}  // namespace glossweave
