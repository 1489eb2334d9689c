// Reads one JSON record from a file (or standard input), parses it with the
// library's JSON model and writes it back in the library's form.
//   zeljson [file]        traces: ZELMEDIA_TRACE="zeljson=6"
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

#include "cluster/NetworkUtils.h"
#include "moxcore/serialization/Serialization.h"
#include "moxcore/trace/Trace.h"

namespace ms = moxcore::serialization;

namespace {

const char* KindName(const ms::Variant& v) {
  if (ms::IsObject(v)) return "an object";
  if (ms::IsArray(v)) return "an array";
  if (ms::IsNull(v)) return "null";
  if (v.type() == typeid(std::string)) return "a string";
  if (v.type() == typeid(bool)) return "a bool";
  if (v.type() == typeid(double)) return "a double";
  return "an integer";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [file]\n", argv[0]);
    return 2;
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  if (argc == 2) {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "zeljson: cannot open %s\n", argv[1]);
      return 1;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    bytes->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::string text = ZelMedia::ToUTF8String(bytes);
  MOX_TRACE("zeljson", 6, "read " << text.size() << " bytes");

  try {
    auto start = std::chrono::steady_clock::now();
    ms::VariantPtr root = ms::JSONParse(text);
    auto parsed = std::chrono::steady_clock::now();
    std::string out = ms::GetJSONUTF8String(*root);
    auto written = std::chrono::steady_clock::now();
    using us = std::chrono::duration<double, std::micro>;
    MOX_TRACE("zeljson", 6,
              "parsed " << KindName(*root)
                        << (ms::IsObject(*root)
                                ? " of " + std::to_string(ms::AsObject(*root).size()) + " members"
                                : std::string())
                        << " in " << us(parsed - start).count() << " us, wrote " << out.size()
                        << " bytes in " << us(written - parsed).count() << " us");
    std::cout << out << '\n';
  } catch (const ms::ParseError& e) {
    MOX_TRACE("zeljson", 5, "parse error: " << e.what());
    std::fprintf(stderr, "zeljson: not a JSON record: %s\n", e.what());
    return 1;
  }
  return 0;
}
