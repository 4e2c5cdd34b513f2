#pragma once
// Dear ImGui's build options for Virodada (IMGUI_USER_CONFIG).
//
// The current context is per thread: the font atlas is built on a worker
// while the main thread draws, and the kit's allocations count against the
// context of the thread that makes them (none on the worker) instead of
// racing on the main thread's.
struct ImGuiContext;
extern thread_local ImGuiContext* VdImGuiContext;
#define GImGui VdImGuiContext
