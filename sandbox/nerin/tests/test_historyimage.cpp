// History images of the stand-in frame pipeline: the digits drawn are the
// frame number, the border tells valid from invalid poses, the bars follow
// the pose and stay inside the image whatever the pose holds.
#include "historyimage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace nerin_sandbox;

namespace
{
const uint8_t* Pixel(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t x, uint32_t y)
{
    return &rgba[(size_t(y) * width + x) * 4];
}

// Reads back the digit drawn at (x, y) with `scale`, or -1 when the pixels
// match no glyph.
int ReadDigit(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t x, uint32_t y, uint32_t scale)
{
    for (unsigned digit = 0; digit < 10; ++digit)
    {
        const uint8_t* glyph = DigitGlyph(digit);
        bool match = true;
        for (uint32_t row = 0; row < 5 && match; ++row)
            for (uint32_t col = 0; col < 3 && match; ++col)
            {
                const bool lit =
                    Pixel(rgba, width, x + col * scale + scale / 2, y + row * scale + scale / 2)[0] == 255;
                match = lit == bool(glyph[row] & (0b100 >> col));
            }
        if (match)
            return int(digit);
    }
    return -1;
}
} // namespace

TEST(HistoryImage, DigitsReadBackAsTheNumber)
{
    const uint32_t w = 64, h = 16;
    std::vector<uint8_t> rgba(w * h * 4, 0);
    const uint8_t white[4] = {255, 255, 255, 255};
    EXPECT_EQ(DrawNumber(rgba, w, h, 1, 1, 9075, 2, white), 4u * 4 * 2);
    const int expected[4] = {9, 0, 7, 5};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ReadDigit(rgba, w, 1 + uint32_t(i) * 8, 1, 2), expected[i]) << i;
    // Drawing past the edge is clipped, not written out of bounds.
    DrawNumber(rgba, w, h, 60, 14, 123456789, 3, white);
}

TEST(HistoryImage, BorderAndBarsFollowTheRecord)
{
    const uint32_t w = 320, h = 180;
    FrameRecord_t record;
    record.frameIndex = 42;
    record.hmdPose = glm::mat4(1.0f);
    record.hmdPose[3][0] = 1.0f; // a metre to the right: half the bar's reach
    record.hmdPoseValid = true;
    std::vector<uint8_t> valid = RenderFrameImage(record, w, h);
    ASSERT_EQ(valid.size(), size_t(w) * h * 4);
    EXPECT_EQ(Pixel(valid, w, 0, 0)[1], 200); // green border
    const uint32_t scale = h / 24, border = h / 64 < 1 ? 1 : h / 64;
    EXPECT_EQ(ReadDigit(valid, w, border * 4, border * 4, scale), 4);
    EXPECT_EQ(ReadDigit(valid, w, border * 4 + 4 * scale, border * 4, scale), 2);

    // The x bar: lit right of the centre up to a quarter of the width, not left of it.
    const uint32_t top = border * 4 + scale * 7, lane = (h - top - border) / 6;
    const uint32_t y = top + 1;
    EXPECT_EQ(Pixel(valid, w, w / 2 + w / 8, y)[2], 255);
    EXPECT_NE(Pixel(valid, w, w / 2 - w / 8, y)[2], 255);
    EXPECT_LT(lane, h);

    record.hmdPoseValid = false;
    record.hmdPose[3][0] = std::numeric_limits<float>::quiet_NaN();
    record.hmdPose[3][1] = 1e30f;
    std::vector<uint8_t> invalid = RenderFrameImage(record, w, h);
    EXPECT_EQ(Pixel(invalid, w, 0, 0)[0], 220); // red border

    // Degenerate sizes draw nothing and do not crash.
    EXPECT_TRUE(RenderFrameImage(record, 0, 10).empty());
    EXPECT_EQ(RenderFrameImage(record, 3, 2).size(), 24u);
}

TEST(HistoryImage, YawPitchRollOfSimpleRotations)
{
    const float quarter = float(M_PI / 2);
    float yaw, pitch, roll;
    // Turned left by 90 degrees about +Y: forward (-Z) becomes -X.
    glm::mat4 left(1.0f);
    left[0] = glm::vec4(std::cos(quarter), 0, -std::sin(quarter), 0);
    left[2] = glm::vec4(std::sin(quarter), 0, std::cos(quarter), 0);
    PoseToYawPitchRoll(left, &yaw, &pitch, &roll);
    EXPECT_NEAR(yaw, 90.0f, 1e-3);
    EXPECT_NEAR(pitch, 0.0f, 1e-3);
    EXPECT_NEAR(roll, 0.0f, 1e-3);
}
