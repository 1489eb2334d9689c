// The metadata hash against a bare Exempi parse and free of the same packet:
// the host may ask for the hash of every clip when a project opens, and each
// hash parses the whole packet.
#include <benchmark/benchmark.h>
#include <exempi/xmp.h>

#include <string>

#include "BenchPeers.h"
#include "kw/BinaryData.h"
#include "mediainfo/ZelMediaXMPUtils.h"

namespace {

// A packet: a title, a description of the given size and `events`
// history events, one saved event in three touching "/metadata".
std::string MakePacket(int events, size_t descriptionBytes) {
  // The current InstanceID matches none of the history events' ids, which are numbers from 100000
  // up. The description is a run of plain letters, so it needs no XML escaping at any size.
  std::string p =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\" "
      "xmlns:stEvt=\"http://ns.adobe.com/xap/1.0/sType/ResourceEvent#\">"
      "<xmpMM:InstanceID>xmp.iid:current</xmpMM:InstanceID>"
      "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Clip A</rdf:li></rdf:Alt></dc:title>"
      "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">" +
      std::string(descriptionBytes, 'd') +
      "</rdf:li></rdf:Alt></dc:description><xmpMM:History><rdf:Seq>";
  for (int i = 0; i < events; ++i) {
    // With 4 events, 0 and 3 touch "/metadata" while 1 and 2 touch "/content".
    const char* changed = i % 3 == 0 ? "/metadata" : "/content";
    p += "<rdf:li rdf:parseType=\"Resource\"><stEvt:action>saved</stEvt:action>"
         "<stEvt:instanceID>xmp.iid:" +
         std::to_string(100000 + i) +
         "</stEvt:instanceID><stEvt:when>2026-12-01T10:00:00Z</stEvt:when>"
         "<stEvt:softwareAgent>ZelMedia bench</stEvt:softwareAgent><stEvt:changed>" +
         changed + "</stEvt:changed></rdf:li>";
  }
  return p +
         "</rdf:Seq></xmpMM:History></rdf:Description></rdf:RDF></x:xmpmeta>"
         "<?xpacket end=\"w\"?>";
}

// Each packet is built on the first call and kept until the process ends, so the returned
// reference stays valid. 0 picks the small packet, any other value the large one.
const std::string& Packet(int which) {
  static const std::string small = MakePacket(4, 280);
  static const std::string large = MakePacket(760, 4000);
  return which == 0 ? small : large;
}

void Label(benchmark::State& state, const std::string& packet) {
  // Runs after the timed loop, when the iteration count is final.
  state.SetBytesProcessed(state.iterations() * packet.size());
  state.SetLabel(std::to_string(packet.size()) + " bytes");
}

void BM_ComputeXMPHash(benchmark::State& state) {
  const std::string& text = Packet(static_cast<int>(state.range(0)));
  // Wrapped once before the loop, so this setup is not timed.
  const Kw::BinaryData packet(text.data(), text.size());
  uint32_t hash[4] = {};
  for (auto _ : state) {
    if (ZelMedia::XMPUtils::ComputeXMPHash(packet, "/metadata", hash) != 0) {
      state.SkipWithError("no hash");
      break;
    }
    benchmark::DoNotOptimize(hash);
  }
  Label(state, text);
}
BENCHMARK(BM_ComputeXMPHash)->Arg(0)->Arg(1);

void BM_ExempiParse(benchmark::State& state) {
  const std::string& text = Packet(static_cast<int>(state.range(0)));
  // Exempi must be initialised before xmp_new; doing it here keeps the cost out of the timing.
  xmp_init();
  for (auto _ : state) {
    XmpPtr meta = xmp_new(text.data(), text.size());
    if (!meta) {
      state.SkipWithError("no parse");
      break;
    }
    // Freed in every iteration, as the row measures parse and free together; otherwise each pass
    // would leak a parsed packet.
    xmp_free(meta);
  }
  Label(state, text);
}
BENCHMARK(BM_ExempiParse)->Arg(0)->Arg(1);

// The captured digit pairs rows of the same packet: BM_ComputeXMPHash/1 is compared with
// BM_ExempiParse/1.
const bool kPeers = zelbench::DeclarePeers("BM_ComputeXMPHash/(\\d) => BM_ExempiParse/\\1");

}  // namespace

BENCHMARK_MAIN();
