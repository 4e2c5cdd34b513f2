#pragma once
// A small demo window for the host tests: one button over the whole window
// that counts its clicks, and the characters typed into the window.

#include <imgui.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/desktop.hpp"

namespace vd_test {

struct Demo {
    std::unique_ptr<virodada::desktop::Window> window;
    int clicks = 0;
    std::string typed;
    std::vector<virodada::desktop::Clock::time_point> frames;       // when each frame began
    std::vector<virodada::desktop::Clock::time_point> deadlines;    // what each frame was due at
    std::optional<virodada::desktop::Clock::duration> every;        // repaint period, if any
    std::string text;                                               // drawn at the top left when set
    void* image = nullptr;                                          // a texture drawn below it, when set
    bool hovered = false;                                           // the button, as the last frame saw it

    void draw() {
        deadlines.push_back(window->deadline().value_or(virodada::desktop::Clock::time_point{}));
        frames.push_back(virodada::desktop::Clock::now());
        window->begin_frame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        // Only the window's clear colour shows, so pixels under a test are known.
        ImGui::Begin("demo", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoBackground);
        if (!text.empty()) ImGui::TextUnformatted(text.c_str());
        if (image) ImGui::Image(image, ImVec2(32, 32));
        if (ImGui::InvisibleButton("press", ImGui::GetContentRegionAvail())) ++clicks;
        hovered = ImGui::IsItemHovered();
        for (auto c : ImGui::GetIO().InputQueueCharacters) typed += char(c);
        ImGui::End();
        window->end_frame();
        if (every) window->request_repaint_after(*every);
    }
};

// One turn of a frame loop: wait for events or the nearest deadline, then
// draw every demo that is due.
inline void turn(virodada::desktop::Host& host, const std::vector<Demo*>& demos) {
    host.wait(std::chrono::milliseconds(50));
    for (auto* d : demos) {
        if (d->window->due()) d->draw();
    }
}

}  // namespace vd_test
