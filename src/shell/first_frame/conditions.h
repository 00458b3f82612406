// What a picture of the first frame depends on, written as the key kept beside it (store/start_frame.h): a
// picture is shown only where the key of the start now is the one it was taken with.
#pragma once

#include <string>

namespace first_frame {

struct Conditions {
  int width = 0;  // the window's size in logical pixels
  int height = 0;
  bool maximized = false;
  int scale = 1;
  bool dark = false;  // the look the theme setting gives now
  // The start screen drawn in the page under the picture (store/start_screen.h) as its text, "" for none: a
  // picture shows what that screen held, so it is shown only over the same screen.
  std::string screen;
};

// The key for `now`: the window's size, maximized state and scale, the theme setting and look, the account
// list, the language, the size of text and the start screen.
std::string key(const Conditions& now);

// The scale of the screen the window opens on.
int screen_scale();

}  // namespace first_frame
