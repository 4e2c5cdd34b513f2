#pragma once
// Faces in a picture and the landmarks of the one face in a portrait: dlib's
// frontal face detector finds faces (for the persona portrait and the camera
// bubble alike) and its 68-point shape predictor (Debian's libdlib-data)
// places the points.

#include <cstddef>
#include <cstdint>

// `rgb` is width × height packed RGB, first row at the top. Writes the
// points as x, y pairs in image pixels (origin top left) and `anchors` as
// eye centre x, y, mouth centre x, y. Returns the number of points; 0 when
// there is not exactly one confident face or `capacity` is too small; -1
// for bad arguments (null pointers, a side of 0 or above 8192) or when the
// model cannot be loaded.
int32_t vd_persona_landmarks(const uint8_t* rgb, uint32_t width, uint32_t height, float* points, size_t capacity,
                             float* anchors);

// As vd_persona_landmarks, but when `near` is given (x, y, width, height in
// pixels: the face's box in a frame shortly before) the face is first looked
// for around that box, at the size it needs; only when that finds no single
// face is the whole picture searched. Writes the face's box (x, y, width,
// height in pixels) to `box` when given. -1 also for a box that is not finite.
int32_t vd_persona_landmarks_near(const uint8_t* rgb, uint32_t width, uint32_t height, const float* near,
                                  float* points, size_t capacity, float* anchors, float* box);

// The detector's score of a face window mapped to a confidence in 0..1; a
// face counts from 0.5 up. See landmarks.cpp for how it was calibrated.
float vd_face_confidence(double score);

// Finds faces in `rgb` (width × height packed RGB, first row at the top) and
// writes up to `capacity` of them, strongest first, as x, y, width, height
// normalised to the image (origin top left, clipped to it) with their
// confidence in `confidences`. Faces below a confidence of `min_confidence`
// are left out. Returns the number written, or -1 for bad arguments or a
// failure of the detector.
int32_t vd_faces_find(const uint8_t* rgb, uint32_t width, uint32_t height, float* boxes, float* confidences,
                      size_t capacity, float min_confidence);

// The same on a grey picture (one byte a pixel): about a quarter cheaper,
// for callers that run it many times a second.
int32_t vd_faces_find_gray(const uint8_t* gray, uint32_t width, uint32_t height, float* boxes, float* confidences,
                           size_t capacity, float min_confidence);

// The mean of `count` (x, y) pairs; (0, 0) for none.
void vd_landmark_mean(const float* points, size_t count, float* x, float* y);

// The model file the landmarks come from.
const char* vd_landmark_model_path();
