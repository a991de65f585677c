/*
 * Scales a picture by the tighter side ratio and centres it, with no state kept.
 */
#include <algorithm>

#include "quireline_ext/platform/image_composer.h"

namespace quireline {

ImagePlacement placeImage(double width, double height, double sheet_width, double sheet_height, bool may_turn) {
  ImagePlacement p;
  // The negated tests also catch NaN, which leaves scale 0.
  if (!(width > 0) || !(height > 0) || !(sheet_width > 0) || !(sheet_height > 0)) return p;
  p.turned = width > height && may_turn && !(sheet_width > sheet_height);
  const double drawn_w = p.turned ? height : width;
  const double drawn_h = p.turned ? width : height;
  // 400x200 turned on 210x297: min(210/200, 297/400) = 0.7425, so 148.5x297 is drawn at left
  // 30.75.
  p.scale = std::min(sheet_width / drawn_w, sheet_height / drawn_h);
  p.drawn_width = drawn_w * p.scale;
  p.drawn_height = drawn_h * p.scale;
  p.left = (sheet_width - p.drawn_width) / 2;
  p.top = (sheet_height - p.drawn_height) / 2;
  return p;
}

}  // namespace quireline
