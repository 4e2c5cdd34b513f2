/*
 * Holds the attribution and licence text for the speech model and the voice activity model as one
 * string compiled into the program, and hands out a view of it.
 */
#include "libs/virodada-transcript-models/store.hpp"

namespace virodada_transcript_models {

namespace {
// A raw string: line breaks, quotes and backslashes count as written, and only a closing
// parenthesis followed by NOTICE and a quote ends it. The text begins right after the opening
// parenthesis, so there is no blank first line, and it ends with a newline.
constexpr std::string_view kNotices = R"NOTICE(Speech model: Parakeet TDT 0.6B v2, NVIDIA, CC BY 4.0.
Model card: https://huggingface.co/nvidia/parakeet-tdt-0.6b-v2
License: https://creativecommons.org/licenses/by/4.0
ONNX int8 conversion by sherpa-onnx contributors from their model release, converted and quantized from the source weights.
Voice activity model: Silero VAD, Silero Team, MIT License.
Source and license: https://github.com/snakers4/silero-vad
This notice describes model assets; the native runtime has separate distribution notices.

MIT License

Copyright (c) 2020-present Silero Team

Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all
copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
SOFTWARE.
)NOTICE";
}  // namespace

// The view points at a string literal, which lives as long as the program, so callers may keep it
// without copying.
std::string_view model_notices() { return kNotices; }

}  // namespace virodada_transcript_models
