/*
 * Builds the record of one outstanding frame request: it draws a fresh request id, copies what the
 * caller asked for and adds one to the process-wide count of renders made.
 */
#include "source/PendingRender.h"

#include "moxcore/utility/HighPrecisionTime.h"
#include "source/ZelMediaSource.h"

namespace ZelMedia {

PendingRender::PendingRender(RenderType type, const Guid& clientFrameHash,
                             moxmediatypes::TickTime time, const Tn::FrameFormat& format,
                             const Kw::BinaryData& importerPrefs, const pkRenderContext& context,
                             uint64_t frameNumber,
                             const ZelMediaProtocol::RenderableSourceIdentifier& identifier)
    : mRenderType(type),
      mRequestID(Guid::CreateUnique()),
      mClientFrameHash(clientFrameHash),
      mTime(time),
      mFrameFormat(format),
      mImporterPrefs(importerPrefs),
      mRenderContext(context),
      mFrameNumber(frameNumber),
      mSourceIdentifier(identifier) {
  // mStartTick stays 0 when measurement is off, so a reader of it must treat 0 as no start time.
  if (ZelMediaSource::IsPerformanceMeasurementEnabled())
    mStartTick = moxcore::utility::HighPrecisionTime::GetTickCount();
  detail::CountRenderMade();
}

PendingRender::~PendingRender() = default;

}  // namespace ZelMedia
