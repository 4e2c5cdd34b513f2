#pragma once
// Where the kit's large blocks live. An atlas rebuilt with more glyphs
// frees megabytes of pixels and glyph tables at a time; glibc raises its
// mapping threshold after the first such free and keeps the later ones as
// freed heap it seldom gives back, so each rebuild would leave its old
// texture behind. Blocks from 1 MiB on get a mapping of their own instead,
// returned to the system when the kit frees them.

namespace virodada::ui {

// Makes the toolkit allocate through the rule above, for every context and
// thread; idempotent. Blocks allocated before stay the heap's and are freed
// there.
void map_large_blocks();

}  // namespace virodada::ui
