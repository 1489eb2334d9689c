// `zelmedia-host make-media <folder> [--picture <png>]`: a folder of media to
// upload, the same bytes on every run, so that a landed copy can be checked
// against a fresh one.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostCommands.h"

namespace zelhost {

namespace fs = std::filesystem;

namespace {

// One row of the closing report. The name is relative to the target folder and also tells the
// writer where to put the file; the description is printed as it stands.
struct MadeFile {
  std::string name;
  std::string what;
};

// Errors are not reported here. A failed write marks the stream, and the callers test that mark
// once, at their closing flush.
void Write(std::ofstream& out, const void* data, size_t size) {
  out.write(static_cast<const char*>(data), std::streamsize(size));
}

// A ramp that moves one step a frame and a box that crosses the picture, in
// every plane, so that frames differ and a misplaced byte shows.
void WriteY4M(const fs::path& path, int width, int height, int frames) {
  // An existing file is emptied first, so a shorter clip leaves no old tail. A failed open shows
  // at the flush at the end.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string header = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                             " F24:1 Ip A1:1 C420jpeg\n";
  Write(out, header.data(), header.size());
  // 4:2:0 halves the colour planes in both directions. The halves are integer divisions, so width
  // and height must be even for the planes to match the header; both calls pass even sizes.
  const int cw = width / 2, ch = height / 2, box = height / 6;
  std::vector<uint8_t> y(size_t(width) * height), u(size_t(cw) * ch), v(size_t(cw) * ch);
  for (int f = 0; f < frames; ++f) {
    // The box starts in the top left corner and ends flush with the bottom right one. At 1920 x
    // 1080 it is 180 wide, so boxX runs from 0 to 1740 at frame 23, and 1740 + 180 is the full
    // width. The max keeps a one-frame clip from dividing by zero.
    const int boxX = (f * (width - box)) / std::max(1, frames - 1);
    const int boxY = (f * (height - box)) / std::max(1, frames - 1);
    for (int r = 0; r < height; ++r)
      for (int c = 0; c < width; ++c) {
        const bool inBox = c >= boxX && c < boxX + box && r >= boxY && r < boxY + box;
        // Luma stays within 16 to 235: the remainder is at most 219. The ramp shifts by 8 levels a
        // frame and wraps, so at column 0 frame 1 has 24 and frame 23 has 200.
        y[size_t(r) * width + c] = inBox ? 235 : uint8_t(16 + (c * 219 / width + 8 * f) % 220);
      }
    for (int r = 0; r < ch; ++r)
      for (int c = 0; c < cw; ++c) {
        // Both colour planes stay within 64 to 191, but U varies along the row and V down the
        // column, at different speeds, so exchanged planes can be told apart.
        u[size_t(r) * cw + c] = uint8_t(64 + (c * 128 / cw + 4 * f) % 128);
        v[size_t(r) * cw + c] = uint8_t(64 + (r * 128 / ch + 2 * f) % 128);
      }
    // Each frame is its marker followed by the whole Y, U and V planes in that order, with no
    // padding: 3,110,400 bytes after the marker at 1920 x 1080.
    Write(out, "FRAME\n", 6);
    Write(out, y.data(), y.size());
    Write(out, u.data(), u.size());
    Write(out, v.data(), v.size());
  }
  // This one test covers the open, the writes before it and the bytes still buffered, since a
  // stream keeps its failed state.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Writes the lowest bytes first whatever the machine's own order, and drops the bits above the
// requested count. 48000 is 0xBB80, so in four bytes it becomes 80 BB 00 00.
void PutLE(std::vector<uint8_t>& to, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) to.push_back(uint8_t(value >> (8 * i)));
}

// 440 Hz on the left, 660 Hz on the right, at half the full scale.
void WriteToneWAV(const fs::path& path, uint32_t rate, uint32_t seconds) {
  // All sizes are 32-bit, as the RIFF size fields are, so rate times seconds times 6 plus 36 must
  // fit. For 48000 and 20 that is 960,000 frames and 5,760,000 data bytes.
  const uint32_t channels = 2, bytesPerSample = 3, frames = rate * seconds;
  const uint32_t dataBytes = frames * channels * bytesPerSample;
  std::vector<uint8_t> header;
  // Copies exactly four characters and no terminator, so the text passed must have at least four.
  auto tag = [&](const char* t) { header.insert(header.end(), t, t + 4); };
  tag("RIFF");
  // The RIFF size counts what follows this field: 4 bytes for WAVE, 24 for the fmt chunk and 8 for
  // the data chunk's head make 36, plus the samples.
  PutLE(header, 36 + dataBytes, 4);
  tag("WAVE");
  tag("fmt ");
  PutLE(header, 16, 4);
  PutLE(header, 1, 2);  // integer PCM
  PutLE(header, channels, 2);
  PutLE(header, rate, 4);
  PutLE(header, rate * channels * bytesPerSample, 4);
  PutLE(header, channels * bytesPerSample, 2);
  PutLE(header, bytesPerSample * 8, 2);
  tag("data");
  PutLE(header, dataBytes, 4);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  Write(out, header.data(), header.size());
  std::vector<uint8_t> block;
  // Samples are gathered one second at a time, 288,000 bytes at 48 kHz, so memory use does not
  // grow with the length.
  block.reserve(size_t(rate) * channels * bytesPerSample);
  // 8388607 is the largest 24-bit sample value.
  const double amplitude = 0.5 * 8388607.0;
  for (uint32_t n = 0; n < frames; ++n) {
    for (double hz : {440.0, 660.0}) {
      const double phase = 2.0 * std::numbers::pi * hz * double(n) / double(rate);
      // The conversion to unsigned keeps the two's complement bits, and the low three bytes are
      // the 24-bit sample: -1 is stored as FF FF FF. The inner loop's order interleaves left
      // before right.
      PutLE(block, uint32_t(int32_t(std::lround(amplitude * std::sin(phase)))), 3);
    }
    if (block.size() >= size_t(rate) * channels * bytesPerSample) {
      Write(out, block.data(), block.size());
      block.clear();
    }
  }
  // Writes what is left of an unfinished second; with whole seconds the block is already empty.
  Write(out, block.data(), block.size());
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Colour bars over a grey ramp, with a grid: what a still looks like when no
// contact sheet of a playback run is at hand.
void WriteTestCard(const fs::path& path) {
  const int width = 960, height = 540;
  static const uint8_t kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235},
                                      {16, 235, 16},   {235, 16, 235}, {235, 16, 16},
                                      {16, 16, 235},   {16, 16, 16}};
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      uint8_t* p = &rgb[(size_t(r) * width + c) * 3];
      // The grid is tested first, so it lies over both the bars and the ramp. Lines fall on row
      // and column 0 and every 60 pixels after.
      if (r % 60 == 0 || c % 60 == 0) {
        p[0] = p[1] = p[2] = 128;
      } else if (r < height * 2 / 3) {
        // Maps the columns to eight bars of 120 pixels: column 119 gives 0, column 120 gives 1 and
        // column 959 gives 7.
        const uint8_t* bar = kBars[c * 8 / width];
        p[0] = bar[0];
        p[1] = bar[1];
        p[2] = bar[2];
      } else {
        p[0] = p[1] = p[2] = uint8_t(c * 255 / (width - 1));
      }
    }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  // The row stride counts components, which for 8-bit RGB is width * 3 bytes. The 0 asks for no
  // conversion to 8 bits, as the data already is.
  if (!png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), width * 3, nullptr))
    throw std::runtime_error("cannot write " + path.string() + ": " + image.message);
  png_image_free(&image);
}

}  // namespace

std::string MakeMediaUsage() { return "zelmedia-host make-media <folder> [--picture <png>]"; }

int MakeMediaCommand(const std::vector<std::string>& args) {
  fs::path folder, picture;
  // A `--picture` without a value, a second folder or an unknown option ends in the usage error.
  // `--help` wins as soon as it is reached, whatever valid arguments came before it.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help") {
      std::printf("usage: %s\n", MakeMediaUsage().c_str());
      return 0;
    } else if (args[i] == "--picture" && i + 1 < args.size()) {
      picture = args[++i];
    } else if (folder.empty() && !args[i].empty() && args[i][0] != '-') {
      folder = args[i];
    } else {
      std::fprintf(stderr, "usage: %s\n", MakeMediaUsage().c_str());
      return 2;
    }
  }
  if (folder.empty()) {
    std::fprintf(stderr, "usage: %s\n", MakeMediaUsage().c_str());
    return 2;
  }
  // Checked before the library loads and before folders are made, so a mistyped picture leaves
  // nothing behind.
  if (!picture.empty() && !fs::is_regular_file(picture)) {
    std::fprintf(stderr, "zelmedia-host: make-media: %s is not a file\n", picture.c_str());
    return 2;
  }
  LibrarySession library;
  try {
    // Folders that already exist are no error, so the command can be run again on the same target;
    // the target itself is created too.
    for (const char* sub : {"clips", "audio", "stills"}) fs::create_directories(folder / sub);
    // The writers below pick their paths by index, so the order here must match theirs. Sizes,
    // frame counts and durations in the texts are written by hand and must follow the arguments of
    // those calls.
    const std::vector<MadeFile> made = {
        {"clips/clip-01.y4m", "1920 x 1080 4:2:0, 24 frames of a moving pattern"},
        {"clips/clip-02.y4m", "1280 x 720 4:2:0, 48 frames of a moving pattern"},
        {"audio/tone-48k.wav", "20 s of a stereo 24-bit tone at 48 kHz"},
        {"stills/frames.png", picture.empty() ? "a test card" : "a copy of " + picture.string()},
    };
    WriteY4M(folder / made[0].name, 1920, 1080, 24);
    WriteY4M(folder / made[1].name, 1280, 720, 48);
    WriteToneWAV(folder / made[2].name, 48000, 20);
    // Without overwrite_existing the copy would throw on a second run, when the target file is
    // already there.
    if (picture.empty())
      WriteTestCard(folder / made[3].name);
    else
      fs::copy_file(picture, folder / made[3].name, fs::copy_options::overwrite_existing);
    uint64_t total = 0;
    for (const auto& f : made) {
      // Sizes are read back from the disk, and a file that is missing throws and turns the run
      // into a failure.
      const uint64_t size = fs::file_size(folder / f.name);
      total += size;
      std::printf("  %-20s %12llu bytes  %s\n", f.name.c_str(),
                  static_cast<unsigned long long>(size), f.what.c_str());
    }
    std::printf("made %zu files, %.1f MB in %s\n", made.size(), double(total) / 1e6,
                fs::absolute(folder).lexically_normal().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelmedia-host: make-media: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace zelhost
