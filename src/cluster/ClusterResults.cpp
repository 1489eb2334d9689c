/*
 * Pairs each cluster result code with a descriptive text and hands out the rows as one table; a
 * code added to the header needs a row here to be described by it.
 */
#include "cluster/ClusterResults.h"

namespace ZelMedia {

namespace {

constexpr Olm::ResultInfo kClusterResults[] = {
    OLM_RESULT_ROW(kClusterStatus_PartStored, "the part was stored; more parts are awaited"),
    OLM_RESULT_ROW(kClusterStatus_OrphanDropped, "a part of no request was dropped"),
    OLM_RESULT_ROW(kClusterResult_PartsBroken, "a complete set of parts failed the check or copy"),
    OLM_RESULT_ROW(kClusterResult_PartRepeated, "a part with this number was already held"),
    OLM_RESULT_ROW(kClusterResult_MediaPending, "the sequence has pending media"),
};

}  // namespace

Olm::ResultTable ClusterResults() { return kClusterResults; }

}  // namespace ZelMedia
