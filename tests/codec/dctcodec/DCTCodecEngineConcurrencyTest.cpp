#include <gtest/gtest.h>

#include "DCTEngineSupport.h"
#include "codec/dct/DCTCodec.h"

namespace DCTCodec {
namespace {

// Workers share the row counter, the write offset and the callback; the
// segments and pixels must not depend on how rows are spread over them.
TEST(DCTCodecEngineConcurrency, WorkersGiveTheSameSegmentsAndPixels) {
  for (int mbaff : {0, 1}) {
    DCTTest::Picture pic(4, 200, 96);
    pic.FillTexture(8, mbaff != 0);
    DCTTest::CollectingCallback serialPieces, parallelPieces;
    auto serial = DCTTest::Encode(pic, kFormatYUV420, 85, mbaff, mbaff, 1, 0, &serialPieces);
    auto parallel = DCTTest::Encode(pic, kFormatYUV420, 85, mbaff, mbaff, 4, 0, &parallelPieces);
    ASSERT_EQ(Olm::kSuccess, serial.result);
    ASSERT_EQ(Olm::kSuccess, parallel.result);
    EXPECT_EQ(DCTTest::SegmentsByRow(serial.stream), DCTTest::SegmentsByRow(parallel.stream));
    EXPECT_EQ(serialPieces.pieces.size(), parallelPieces.pieces.size());

    DCTTest::Picture one(4, 200, 96), four(4, 200, 96);
    ASSERT_EQ(Olm::kSuccess, DCTTest::Decode(parallel.stream, one, 1));
    ASSERT_EQ(Olm::kSuccess, DCTTest::Decode(parallel.stream, four, 4));
    EXPECT_EQ(99.0, one.Psnr(four));
    EXPECT_TRUE(four.GuardsIntact());
  }
}

}  // namespace
}  // namespace DCTCodec
