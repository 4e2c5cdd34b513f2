#pragma once
// A picture uploaded once and redrawn in any window of the host: all the
// host's GL contexts share their objects. Create, update and destroy it
// while a window's frame is open (its GL context is current then).

#include <cstdint>
#include <memory>

#include "base/error.hpp"

namespace virodada::desktop {

class Texture {
public:
    // Premultiplied RGBA, row by row; linear filtering, clamped edges, no
    // mipmaps.
    static Result<std::unique_ptr<Texture>> create(int width, int height, const uint8_t* rgba);
    ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    // A picture of another size replaces the storage.
    void update(int width, int height, const uint8_t* rgba);
    // The largest side the renderer accepts.
    static int max_side();
    // What ImGui's image calls take.
    void* imgui_id() const;
    int width() const { return width_; }
    int height() const { return height_; }

private:
    Texture(unsigned id, int width, int height) : id_(id), width_(width), height_(height) {}
    unsigned id_ = 0;
    int width_ = 0, height_ = 0;
};

}  // namespace virodada::desktop
