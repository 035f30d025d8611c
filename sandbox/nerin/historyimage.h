// Pictures of recorded frames for the stand-in frame pipeline's history
// dumps. Each image shows the frame number in large digits and the predicted
// headset pose as bars (translation and orientation), framed green when the
// pose was valid and red when not, so that a dump can be checked by eye.
// Drawn with a tiny built-in digit font; no font or image library involved.
#pragma once

#include <glm/mat4x4.hpp>

#include <cstdint>
#include <vector>

namespace nerin_sandbox
{
// What the frame thread records per frame.
struct FrameRecord_t
{
    uint64_t frameIndex = 0;
    uint64_t targetTicks = 0;
    glm::mat4 hmdPose{0.0f};
    bool hmdPoseValid = false;
    float displayTimingA = 0.0f;
    float displayTimingB = 0.0f;
};

// Yaw, pitch and roll in degrees of a column-major rotation (Y up, -Z ahead).
void PoseToYawPitchRoll(const glm::mat4& pose, float* yaw, float* pitch, float* roll);

// Renders `record` into `width` x `height` RGBA pixels (rows packed).
std::vector<uint8_t> RenderFrameImage(const FrameRecord_t& record, uint32_t width, uint32_t height);

// Draws `value` in decimal with the digit font at (x, y), each font pixel
// `scale` x `scale` image pixels; returns the width drawn. Clipped to the image.
uint32_t DrawNumber(std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, uint32_t x, uint32_t y,
                    uint64_t value, uint32_t scale, const uint8_t color[4]);

// The 3x5 glyph of a decimal digit: five rows of three bits, most
// significant bit leftmost.
const uint8_t* DigitGlyph(unsigned digit);
} // namespace nerin_sandbox
