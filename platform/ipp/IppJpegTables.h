#pragma once
// The example Huffman tables of ITU-T T.81 Annex K as BITS (codes of each
// length 1..16) and HUFFVAL lists, and the zig-zag order of Figure A.6.
#include "ipp/IppTypes.h"

namespace IppJpeg {

extern const Ipp8u kDcLuminanceBits[16];  // Table K.3
extern const Ipp8u kDcLuminanceValues[12];
extern const Ipp8u kDcChrominanceBits[16];  // Table K.4
extern const Ipp8u kDcChrominanceValues[12];
extern const Ipp8u kAcLuminanceBits[16];  // Table K.5
extern const Ipp8u kAcLuminanceValues[162];
extern const Ipp8u kAcChrominanceBits[16];  // Table K.6
extern const Ipp8u kAcChrominanceValues[162];

// Natural (row-major) index of zig-zag position k.
extern const Ipp8u kZigZagToNatural[64];

}  // namespace IppJpeg
