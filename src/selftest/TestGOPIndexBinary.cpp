/*
 * Checks that a list of GOP time ranges survives the trip to bytes and back. A seed feeds a
 * generator, the generator builds a list, and the list is written to a buffer and read again,
 * either whole or cut short at a random length. Failures go to one shared recorder under a label
 * naming the seed, so a bad case can be run again with the same times. The constructor drives all
 * of it and throws only after the last seed.
 */
#include "selftest/TestGOPIndexBinary.h"

#include <algorithm>
#include <boost/random/uniform_int_distribution.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "moxcore/serialization/Serialization.h"

namespace ZelMedia::Test {
namespace ser = moxcore::serialization;
using ZelMediaProtocol::VideoGOPInfo;
using ZelMediaProtocol::VideoGOPInfoList;

// Draws the count first, then a start and an end for each entry. Each start is uniform over the
// range still left, so later entries tend to crowd toward the top of the tick range.
VideoGOPInfoList MakeRandomGOPIndex(boost::random::mt19937& generator) {
  const int64_t n = boost::random::uniform_int_distribution<int64_t>(1, 1000)(generator);
  int64_t low = 0;
  // Room for n GOPs of at least two ticks each below the largest tick count.
  int64_t high = std::numeric_limits<int64_t>::max() - 2 * n;
  VideoGOPInfoList list;
  list.reserve(size_t(n));
  for (int64_t i = 0; i < n; ++i) {
    const int64_t start = boost::random::uniform_int_distribution<int64_t>(low, high)(generator);
    const int64_t end =
        boost::random::uniform_int_distribution<int64_t>(start + 1, high + 1)(generator);
    list.emplace_back(moxmediatypes::TickTime::TicksToTime(start),
                      moxmediatypes::TickTime::TicksToTime(end),
                      moxcore::utility::Guid::CreateUnique());
    // Starting one tick past the last end keeps a gap between neighbours. As end is at most high +
    // 1, low is at most high + 2, which is the new high, so the next range is never empty. In the
    // last round high is max - 2, so end stays at or below max - 1 and nothing overflows.
    low = end + 1;
    high += 2;
  }
  std::sort(list.begin(), list.end());
  return list;
}

namespace {
std::string SeedLabel(int seed) { return "(seed " + std::to_string(seed) + ")"; }

// The first index at which the lists differ, or -1 when they are equal.
int64_t FirstDifference(const VideoGOPInfoList& a, const VideoGOPInfoList& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].mIdentifier != b[i].mIdentifier)
      return int64_t(i);
  }
  // When one list is a prefix of the other, the shorter length is the answer: sizes 3 and 5 with
  // equal leading entries give 3.
  return a.size() == b.size() ? -1 : int64_t(common);
}
}  // namespace

TestGOPIndexBinary::TestGOPIndexBinary() {
  for (int seed = 0; seed < 100; ++seed) runTest(seed);
  for (int seed = 100; seed < 200; ++seed) runExceptionTest(seed);
  // Must come after both loops, so that one failing seed does not hide the results of the others.
  mRecorder.ThrowIfFailed();
}

TestGOPIndexBinary::~TestGOPIndexBinary() = default;

void TestGOPIndexBinary::runTest(int seed) {
  boost::random::mt19937 generator(static_cast<uint32_t>(seed));
  const VideoGOPInfoList list = MakeRandomGOPIndex(generator);
  auto buffer = std::make_shared<std::vector<uint8_t>>();
  ZelMediaProtocol::ToBinary(list, buffer);

  const std::string json = ZelMediaProtocol::ToSerializerWrappedJSON(list);
  const ser::VariantPtr parsed = ser::JSONParse(json);
  // The null test has to precede the dereference. Anything but an object yields a null pointer,
  // which the check below reports as a failure.
  const ser::VariantPtr wrapped = parsed && ser::IsObject(*parsed)
                                      ? ser::GetVariantInObject(*parsed, "SerializerWrappedObject")
                                      : ser::VariantPtr();
  // Only the number of JSON entries is compared here; their values are compared for the binary
  // form alone.
  if (!wrapped || !ser::IsArray(*wrapped) || ser::AsArray(*wrapped).size() != list.size())
    mRecorder.Fail(SeedLabel(seed), "GOP index JSON text does not hold the list ");

  VideoGOPInfoList readBack;
  ZelMediaProtocol::FromBinary(buffer->data(), buffer->size(), readBack);
  const int64_t at = FirstDifference(list, readBack);
  if (at >= 0)
    mRecorder.Fail(SeedLabel(seed), "GOP index read back differs at entry " + std::to_string(at) +
                                        " of " + std::to_string(list.size()) + " ");
}

void TestGOPIndexBinary::runExceptionTest(int seed) {
  boost::random::mt19937 generator(static_cast<uint32_t>(seed));
  const VideoGOPInfoList list = MakeRandomGOPIndex(generator);
  auto buffer = std::make_shared<std::vector<uint8_t>>();
  ZelMediaProtocol::ToBinary(list, buffer);
  // The upper bound is size - 1, so at least one byte is missing. The list holds at least one
  // entry, which keeps that subtraction from being applied to an empty buffer.
  const size_t length =
      boost::random::uniform_int_distribution<size_t>(0, buffer->size() - 1)(generator);

  VideoGOPInfoList readBack;
  const std::string label = SeedLabel(seed) + " at length " + std::to_string(length);
  try {
    ZelMediaProtocol::FromBinary(buffer->data(), length, readBack);
    mRecorder.Fail(label, "Truncated GOP index read without an error ");
  } catch (const std::length_error&) {
    // Every entry before the cut must have been read as written.
    const size_t whole = length < 8 ? 0 : (length - 8) / 32;
    // readBack is inspected after the throw, so the reader has to leave the finished entries in
    // it.
    if (readBack.size() != whole ||
        FirstDifference(VideoGOPInfoList(list.begin(), list.begin() + long(whole)), readBack) >= 0)
      mRecorder.Fail(label, "Truncated GOP index kept wrong entries ");
  } catch (const std::exception& e) {
    // std::length_error also derives from std::exception, so its handler has to stand before this
    // one. Here typeid names the dynamic type that was thrown instead.
    mRecorder.Fail(label, std::string("Truncated GOP index raised ") + typeid(e).name() + " ");
  } catch (...) {
    mRecorder.Fail(label, "Truncated GOP index raised a non-standard exception ");
  }
}

}  // namespace ZelMedia::Test
