#pragma once
// Where the page's window goes: a size that suits the screen, centred a little above the
// middle. Pure, so every screen can be checked without one.

namespace quenvar {

struct WindowGeometry {
  int width = 1240;
  int height = 760;
  int left = 40;
  int top = 40;
};

// For a screen of sw × sh pixels; a size of 0 (unknown) keeps the defaults.
inline WindowGeometry windowGeometry(int sw, int sh) {
  WindowGeometry g;
  if (sw <= 0 || sh <= 0) return g;
  auto clamp = [](int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; };
  g.width = clamp(sw * 90 / 100, 640, 1240);
  g.height = clamp((sh - 60) * 92 / 100, 440, 760);
  g.left = (sw - g.width) / 2;
  if (g.left < 0) g.left = 0;
  g.top = (sh - g.height) / 2 - 20;
  if (g.top < 0) g.top = 0;
  return g;
}

}  // namespace quenvar
