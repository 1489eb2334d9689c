// Reads one JSON record from a file (or standard input), parses it with the
// library's JSON model and writes it back in the library's form.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

constexpr const char* kUsage =
    "usage: zeljson [FILE]\n"
    "\n"
    "Parses one JSON record from FILE (standard input without it) with the library's JSON\n"
    "model and writes it back to standard output in the library's form: members in the\n"
    "model's order, no spaces. A text that is not JSON is named on standard error and the\n"
    "exit status is 1. Parse and write times are traced with ZELMEDIA_TRACE=\"zeljson=6\".\n"
    "\n"
    "  --help   this text\n";

}  // namespace

int main(int argc, char** argv) {
  // Help counts as a request when it is the sole argument; `zeljson --help x` has argc 3 and ends
  // in the usage error below. Exit status 2 means wrong usage, 1 an input that could not be read
  // or parsed.
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  if (argc == 2) {
    // With an error code passed in, is_directory does not throw: a path that does not exist gives
    // false here and is reported by the open check further down.
    std::error_code ec;
    // Reading a folder as a stream fails deep inside the stream library; say what it is instead.
    if (std::filesystem::is_directory(argv[1], ec)) {
      std::fprintf(stderr, "zeljson: %s is a folder, not a record file\n", argv[1]);
      return 1;
    }
    // Binary mode keeps the bytes as they are stored, without newline translation, so the traced
    // byte count is that of the file.
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "zeljson: cannot open %s\n", argv[1]);
      return 1;
    }
    try {
      // Stream buffer iterators take each byte as it is, whitespace included, where formatted
      // reading would skip it. They work on the buffer directly, so a failing read can surface
      // here as an exception. An empty file gives an empty vector, which goes on to the parser
      // like any other text.
      bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure& e) {
      std::fprintf(stderr, "zeljson: cannot read %s: %s\n", argv[1], e.what());
      return 1;
    }
    if (in.bad()) {
      std::fprintf(stderr, "zeljson: cannot read %s\n", argv[1]);
      return 1;
    }
  } else {
    // Standard input is read to its end before parsing starts, so at a terminal nothing happens
    // until end of file is typed.
    bytes->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::string text = ZelMedia::ToUTF8String(bytes);
  MOX_TRACE("zeljson", 6, "read " << text.size() << " bytes");

  try {
    // Three time points split the work: parsing lies between the first two, writing to a string
    // between the last two. Tracing and the output to the console fall outside both. The clock is
    // steady, so a change of the system time cannot distort the figures.
    auto start = std::chrono::steady_clock::now();
    ms::VariantPtr root = ms::JSONParse(text);
    auto parsed = std::chrono::steady_clock::now();
    std::string out = ms::GetJSONUTF8String(*root);
    auto written = std::chrono::steady_clock::now();
    using us = std::chrono::duration<double, std::micro>;
    // AsObject is reached just for an object, as the conditional guards it; other kinds are named
    // without a count. For {"a":1,"b":2} the line begins "parsed an object of 2 members in".
    MOX_TRACE("zeljson", 6,
              "parsed " << KindName(*root)
                        << (ms::IsObject(*root)
                                ? " of " + std::to_string(ms::AsObject(*root).size()) + " members"
                                : std::string())
                        << " in " << us(parsed - start).count() << " us, wrote " << out.size()
                        << " bytes in " << us(written - parsed).count() << " us");
    // Output waits until parsing and writing have both succeeded, so a text that fails to parse
    // leaves standard output empty.
    std::cout << out << '\n';
  } catch (const ms::ParseError& e) {
    MOX_TRACE("zeljson", 5, "parse error: " << e.what());
    std::fprintf(stderr, "zeljson: not a JSON record: %s\n", e.what());
    return 1;
  }
  return 0;
}
