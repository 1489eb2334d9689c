/*
 * Wraps the JPEG XR library's C objects for whole-image encoding and decoding. A Bridge gives the
 * library a stream of its own kind whose callbacks reach the caller's Stream. Encode does
 * everything in one call, while a Decoder needs Open before Decode and keeps its bridge and codec
 * object in between. Failures come back as the step reached plus the library's error code.
 */
#include "jxr/JxrLib.h"

#include <cstring>

extern "C" {
#include <JXRGlue.h>
}

namespace jxr {

namespace {

// The library calls back through a WMPStream; ours forwards to a Stream.
struct Bridge {
  // Must stay the first member: Target casts the address of ws back to the whole Bridge.
  WMPStream ws;
  Stream* target;
};

Stream* Target(WMPStream* me) { return reinterpret_cast<Bridge*>(me)->target; }

ERR BridgeClose(WMPStream**) { return WMP_errSuccess; }
Bool BridgeEOS(WMPStream* me) { return Target(me)->AtEnd(); }
// Short reads are how the library meets the end of a stream; short writes are
// an overflow and stop the encoder.
ERR BridgeRead(WMPStream* me, void* pv, size_t cb) {
  Target(me)->Read(pv, cb);
  return WMP_errSuccess;
}
ERR BridgeWrite(WMPStream* me, const void* pv, size_t cb) {
  return Target(me)->Write(pv, cb) == cb ? WMP_errSuccess : WMP_errBufferOverflow;
}
// A refused seek is reported with the same code as a short write, as Stream returns no reason.
ERR BridgeSetPos(WMPStream* me, size_t pos) {
  return Target(me)->SetPos(pos) ? WMP_errSuccess : WMP_errBufferOverflow;
}
ERR BridgeGetPos(WMPStream* me, size_t* pos) {
  *pos = Target(me)->GetPos();
  return WMP_errSuccess;
}

void InitBridge(Bridge* b, Stream* s) {
  // Clears the whole struct, target included, so it has to precede the assignments.
  std::memset(b, 0, sizeof *b);
  b->target = s;
  b->ws.fMem = TRUE;
  b->ws.Close = BridgeClose;
  b->ws.EOS = BridgeEOS;
  b->ws.Read = BridgeRead;
  b->ws.Write = BridgeWrite;
  b->ws.SetPos = BridgeSetPos;
  b->ws.GetPos = BridgeGetPos;
}

PKPixelFormatGUID MakeGuid(uint8_t last) {
  PKPixelFormatGUID g;
  g.Data1 = 0x6fddc324;
  g.Data2 = 0x4e03;
  g.Data3 = 0x4bfe;
  const uint8_t tail[8] = {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, last};
  std::memcpy(g.Data4, tail, 8);
  return g;
}

// The entry refers to g by address, so g must live through the lookup; the temporary
// KnowsPixelFormat passes lasts until its full expression ends.
bool Lookup(const PKPixelFormatGUID& g, PKPixelInfo* pi) {
  std::memset(pi, 0, sizeof *pi);
  pi->pGUIDPixFmt = &g;
  return !Failed(PixelFormatLookup(pi, LOOKUP_FORWARD));
}

}  // namespace

void PixelFormatGuid(uint8_t lastByte, uint8_t out[16]) {
  PKPixelFormatGUID g = MakeGuid(lastByte);
  static_assert(sizeof g == 16);
  // Copies the struct as it lies in memory: on a little-endian machine Data1 0x6fddc324 becomes
  // the bytes 24 C3 DD 6F.
  std::memcpy(out, &g, 16);
}

bool KnowsPixelFormat(uint8_t lastByte) {
  PKPixelInfo pi;
  return Lookup(MakeGuid(lastByte), &pi);
}

Result Encode(Stream& out, const EncodeSettings& s, uint8_t* pixels, uint32_t stride) {
  // Stays at Step::None unless a step below fails, so returning it untouched means success.
  Result r;
  const PKPixelFormatGUID guid = MakeGuid(s.pixelFormatLastByte);
  PKPixelInfo pi;
  // Comes first because the colour format found here sets up the codec, and because nothing needs
  // releasing yet.
  if (!Lookup(guid, &pi)) return {Step::PixelFormat, WMP_errUnsupportedFormat};

  Bridge bridge;
  InitBridge(&bridge, &out);
  PKImageEncode* enc = nullptr;
  ERR err = PKImageEncode_Create_WMP(&enc);
  if (Failed(err) || !enc) return {Step::CreateCodec, err};

  CWMIStrCodecParam p;
  std::memset(&p, 0, sizeof p);
  // RGB input is coded as YUV 4:4:4 inside the codestream; other formats keep the colour format
  // from the lookup.
  p.cfColorFormat = pi.cfColorFormat == CF_RGB ? YUV_444 : pi.cfColorFormat;
  p.bdBitDepth = BD_LONG;
  p.olOverlap = OL_ONE;
  p.bfBitstreamFormat = SPATIAL;
  p.bProgressiveMode = FALSE;
  p.sbSubband = SB_ALL;
  p.uiDefaultQPIndex = s.quantizer;
  p.uiDefaultQPIndexAlpha = s.quantizer;
  p.uiTrimFlexBits = s.trimFlexbits ? 1 : 0;
  p.bUseHardTileBoundaries = TRUE;
  // The library's reader does not give back an alpha plane interleaved in
  // the image's codestream, so alpha is coded as the container's alpha image.
  p.uAlphaMode = s.alpha ? 2 : 0;

  // The chain stops at the first failure with its code in err. Initialize leads because it hands
  // the encoder its stream and parameters.
  if (Failed(err = enc->Initialize(enc, &bridge.ws, &p, sizeof p)) ||
      Failed(err = enc->SetPixelFormat(enc, guid)) ||
      Failed(err = enc->SetSize(enc, I32(s.width), I32(s.height))) ||
      Failed(err = enc->SetResolution(enc, 96.f, 96.f))) {
    r = {Step::Configure, err};
  } else if (Failed(err = enc->WritePixels(enc, s.height, pixels, stride))) {
    r = {Step::WriteImage, err};
  }
  // Release closes the stream; the bridge's Close leaves ours alone.
  enc->Release(&enc);
  return r;
}

struct Decoder::Impl {
  // Lives beside the codec object because the library goes on reading through it after Open
  // returns; the caller's Stream must last as long.
  Bridge bridge;
  PKImageDecode* dec = nullptr;
};

Decoder::Decoder() : mImpl(new Impl) {}

Decoder::~Decoder() {
  if (mImpl->dec) {
    // Keeps Release from closing the stream. The release itself must come before mImpl is deleted,
    // since the bridge is part of it.
    mImpl->dec->fStreamOwner = FALSE;
    mImpl->dec->Release(&mImpl->dec);
  }
  delete mImpl;
}

Result Decoder::Open(Stream& in, ContainerInfo* info) {
  InitBridge(&mImpl->bridge, &in);
  ERR err = PKImageDecode_Create_WMP(&mImpl->dec);
  if (Failed(err) || !mImpl->dec) {
    // Null marks the decoder as unopened for both Decode and the destructor.
    mImpl->dec = nullptr;
    return {Step::CreateCodec, err};
  }
  PKImageDecode* d = mImpl->dec;
  // On a parse error info is unchanged and the codec object stays for the destructor to release.
  if (Failed(err = d->Initialize(d, &mImpl->bridge.ws))) return {Step::ReadContainer, err};
  std::memcpy(info->pixelFormat, &d->guidPixFormat, 16);
  info->width = d->uWidth;
  info->height = d->uHeight;
  info->alpha = d->WMP.bHasAlpha != 0;
  info->imageOffset = d->WMP.wmiDEMisc.uImageOffset;
  info->imageBytes = d->WMP.wmiDEMisc.uImageByteCount;
  info->alphaOffset = d->WMP.wmiDEMisc.uAlphaOffset;
  info->alphaBytes = d->WMP.wmiDEMisc.uAlphaByteCount;
  return {};
}

// Writes the full width and height from the container, so the caller must size pixels and stride
// from the info Open returned.
Result Decoder::Decode(uint8_t* pixels, uint32_t stride) {
  PKImageDecode* d = mImpl->dec;
  if (!d) return {Step::CreateCodec, WMP_errNotInitialized};
  // Asking for a thumbnail as large as the image makes the library decode at full resolution.
  d->WMP.wmiI.cThumbnailWidth = d->uWidth;
  d->WMP.wmiI.cThumbnailHeight = d->uHeight;
  d->WMP.wmiI.bSkipFlexbits = FALSE;
  d->WMP.wmiI.cPostProcStrength = 0;
  d->WMP.wmiI.oOrientation = O_NONE;
  d->WMP.wmiSCP.sbSubband = SB_ALL;
  d->WMP.wmiSCP.uAlphaMode = d->WMP.bHasAlpha ? 2 : 0;
  // Has to follow the settings above, so that the alpha image is decoded with the same ones.
  d->WMP.wmiI_Alpha = d->WMP.wmiI;
  PKRect rect = {0, 0, I32(d->uWidth), I32(d->uHeight)};
  ERR err = d->Copy(d, &rect, pixels, stride);
  if (Failed(err)) {
    // A decode that stops part way leaves its coding contexts behind, and
    // Release does not free them.
    if (d->WMP.ctxSC) ImageStrDecTerm(d->WMP.ctxSC);
    if (d->WMP.ctxSC_Alpha) ImageStrDecTerm(d->WMP.ctxSC_Alpha);
    // Cleared so that the later Release finds no pointer to a freed context.
    d->WMP.ctxSC = nullptr;
    d->WMP.ctxSC_Alpha = nullptr;
    return {Step::ReadImage, err};
  }
  return {};
}

}  // namespace jxr
