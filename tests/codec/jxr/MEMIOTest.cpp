/*
 * Drives one memory-backed stream through reads, seeks and a write that meet the end of an 8-byte
 * buffer, then tries the file-style functions and a negative size.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "codec/jxr/MEMIO.h"

using namespace JXRCodec;

namespace {

TEST(MEMIO, CutsReadsAndSeeksAtTheEnd) {
  uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  MEMIO io;
  io.Init(buf, 8);
  uint8_t out[16] = {};
  EXPECT_EQ(io.fread(out, 3, 2), 6u);
  EXPECT_EQ(io.ftell(), 6);
  EXPECT_EQ(io.fread(out, 1, 16), 2u);
  EXPECT_EQ(io.fread(out, 1, 16), 0u);
  EXPECT_EQ(io.fseek(100), 8u);
  EXPECT_EQ(io.fseek(2), 2u);
  const uint8_t in[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_FALSE(io.cut);
  // From position 2 only 6 of the 10 bytes fit; the result counts bytes, not 2-byte elements.
  EXPECT_EQ(io.fwrite(in, 2, 5), 6u);
  EXPECT_TRUE(io.cut);
  EXPECT_EQ(io.highWater, 8u);
  EXPECT_EQ(MEMIO::fopen("codedtiles.tmp", "wb"), nullptr);
  EXPECT_EQ(MEMIO::fclose(nullptr), 0);
  EXPECT_EQ(MEMIO::remove("codedtiles.tmp"), 0);
  io.Init(buf, -4);
  EXPECT_EQ(io.size, 0u);
}

}  // namespace
