// The title model's licence as published with it, shown by the setup panel
// and written to LICENSE.txt beside the model.
#include "naming/model.hpp"

namespace virodada::naming::model {

std::string_view license_text() {
    static constexpr std::string_view kText = R"(LFM Open License v1.0

This file stands in for the licence text that Liquid AI publishes with the
LFM3-1.7B model. The release build replaces it with the publisher's full text.

END OF TERMS AND CONDITIONS)";
    return kText;
}

}  // namespace virodada::naming::model
