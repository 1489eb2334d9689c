#pragma once
// Baseline sequential Huffman coding of 8x8 blocks (ITU-T T.81): coefficient
// blocks in natural order, DC predicted from the caller's last DC value, 0x00
// stuffed after every 0xFF byte. Readers and writers stay inside the buffers
// they are given.
#include "ipp/IppTypes.h"

struct IppiEncodeHuffmanSpec;
struct IppiDecodeHuffmanSpec;
struct IppiEncodeHuffmanState;
struct IppiDecodeHuffmanState;

// Tables from a BITS list (16 counts) and its HUFFVAL list. Refused
// (ippStsJPEGHuffTableErr) for more than 256 values or lengths that
// over-subscribe the code space.
IppStatus ippiEncodeHuffmanSpecInitAlloc_JPEG_8u(const Ipp8u* pListBits, const Ipp8u* pListVals,
                                                 IppiEncodeHuffmanSpec** ppSpec);
IppStatus ippiEncodeHuffmanSpecFree_JPEG_8u(IppiEncodeHuffmanSpec* pSpec);
IppStatus ippiDecodeHuffmanSpecInitAlloc_JPEG_8u(const Ipp8u* pListBits, const Ipp8u* pListVals,
                                                 IppiDecodeHuffmanSpec** ppSpec);
IppStatus ippiDecodeHuffmanSpecFree_JPEG_8u(IppiDecodeHuffmanSpec* pSpec);

IppStatus ippiEncodeHuffmanStateInitAlloc_JPEG_8u(IppiEncodeHuffmanState** ppState);
IppStatus ippiEncodeHuffmanStateInit_JPEG_8u(IppiEncodeHuffmanState* pState);
IppStatus ippiEncodeHuffmanStateFree_JPEG_8u(IppiEncodeHuffmanState* pState);
IppStatus ippiDecodeHuffmanStateInitAlloc_JPEG_8u(IppiDecodeHuffmanState** ppState);
IppStatus ippiDecodeHuffmanStateInit_JPEG_8u(IppiDecodeHuffmanState* pState);
IppStatus ippiDecodeHuffmanStateFree_JPEG_8u(IppiDecodeHuffmanState* pState);

// Codes one block of 64 coefficients (natural order) into [pDst, pDst +
// dstLenBytes) from *pDstCurrPos on, and sets *pLastDC to its DC. With
// bFlushState nonzero, pSrc is not read: the pending bits are padded with 1-bits
// to a byte boundary and written, and the state starts afresh.
// Errors: ippStsJPEGOutOfBufErr when the area is full (nothing is written past
// it); ippStsJPEGDCTRangeErr, with nothing written, for a DC difference beyond
// 11 bits or an AC value beyond 10; ippStsJPEGNoCodeErr for a symbol the table
// lacks.
IppStatus ippiEncodeHuffman8x8_JPEG_16s1u_C1(const Ipp16s* pSrc, Ipp8u* pDst, int dstLenBytes,
                                             int* pDstCurrPos, Ipp16s* pLastDC,
                                             const IppiEncodeHuffmanSpec* pDcTable,
                                             const IppiEncodeHuffmanSpec* pAcTable,
                                             IppiEncodeHuffmanState* pEncHuffState,
                                             int bFlushState);

// Decodes one block from [pSrc, pSrc + srcLenBytes) into pDst (natural order)
// and updates *pLastDC with 16-bit wrapping. Bits past the end read as 1 without
// touching memory, but a block that needs them fails (ippStsJPEGTruncatedErr).
// A marker in the data fails (ippStsJPEGMarkerErr); a final 0xFF may lack its
// 0x00. Unknown codes and runs past the block fail (ippStsJPEGBadCodeErr).
IppStatus ippiDecodeHuffman8x8_JPEG_1u16s_C1(const Ipp8u* pSrc, int srcLenBytes, int* pSrcCurrPos,
                                             Ipp16s* pDst, Ipp16s* pLastDC,
                                             const IppiDecodeHuffmanSpec* pDcTable,
                                             const IppiDecodeHuffmanSpec* pAcTable,
                                             IppiDecodeHuffmanState* pDecHuffState);
