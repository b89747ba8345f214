// A movie frame decoded into a texture (the player's thread decodes and converts into its
// slot, the texture update copies it out) beside bare FFmpeg decoding plus sws_scale to BGRA
// of the same file, frame after frame. The ratio of the two is printed at the end.
#include <benchmark/benchmark.h>
#include "bench_folder.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "movie_writer.h"
#include "platform/clock.h"
#include "platform/movie.h"
#include "platform/sync.h"
#include "ratio.h"
#include "sound/movie.h"

namespace {

// Fifty frames at 25 fps make a two-second clip; FRAME_MS is 1000/25 = 40, the test-clock step for
// one frame.
constexpr int W = 640, H = 360, FRAMES = 50, FPS = 25;
constexpr uint32_t FRAME_MS = 1000 / FPS;

const std::string& clip_path() {
  // The lambda runs once, on the first call. If the clip cannot be written, the path is still
  // returned, and opening it fails later, which skips the benchmark.
  static std::string path = [] {
    std::string folder = bench_folder("ostrevan_movie_bench");
    std::filesystem::create_directories(folder);
    std::string file = folder + "/clip.mkv";
    MovieClipSpec spec;
    spec.width = W;
    spec.height = H;
    spec.frames = FRAMES;
    spec.fps = FPS;
    // Gradients that move from frame to frame, with some fine detail.
    spec.pixel = [](int f, int x, int y) {
      // Packs three bytes: bits 0..7, 8..15 and 16..23. For example, f=0, x=1, y=2 gives 3, 4 and
      // 1^2=3, which is 0x030403.
      return uint32_t((x * 3 + f * 5) & 255) | uint32_t((y * 2 + f) & 255) << 8 |
             uint32_t(((x ^ y) + f) & 255) << 16;
    };
    if (!movie_clip_write(file, spec)) std::fprintf(stderr, "movie_bench: cannot write the clip\n");
    return file;
  }();
  return path;
}

// Waits until the player's thread has its next frame decoded and waits on the clock for it.
bool wait_for_player(MoviePlayer* player) {
  // Uses a real steady-clock deadline, because the test clock moves only when the benchmark
  // advances it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    uint32_t id = movie_player_thread_id(player);
    // An id of 0 means the player's thread is not known yet. A finite wait left means that thread
    // is now waiting on the clock for its next frame.
    if (id && clock_wait_left(id) != WAIT_INFINITE) return true;
    std::this_thread::yield();
  }
  return false;
}

void BM_MovieTexture(benchmark::State& state) {
  // Switches to the test clock so frames come only when advanced; every exit restores the source
  // with clock_set_source(nullptr).
  clock_set_test(1000);
  MovieTexture* movie = movie_texture_open(("file:" + clip_path()).c_str(), 1, 0);
  if (!movie) {
    state.SkipWithError("the clip does not open");
    clock_set_source(nullptr);
    return;
  }
  const Handle events[2] = {movie_player_frame_event(movie->player),
                            movie_player_end_event(movie->player)};
  for (auto _ : state) {
    if (!wait_for_player(movie->player)) {
      state.SkipWithError("the player does not wait");
      break;
    }
    // Reset before advancing, so that a set event stands for a frame released by this advance and
    // not an earlier one.
    event_reset(events[0]);
    clock_advance(FRAME_MS);
    // A frame, or the end of the clip, which the update loops back to the first frame.
    if (wait_any_real(events, 2, 5000) == WAIT_TIMEOUT) {
      state.SkipWithError("no frame came");
      break;
    }
    movie_texture_update(movie, nullptr);
    movie->new_frame = 0;
  }
  movie_texture_close(&movie);
  clock_set_source(nullptr);
}

void BM_BareDecode(benchmark::State& state) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, clip_path().c_str(), nullptr, nullptr) < 0 ||
      avformat_find_stream_info(format, nullptr) < 0) {
    state.SkipWithError("the clip does not open");
    return;
  }
  int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec* codec = avcodec_find_decoder(format->streams[index]->codecpar->codec_id);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(context, format->streams[index]->codecpar);
  avcodec_open2(context, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* scaler = nullptr;
  std::vector<uint8_t> out(size_t(W) * H * 4);
  for (auto _ : state) {
    bool got = false;
    while (!got) {
      // Drains the decoder first and reads more packets only when it has no frame.
      if (avcodec_receive_frame(context, frame) == 0) {
        got = true;
        break;
      }
      if (av_read_frame(format, packet) < 0) {
        // At the end of the file, seeks back to the start and flushes, so the 50 frames repeat
        // without end, like the looping player.
        avformat_seek_file(format, index, INT64_MIN, 0, 0, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(context);
        continue;
      }
      // Packets of other streams are dropped; every packet is unreferenced either way.
      if (packet->stream_index == index) avcodec_send_packet(context, packet);
      av_packet_unref(packet);
    }
    // The cached context is rebuilt only when the input changes, so the scaler is made on the
    // first frame and reused afterwards.
    scaler = sws_getCachedContext(scaler, frame->width, frame->height, AVPixelFormat(frame->format),
                                  W, H, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    uint8_t* planes[4] = {out.data(), nullptr, nullptr, nullptr};
    int strides[4] = {W * 4, 0, 0, 0};
    sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
    // Returns the frame's buffers before the next avcodec_receive_frame.
    av_frame_unref(frame);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(scaler);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  avformat_close_input(&format);
}

}  // namespace

int main(int argc, char** argv) {
  // Real time is used because the decoding happens on the player's thread, which the calling
  // thread's CPU time would not count.
  ratio_register_rounds([](const std::string& round) {
    benchmark::RegisterBenchmark(("BM_MovieTexture" + round).c_str(), BM_MovieTexture)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_BareDecode" + round).c_str(), BM_BareDecode)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  });
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratio_print_heading();
  print_ratio(reporter, "movie frame into the texture / bare decode + sws_scale", "BM_MovieTexture",
              "BM_BareDecode", 1.1);
  benchmark::Shutdown();
  return 0;
}
