/*
 * Converts presentation modes to and from their settings names through one shared table.
 */
#include "bubble/avatar/presentation.hpp"

#include <utility>

namespace virodada::bubble::avatar {

namespace {
// Rows must follow the enumerators' order, because name uses the mode's value as index: Avatar is
// 1 and finds the second row.
constexpr std::pair<std::string_view, PresentationMode> kNames[] = {{"camera", PresentationMode::Camera},
                                                                    {"avatar", PresentationMode::Avatar}};
}  // namespace

std::string_view name(PresentationMode m) { return kNames[static_cast<size_t>(m)].first; }

Result<PresentationMode> read_presentation(const toml_io::TomlValue& v) {
    return toml_io::read_enum<PresentationMode>(v, kNames, PresentationMode::Camera, toml_io::VariantForm::NameOrTable);
}

}  // namespace virodada::bubble::avatar
