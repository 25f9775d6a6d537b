// The annotation overlay: a click-through window "ink" over the shared screen area, in which
// the marks of other participants are drawn. It opens only over a target rectangle of remote
// control; the window work itself is the window layer's (AppHandle::ink_window).
#pragma once

#include "lib/commands.hpp"
#include "lib/shell.hpp"

namespace quendra::ink {

// show=true: no target answers false; otherwise the window is placed over it (true) or its
// creation failure is the answer. show=false: the window is destroyed, the answer is false.
void overlay(lib::Shell& shell, bool show, lib::Reply reply);

}  // namespace quendra::ink
