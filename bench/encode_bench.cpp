// Converts a generated 8000 x 6000 map-like picture into a ZELK file with the
// default settings (GIF frames, zoom mask 253) and with true-colour JPEG
// frames; prints wall time, megapixels per second and peak memory per case.
// Each case runs in its own process so that its peak memory is its own.
//
// Usage: encode_bench [output folder] [width height]
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/ZelkEncoder.h"
#include "kit/KitImage.h"
#include "settings/ConversionSettings.h"

namespace {

uint32_t Hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Smooth colour gradients (land and water tints), a grid of thin dark lines,
// winding contour-like curves and scattered text-like blocks of 5 x 7 glyph
// cells. Deterministic: the same size always gives the same picture.
bool MakeMapPicture(uint32_t width, uint32_t height, CKitImage& image) {
  if (!image.Create(width, height, 24)) return false;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = image.GetRowFromTop(y);
    for (uint32_t x = 0; x < width; ++x) {
      int r = 150 + int(60 * x / width) - int(30 * y / height);
      int g = 170 + int(50 * y / height);
      int b = 120 + int(90 * (x + y) / (width + height));
      // Contour-like bands.
      const uint32_t band = (x / 3 + (y * y) / (height + 1) + (x * y) / (width * 4 + 1)) % 97;
      if (band == 0) r = g = b = 90;
      // Grid lines.
      if (x % 500 == 0 || y % 500 == 0) {
        r = 40;
        g = 40;
        b = 160;
      }
      // Text-like detail: glyph cells 6 x 8 in lines of labels.
      const uint32_t labelRow = y / 120, labelCol = x / 400;
      const uint32_t inY = y % 120, inX = x % 400;
      if (inY >= 50 && inY < 58 && inX < 240 && (Hash(labelRow * 7919 + labelCol) & 3) == 0) {
        const uint32_t glyph = Hash(labelRow * 100003 + labelCol * 131 + inX / 6);
        const uint32_t gx = inX % 6, gy = inY - 50;
        if (gx < 5 && gy < 7 && ((glyph >> (gx + 5 * (gy % 5))) & 1)) r = g = b = 20;
      }
      row[3 * x] = uint8_t(b < 0 ? 0 : (b > 255 ? 255 : b));
      row[3 * x + 1] = uint8_t(g < 0 ? 0 : (g > 255 ? 255 : g));
      row[3 * x + 2] = uint8_t(r < 0 ? 0 : (r > 255 ? 255 : r));
    }
  }
  return true;
}

int RunCase(const char* name, const ConversionSettings& settings, const std::string& path,
            uint32_t width, uint32_t height) {
  CKitImage picture;
  if (!MakeMapPicture(width, height, picture)) {
    std::fprintf(stderr, "%s: cannot make the picture\n", name);
    return 1;
  }
  CZelkEncoder encoder(settings, nullptr);
  const auto start = std::chrono::steady_clock::now();
  const bool ok = encoder.Encode(picture, path);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  FILE* f = std::fopen(path.c_str(), "rb");
  long fileSize = -1;
  if (f) {
    std::fseek(f, 0, SEEK_END);
    fileSize = std::ftell(f);
    std::fclose(f);
  }
  const double megapixels = double(width) * height / 1e6;
  std::printf("%-22s %ux%u  %s  wall %.3f s  %.2f MP/s  peak RSS %.1f MiB  file %.1f MiB\n", name,
              width, height, ok ? "ok" : "FAILED", seconds, megapixels / seconds,
              usage.ru_maxrss / 1024.0, fileSize / 1048576.0);
  std::fflush(stdout);
  ::unlink(path.c_str());
  ::unlink((path + ".bak").c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "";
  uint32_t width = 8000, height = 6000;
  if (argc > 3) {
    width = uint32_t(std::strtoul(argv[2], nullptr, 10));
    height = uint32_t(std::strtoul(argv[3], nullptr, 10));
  }
  if (folder.empty()) {
    char pattern[] = "/tmp/encode_benchXXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    folder = pattern;
  }

  ConversionSettings gif;  // defaults: GIF frames, mask 253
  ConversionSettings jpeg;
  jpeg.EncoderCode = 1;
  jpeg.ColorDepth = 1;
  const struct {
    const char* name;
    ConversionSettings settings;
  } cases[] = {{"gif default (253)", gif}, {"jpeg true colour", jpeg}};

  int failures = 0;
  for (const auto& c : cases) {
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) ::_exit(RunCase(c.name, c.settings, folder + "/bench.zelk", width, height));
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  if (argc <= 1) ::rmdir(folder.c_str());
  return failures == 0 ? 0 : 1;
}
