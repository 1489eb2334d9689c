#pragma once
// Element offsets (int16 values) inside the MCU buffer. A 16x16 plane is a
// left half of 16 rows x 8 values, then the right half; an 8-wide chroma
// plane is stored row by row.
namespace DCTCodec::MCULayout {

constexpr int kPlane16 = 256;  // values of a 16x16 plane
constexpr int kRightHalf = 128;
// 4:2:0: luma, first chroma, second chroma.
constexpr int k420Chroma0 = 256, k420Chroma1 = 320, k420Values = 384;
// 4:2:2: chroma planes 8 wide and 16 rows.
constexpr int k422Chroma0 = 256, k422Chroma1 = 384, k422Values = 512;
// 4:4:4: three 16x16 planes.
constexpr int k444Chroma0 = 256, k444Chroma1 = 512, k444Values = 768;
// 4:2:0 with alpha: alpha, luma, chroma.
constexpr int k4420Luma = 256, k4420Chroma0 = 512, k4420Chroma1 = 576, k4420Values = 640;

// Index of sample (x, y) of a 16x16 plane.
constexpr int Plane16(int x, int y) { return (x < 8 ? 0 : kRightHalf) + y * 8 + (x & 7); }

}  // namespace DCTCodec::MCULayout
