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

#include "BenchInputs.h"
#include "core/ZelkEncoder.h"
#include "kit/KitImage.h"
#include "core/ZelkEncoderOptions.h"

namespace {

int RunCase(const char* name, const ZelkEncoderOptions& settings, const std::string& path,
            uint32_t width, uint32_t height) {
  CKitImage picture;
  if (!bench::MakeMapPicture(width, height, picture)) {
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

  ZelkEncoderOptions gif;  // defaults: GIF frames, mask 253
  ZelkEncoderOptions jpeg;
  jpeg.frameFormat = FrameFormat::Jpeg;
  jpeg.paletteColours = false;
  const struct {
    const char* name;
    ZelkEncoderOptions settings;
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
