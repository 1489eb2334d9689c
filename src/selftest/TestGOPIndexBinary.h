#pragma once
// Exported driver for the binary GOP-index form: its constructor writes 100
// random GOP indexes and reads each back whole, then 100 more read back from a
// truncated buffer. It throws SelfTestFailure listing every check that failed.
#include <boost/random/mersenne_twister.hpp>

#include "Export.h"
#include "cluster/VideoGOPInfo.h"
#include "selftest/SelfTestFailure.h"

namespace ZelMedia::Test {

// A GOP index that ascends strictly and never overlaps, drawn from the
// generator; the same seed gives the same times on every machine (the Guids
// are new on every call).
ZelMediaProtocol::VideoGOPInfoList MakeRandomGOPIndex(boost::random::mt19937& generator);

class ZELMEDIA_EXPORT TestGOPIndexBinary {
 public:
  TestGOPIndexBinary();
  ~TestGOPIndexBinary();

 private:
  void runTest(int seed);
  void runExceptionTest(int seed);

  SelfTestRecorder mRecorder;
};

}  // namespace ZelMedia::Test
