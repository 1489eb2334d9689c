/*
 * Supplies XMP packets as text, either read from the source tree or built from events, and turns
 * text into binary data. ZEL_SOURCE_DIR has to be defined by the build.
 */
#pragma once
// Packets for the XMP tests: the fixtures of tests/data/xmp, and packets made
// from a list of history events.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kw/BinaryData.h"

namespace zeltest {

inline std::string ReadXMPFixture(const std::string& name) {
  // Binary mode keeps line ends as stored. A file that cannot be opened gives an empty string, not
  // an error.
  std::ifstream in(std::filesystem::path(ZEL_SOURCE_DIR) / "tests/data/xmp" / name,
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Kw::BinaryData ToBlob(const std::string& text) {
  return Kw::BinaryData(text.data(), text.size());
}

// The texts enter the packet as they are, so markup characters must come already escaped.
struct HistoryEvent {
  std::string action;
  std::string instanceID;
  std::optional<std::string> changed = std::nullopt;
};

// A wrapped packet whose history holds the events, oldest first.
inline std::string MakeHistoryPacket(const std::vector<HistoryEvent>& events,
                                     const std::string& stEvtPrefix = "stEvt") {
  std::string p =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
      "xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\" xmlns:" +
      stEvtPrefix +
      "=\"http://ns.adobe.com/xap/1.0/sType/ResourceEvent#\"><xmpMM:History><rdf:Seq>";
  // The prefix matches the one declared above, so any valid prefix names the same elements. No
  // events leave an empty sequence.
  for (const auto& e : events) {
    const std::string& s = stEvtPrefix;
    p += "<rdf:li rdf:parseType=\"Resource\"><" + s + ":action>" + e.action + "</" + s +
         ":action><" + s + ":instanceID>" + e.instanceID + "</" + s + ":instanceID>";
    // Unset leaves the element out; an empty string writes an empty element.
    if (e.changed) p += "<" + s + ":changed>" + *e.changed + "</" + s + ":changed>";
    p += "</rdf:li>";
  }
  return p + "</rdf:Seq></xmpMM:History></rdf:Description></rdf:RDF></x:xmpmeta>";
}

}  // namespace zeltest
