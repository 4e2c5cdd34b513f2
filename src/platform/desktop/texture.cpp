#include "platform/desktop/texture.hpp"

#include "platform/desktop/desktop.hpp"

#include <GL/gl.h>

#include <cstdint>

namespace virodada::desktop {

namespace {

void upload(unsigned id, int width, int height, const uint8_t* rgba, bool fresh) {
    glBindTexture(GL_TEXTURE_2D, id);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (fresh) {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    }
}

}  // namespace

Result<std::unique_ptr<Texture>> Texture::create(int width, int height, const uint8_t* rgba) {
    if (width <= 0 || height <= 0) return fail("texture has no pixels");
    GLuint id = 0;
    glGenTextures(1, &id);
    if (id == 0) return fail("create texture");
    upload(id, width, height, rgba, true);
    // The name may be one a texture just freed had, in the same draw lists.
    if (auto* host = Host::current()) host->textures_changed();
    return std::unique_ptr<Texture>(new Texture(id, width, height));
}

Texture::~Texture() {
    GLuint id = id_;
    glDeleteTextures(1, &id);
}

void Texture::update(int width, int height, const uint8_t* rgba) {
    bool fresh = width != width_ || height != height_;
    width_ = width;
    height_ = height;
    upload(id_, width, height, rgba, fresh);
    // A new picture under the same name: the windows' draw lists stay the same.
    if (auto* host = Host::current()) host->textures_changed();
}

int Texture::max_side() {
    GLint side = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &side);
    // Every renderer takes at least this much.
    return side > 0 ? side : 2048;
}

void* Texture::imgui_id() const { return reinterpret_cast<void*>(uintptr_t(id_)); }

}  // namespace virodada::desktop
