#include "bubble/frame/frame.hpp"

namespace virodada::bubble::frame {

Point camera_view(Point mirrored) { return {1.0f - mirrored.x, mirrored.y}; }

Point aim_offset(Point subject) { return {subject.x - 0.5f, subject.y - 0.5f}; }

}  // namespace virodada::bubble::frame
