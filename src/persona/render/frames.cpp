#include "persona/render/frames.hpp"

#include <optional>

#include "persona/portrait/crop.hpp"

namespace virodada::persona::render::frames {

namespace {

RgbImage cut(const RgbImage& frame, const inputs::PixelRect& r) {
    uint32_t left = std::min(r.x, frame.width), top = std::min(r.y, frame.height);
    uint32_t w = std::min(r.width, frame.width - left), h = std::min(r.height, frame.height - top);
    RgbImage out(w, h);
    for (uint32_t y = 0; y < h; ++y)
        std::copy_n(frame.at(left, top + y), size_t(w) * 3, out.at(0, y));
    return out;
}

}  // namespace

Result<Counts> render(const inputs::TakeInputs& take, portrait::Portrait& portrait, const portrait::Source& source,
                      const fs::path& video, const Checkpoint& checkpoint, const Progress& progress) {
    const fs::path& recording = take.recording.path;
    auto driving = TRY(media::Reader::open(recording, 0, false));
    auto clean = TRY(media::Reader::open(recording, take.clean_video_track, false));
    auto writer = TRY(media::Writer::open(video, take.width, take.height));

    Counts counts;
    size_t span = 0;
    std::optional<uint64_t> previous_t;
    std::optional<portrait::crop::FaceCrop> previous_face;
    std::optional<portrait::Motion> reference;
    for (;;) {
        auto d = TRY(driving.next(checkpoint));
        if (!d) break;
        auto c = TRY(clean.next(checkpoint));
        if (!c) return fail("Clean screen track ended early");
        int64_t t = to_us(d->value, d->scale);
        bool same_time = __int128(c->value) * d->scale == __int128(d->value) * c->scale;
        if (!same_time || d->width != take.width || d->height != take.height || c->width != take.width ||
            c->height != take.height)
            return fail("Clean screen and driving tracks differ in timestamp or dimensions");
        if (t < 0 || uint64_t(t) >= take.duration_us || (previous_t && uint64_t(t) <= *previous_t))
            return fail("Invalid video frame timeline");
        while (span < take.bubble.size() && take.bubble[span].end_us <= uint64_t(t)) ++span;
        if (span >= take.bubble.size()) return fail("Invalid video frame timeline");

        RgbImage out = TRY(std::move(*c).image());
        const auto& region = take.bubble[span].region;
        if (region) {
            RgbImage drive = TRY(std::move(*d).image());
            RgbImage face_area = cut(drive, *region);
            auto face = portrait::crop::FaceCrop::detect(face_area);
            if (!face) return std::unexpected(std::move(face).error().add_context(fmt::format("No unambiguous driving face at {} us", t)));
            if (previous_face && !face->follows(*previous_face))
                return failf("Driving face changed abruptly at {} us", t);
            previous_face = *face;
            RgbImage driving_face = face->extract(face_area);
            RgbImage animated = TRY(portrait.frame(source, reference, driving_face, checkpoint));
            overlay(out, animated, Region{region->x, region->y, face_area.width, face_area.height});
            ++counts.replaced;
        } else {
            previous_face.reset();
            reference.reset();
        }
        TRY(writer.push(out, d->value, d->scale, checkpoint));
        if (progress) progress(uint64_t(t));
        ++counts.frames;
        previous_t = uint64_t(t);
    }
    if (counts.frames == 0 || counts.replaced == 0) return fail("Recording has no replaceable face frames");
    if (TRY(clean.next(checkpoint))) return fail("Clean screen track has unmatched extra frames");
    TRY(media::Writer::finish(std::move(writer), take.duration_us, checkpoint));
    return counts;
}

}  // namespace virodada::persona::render::frames
