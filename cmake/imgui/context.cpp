// The per-thread current context that vd_imconfig.h names.
#include <imgui.h>

thread_local ImGuiContext* VdImGuiContext = nullptr;
