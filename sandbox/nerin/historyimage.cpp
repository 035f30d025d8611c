/*
 * Renders one recorded frame as packed RGBA bytes, top row first, using nothing but filled
 * rectangles. RenderFrameImage paints a background, then a border that is green or red according
 * to whether the pose is valid, then the frame index in a 3x5 bitmap digit font scaled to the
 * image height. Below the digits it draws six horizontal bars. Every drawing step goes through
 * FillRect, which clips to the image, so callers may pass coordinates that lie partly or wholly
 * outside it. PoseToYawPitchRoll supplies the three angle bars, converted from the pose's rotation
 * columns.
 */
#include "historyimage.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace nerin_sandbox
{
namespace
{
// Indexed by digit value. Each of the five rows holds three bits, and DrawNumber tests `0b100 >>
// col`, so the highest bit is the left column.
constexpr uint8_t s_rgDigits[10][5] = {
    {0b111, 0b101, 0b101, 0b101, 0b111}, // 0
    {0b010, 0b110, 0b010, 0b010, 0b111}, // 1
    {0b111, 0b001, 0b111, 0b100, 0b111}, // 2
    {0b111, 0b001, 0b111, 0b001, 0b111}, // 3
    {0b101, 0b101, 0b111, 0b001, 0b001}, // 4
    {0b111, 0b100, 0b111, 0b001, 0b111}, // 5
    {0b111, 0b100, 0b111, 0b101, 0b111}, // 6
    {0b111, 0b001, 0b010, 0b010, 0b010}, // 7
    {0b111, 0b101, 0b111, 0b101, 0b111}, // 8
    {0b111, 0b101, 0b111, 0b001, 0b111}, // 9
};

// Fills the half-open rectangle [x0, x1) x [y0, y1) after clamping each edge to the image. A
// rectangle off the image, or with x1 <= x0, draws nothing. Signed 64-bit edges let negative
// starts (left-going bars) and sums beyond the uint32 range clamp instead of wrapping. `rgba` must
// hold width * height * 4 bytes.
void FillRect(std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, int64_t x0, int64_t y0, int64_t x1,
              int64_t y1, const uint8_t color[4])
{
    x0 = std::clamp<int64_t>(x0, 0, width);
    x1 = std::clamp<int64_t>(x1, 0, width);
    y0 = std::clamp<int64_t>(y0, 0, height);
    y1 = std::clamp<int64_t>(y1, 0, height);
    for (int64_t y = y0; y < y1; ++y)
        for (int64_t x = x0; x < x1; ++x)
            std::copy(color, color + 4, &rgba[(size_t(y) * width + size_t(x)) * 4]);
}

// A horizontal bar from the centre line of its lane: right for positive
// values, left for negative; `value` is clamped to [-1, 1].
void DrawBar(std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, uint32_t y, uint32_t barHeight,
             float value, const uint8_t color[4])
{
    static constexpr uint8_t s_rgLane[4] = {40, 40, 48, 255};
    static constexpr uint8_t s_rgCentre[4] = {200, 200, 200, 255};
    // Example at width 320: margin is 20, centre 160 and half 140, so the lane spans x 20..300. A
    // value of 0.5 gives an extent of 70 and a bar over 160..230; a value of -1 gives -140 and a
    // bar over 20..160.
    const int64_t margin = width / 16;
    const int64_t centre = width / 2;
    const int64_t half = centre - margin;
    FillRect(rgba, width, height, margin, y, width - margin, y + barHeight, s_rgLane);
    // A NaN would pass through std::clamp unchanged and reach lround, so non-finite values are set
    // to 0 and draw no bar.
    if (!std::isfinite(value))
        value = 0.0f;
    const int64_t extent = int64_t(std::lround(std::clamp(value, -1.0f, 1.0f) * float(half)));
    if (extent >= 0)
        FillRect(rgba, width, height, centre, y, centre + extent, y + barHeight, color);
    else
        FillRect(rgba, width, height, centre + extent, y, centre, y + barHeight, color);
    // Drawn after the bar so that the one-pixel centre mark stays visible over it.
    FillRect(rgba, width, height, centre, y, centre + 1, y + barHeight, s_rgCentre);
}
} // namespace

const uint8_t* DigitGlyph(unsigned digit)
{
    // The modulo keeps any argument inside the table. Callers passing the digits of std::to_string
    // only ever give 0..9.
    return s_rgDigits[digit % 10];
}

uint32_t DrawNumber(std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, uint32_t x, uint32_t y,
                    uint64_t value, uint32_t scale, const uint8_t color[4])
{
    // std::to_string(0) is "0", so a zero value still draws one glyph.
    const std::string text = std::to_string(value);
    uint32_t cursor = x;
    for (char c : text)
    {
        const uint8_t* glyph = DigitGlyph(unsigned(c - '0'));
        for (uint32_t row = 0; row < 5; ++row)
            for (uint32_t col = 0; col < 3; ++col)
                if (glyph[row] & (0b100 >> col))
                    FillRect(rgba, width, height, int64_t(cursor) + col * scale, int64_t(y) + row * scale,
                             int64_t(cursor) + (col + 1) * scale, int64_t(y) + (row + 1) * scale, color);
        // Advances four font pixels per digit: three glyph columns plus one gap. The returned
        // width therefore includes the trailing gap; for example, 42 at scale 2 returns 2 * 4 * 2
        // = 16.
        cursor += 4 * scale;
    }
    return cursor - x;
}

// Uses the forward vector, the negated third column, for yaw and pitch. Looking straight along -Z
// gives atan2(0, 1) = 0 yaw. The clamp keeps asin defined when rounding pushes the component a
// little past ±1. Roll comes from the Y components of the first two columns.
void PoseToYawPitchRoll(const glm::mat4& pose, float* yaw, float* pitch, float* roll)
{
    // Forward is -Z: the negated third column; up is the second column.
    const float fx = -pose[2][0], fy = -pose[2][1], fz = -pose[2][2];
    // Degrees per radian (180 / pi).
    constexpr float k_flDegrees = 57.2957795f;
    *yaw = std::atan2(-fx, -fz) * k_flDegrees;
    *pitch = std::asin(std::clamp(fy, -1.0f, 1.0f)) * k_flDegrees;
    *roll = std::atan2(pose[0][1], pose[1][1]) * k_flDegrees;
}

std::vector<uint8_t> RenderFrameImage(const FrameRecord_t& record, uint32_t width, uint32_t height)
{
    // Allocated before the size check, so a zero width or height returns an empty vector.
    std::vector<uint8_t> rgba(size_t(width) * height * 4, 0);
    if (width == 0 || height == 0)
        return rgba;

    static constexpr uint8_t s_rgBackground[4] = {16, 16, 24, 255};
    static constexpr uint8_t s_rgValid[4] = {40, 200, 80, 255};
    static constexpr uint8_t s_rgInvalid[4] = {220, 40, 40, 255};
    static constexpr uint8_t s_rgText[4] = {255, 255, 255, 255};
    static constexpr uint8_t s_rgTranslation[4] = {80, 160, 255, 255};
    static constexpr uint8_t s_rgRotation[4] = {255, 180, 60, 255};

    FillRect(rgba, width, height, 0, 0, width, height, s_rgBackground);
    const uint8_t* frame = record.hmdPoseValid ? s_rgValid : s_rgInvalid;
    // Example at 320x180: min / 64 = 2, so the border is 2 pixels; a lower bound of 1 keeps it
    // visible on tiny images.
    const uint32_t border = std::max<uint32_t>(1, std::min(width, height) / 64);
    FillRect(rgba, width, height, 0, 0, width, border, frame);
    FillRect(rgba, width, height, 0, height - border, width, height, frame);
    FillRect(rgba, width, height, 0, 0, border, height, frame);
    FillRect(rgba, width, height, width - border, 0, width, height, frame);

    // Top third: the frame number.
    const uint32_t scale = std::max<uint32_t>(1, height / 24);
    DrawNumber(rgba, width, height, border * 4, border * 4, record.frameIndex, scale, s_rgText);

    // Below: six bars, translation x, y, z (+-2 m) and yaw, pitch, roll (+-180 degrees).
    float yaw = 0, pitch = 0, roll = 0;
    // With an invalid pose, the angle bars stay at zero, but the translation bars still read the
    // matrix's last column.
    if (record.hmdPoseValid)
        PoseToYawPitchRoll(record.hmdPose, &yaw, &pitch, &roll);
    // Each value is mapped to [-1, 1] for DrawBar: translation divided by 2 m, angles divided by
    // 180 degrees.
    const float values[6] = {record.hmdPose[3][0] / 2.0f,
                             record.hmdPose[3][1] / 2.0f,
                             record.hmdPose[3][2] / 2.0f,
                             yaw / 180.0f,
                             pitch / 180.0f,
                             roll / 180.0f};
    // The digit rows plus two rows of gap. At 320x180: 8 + 7 * 7 = 57.
    const uint32_t top = border * 4 + scale * 7;
    // Example at 320x180: (180 - 57 - 2) / 6 = 20 pixels per lane. Each bar is 20 - 5 = 15 pixels
    // tall, leaving a 5-pixel gap. Images too short for 2-pixel lanes get no bars.
    const uint32_t lane = height > top + border ? (height - top - border) / 6 : 0;
    for (uint32_t i = 0; i < 6 && lane >= 2; ++i)
        DrawBar(rgba, width, height, top + i * lane, lane - lane / 4, values[i],
                i < 3 ? s_rgTranslation : s_rgRotation);
    return rgba;
}
} // namespace nerin_sandbox
