// image_load of a 1024x576 PNG and JPEG beside the bare library decode of the same file
// (read from disk, decoded into a new BGRA buffer, as any loader must produce one), so the
// engine's glue is a measured ratio.
#include <benchmark/benchmark.h>
#include "bench_folder.h"

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <png.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.h"
#include "graphics/image.h"
#include "image_writer.h"

namespace {

// The image size sets both the written test files and the bare decoders' buffers: each buffer is
// W*H*4 bytes, and each row starts W*4 bytes after the previous one. Changing W or H changes both
// sides together.
constexpr int W = 1024, H = 576;

// Builds the two test files once, in the bench folder, and sets g_settings.current_path to that
// folder with a trailing slash, because image_load is handed only the file name while the bare
// decoders join the folder and the name themselves.
struct Files {
  std::string folder, png, jpeg;
  Files() {
    folder = bench_folder("ostrevan_image_bench");
    std::filesystem::create_directories(folder);
    // A picture-like test image: smooth gradients with fine detail and a little noise.
    Bytes noise = pattern_bytes(static_cast<size_t>(W) * H, 1);
    Bytes rgb(static_cast<size_t>(W) * H * 3), rgba(static_cast<size_t>(W) * H * 4);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        size_t i = static_cast<size_t>(y) * W + x;
        // r and g stay within 128 ± 100, so 28..228; adding n (at most 7) gives at most 235, which
        // still fits a byte. b reaches 255*1023/1024 ≈ 254.75, which the cast truncates to 254.
        double r = 128 + 100 * std::sin(x / 90.0) * std::cos(y / 70.0);
        double g = 128 + 100 * std::sin((x + y) / 150.0);
        double b = 255.0 * x / W;
        uint8_t n = noise[i] & 7;
        // Alpha falls from 255 at x = 0 to 0 at x = 255 and then repeats every 256 columns, so the
        // PNG has real transparency to decode.
        uint8_t px[4] = {static_cast<uint8_t>(r + n), static_cast<uint8_t>(g + n),
                         static_cast<uint8_t>(b), static_cast<uint8_t>(255 - (x & 0xFF))};
        // The JPEG gets only the first three bytes of px, so it carries no alpha.
        std::memcpy(&rgb[i * 3], px, 3);
        std::memcpy(&rgba[i * 4], px, 4);
      }
    PngSpec png_spec;
    png_spec.width = W;
    png_spec.height = H;
    // Colour type 6 is PNG's truecolour with alpha, four bytes per pixel; bare_png relies on this
    // to fill W*4-byte rows without any expansion.
    png_spec.colour_type = 6;
    png_spec.pixels = rgba;
    JpegSpec jpeg_spec;
    jpeg_spec.width = W;
    jpeg_spec.height = H;
    jpeg_spec.pixels = rgb;
    png = write("bench.png", png_write(png_spec));
    jpeg = write("bench.jpg", jpeg_write(jpeg_spec));
    std::snprintf(g_settings.current_path, sizeof g_settings.current_path, "%s/",
                  folder.c_str());
  }
  std::string write(const char* name, const Bytes& bytes) {
    std::string path = folder + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    // Returns the bare name, not the path, because that is what image_load is given.
    return name;
  }
};

const Files& files() {
  // A function-local static is built on the first call only. BM_ImageLoad reaches it before its
  // timed loop, so writing the files is never timed.
  static Files f;
  return f;
}

Bytes read_file(const std::string& path) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  std::fseek(f, 0, SEEK_END);
  out.resize(static_cast<size_t>(std::ftell(f)));
  std::fseek(f, 0, SEEK_SET);
  // On a short read the bytes are dropped, so the caller gets an empty buffer, the same as when
  // the file fails to open.
  if (std::fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
  std::fclose(f);
  return out;
}

void BM_ImageLoad(benchmark::State& state, bool jpeg) {
  const Files& f = files();
  for (auto _ : state) {
    Image* image = image_load((jpeg ? f.jpeg : f.png).c_str());
    // A failed load skips the benchmark instead of timing failures.
    if (!image) {
      state.SkipWithError("image_load failed");
      break;
    }
    benchmark::DoNotOptimize(image->pixels);
    // Each image is released, so every timed load includes making a new image.
    image_release(&image);
  }
}

// The plain libpng decode: read the file, decode every row into one BGRA buffer.
bool bare_png(const char* path, png_bytep* rows) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by longjmp back to this point; the structs and the file are freed there
  // before returning false.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  // Swaps RGBA to BGRA so the output matches the engine's pixel order.
  png_set_bgr(png);
  png_read_update_info(png, info);
  // Decodes straight into the caller's rows; each row must hold W*4 bytes.
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return true;
}

void BM_BarePng(benchmark::State& state) {
  const std::string path = files().folder + "/" + files().png;
  // Only the row pointers are reused across iterations; the pixel buffer is allocated anew on each
  // iteration, as a loader would do.
  std::vector<png_bytep> rows(H);
  for (auto _ : state) {
    std::vector<uint8_t> out(static_cast<size_t>(W) * H * 4);
    for (int y = 0; y < H; ++y) rows[y] = out.data() + static_cast<size_t>(y) * W * 4;
    if (!bare_png(path.c_str(), rows.data())) {
      state.SkipWithError("libpng failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// The plain libjpeg decode of the file's bytes into one BGRA buffer.
void BM_BareJpeg(benchmark::State& state) {
  const std::string path = files().folder + "/" + files().jpeg;
  for (auto _ : state) {
    std::vector<uint8_t> out(static_cast<size_t>(W) * H * 4);
    // Reading the file sits inside the timed loop, so both sides pay for the disk read.
    Bytes data = read_file(path);
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), data.size());
    jpeg_read_header(&cinfo, TRUE);
    // JCS_EXT_BGRA is a libjpeg-turbo output space with four bytes per pixel, which matches out.
    cinfo.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
      // One scanline per call goes to row output_scanline, with a stride of W*4, so the decoded
      // width must equal W.
      JSAMPROW row = out.data() + static_cast<size_t>(cinfo.output_scanline) * W * 4;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK_CAPTURE(BM_ImageLoad, png, false)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePng)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImageLoad, jpeg, true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareJpeg)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
