// The movie player over libavformat, libavcodec, libswscale and libswresample.
//
// One thread per player reads packets and decodes under the work lock, then waits (with the
// lock released) until the clock reaches the decoded frame's time and puts it into the
// slot. Callers change the play state, and seek, under the same work lock, so the decoder
// and the demuxer are only ever used by one thread at a time.
#include "platform/movie.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kMaxSide = 4096;
// The demuxers a movie may come in: AVI, MPEG program and transport streams, MP4/MOV,
// Matroska/WebM, ASF and Ogg.
constexpr const char* kFormatWhitelist = "avi,mpeg,mpegts,mov,matroska,asf,ogg";
constexpr int64_t kUnitsPerMs = 10000;  // 100-ns units

}  // namespace

struct MoviePlayer {
  MovieOpenOptions options;
  AVFormatContext* format = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  int video_index = -1;
  int audio_index = -1;
  AVRational video_time_base{1, 1000};
  SwsContext* scaler = nullptr;
  SwrContext* resampler = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* decoded = nullptr;      // scratch for the decoder
  AVFrame* pending = nullptr;      // the next frame to show, once its time comes
  AVFrame* audio_frame = nullptr;
  std::vector<int16_t> audio_out;
  int video_width = 0, video_height = 0;
  int width = 0, height = 0;
  int64_t duration_ms = 0;
  int64_t frame_units = 0;         // one frame's length, for the end after the last frame

  // The work lock guards everything above while the thread decodes, and the play state
  // below.
  std::mutex work;
  bool running = false;
  bool have_pending = false;
  int64_t pending_units = 0;
  bool pending_is_end = false;     // the pending "frame" is the end of the stream
  bool ended = false;              // decoding reached the end; waits for a seek
  bool input_done = false;         // the demuxer has no more packets (the decoder drains)
  uint32_t base_clock = 0;         // clock_ms when the media time was base_units
  int64_t base_units = 0;
  int64_t shown_units = 0;         // position of the frame in the slot
  std::atomic<bool> quit{false};
  std::atomic<uint32_t> thread_id{0};
  std::atomic<bool> parked{false};  // waiting for a command, nothing on the clock

  // The slot.
  std::mutex slot_lock;
  std::vector<uint8_t> slot;
  int slot_stride = 0;
  uint32_t serial = 0;
  std::atomic<int64_t> position{0};

  Handle wake = 0;
  Handle frame_event = 0;
  Handle end_event = 0;
  std::atomic<int> ends{0};
  std::thread thread;
};

namespace {

int64_t units_of(int64_t pts, AVRational base) {
  if (pts == AV_NOPTS_VALUE) return 0;
  return av_rescale_q(pts, base, AVRational{1, 10000000});
}

int64_t frame_units_of(const MoviePlayer* p, const AVFrame* frame) {
  int64_t pts = frame->best_effort_timestamp;
  if (pts == AV_NOPTS_VALUE) pts = frame->pts;
  return units_of(pts, p->video_time_base);
}

// The media time the clock stands at while running.
int64_t clock_units(const MoviePlayer* p) {
  return p->base_units + int64_t(uint32_t(clock_ms() - p->base_clock)) * kUnitsPerMs;
}

// Sends the decoded sound of one audio frame through the resampler into the sink.
void deliver_audio(MoviePlayer* p, const AVFrame* frame) {
  if (!p->resampler || !p->options.audio_sink) return;
  int room = swr_get_out_samples(p->resampler, frame->nb_samples);
  if (room <= 0) return;
  p->audio_out.resize(size_t(room) * 2);
  uint8_t* out = reinterpret_cast<uint8_t*>(p->audio_out.data());
  int made = swr_convert(p->resampler, &out, room, const_cast<const uint8_t**>(frame->extended_data),
                         frame->nb_samples);
  if (made > 0) p->options.audio_sink(p->options.audio_context, p->audio_out.data(), made);
}

void decode_audio_packet(MoviePlayer* p, const AVPacket* packet) {
  if (!p->audio || avcodec_send_packet(p->audio, packet) < 0) return;
  while (avcodec_receive_frame(p->audio, p->audio_frame) == 0) {
    deliver_audio(p, p->audio_frame);
    av_frame_unref(p->audio_frame);
  }
}

// Decodes the next video frame into `decoded`; 1, or 0 at the end of the stream (or on an
// error that ends it). Audio packets met on the way go to the sink.
int decode_next(MoviePlayer* p) {
  for (;;) {
    int got = avcodec_receive_frame(p->video, p->decoded);
    if (got == 0) return 1;
    if (got != AVERROR(EAGAIN)) return 0;
    if (p->input_done) return 0;
    int read = av_read_frame(p->format, p->packet);
    if (read < 0) {
      p->input_done = true;
      avcodec_send_packet(p->video, nullptr);  // drain what the decoder still holds
      continue;
    }
    if (p->packet->stream_index == p->video_index) {
      int sent = avcodec_send_packet(p->video, p->packet);
      if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
        av_packet_unref(p->packet);
        return 0;
      }
    } else if (p->packet->stream_index == p->audio_index) {
      decode_audio_packet(p, p->packet);
    }
    av_packet_unref(p->packet);
  }
}

// Converts a decoded frame into the slot; 0 for a frame of another size (skipped).
int publish(MoviePlayer* p, const AVFrame* frame, int64_t units) {
  if (frame->width != p->video_width || frame->height != p->video_height) return 0;
  p->scaler = sws_getCachedContext(p->scaler, frame->width, frame->height,
                                   AVPixelFormat(frame->format), p->width, p->height,
                                   AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!p->scaler) return 0;
  {
    std::lock_guard<std::mutex> lock(p->slot_lock);
    uint8_t* planes[4] = {p->slot.data(), nullptr, nullptr, nullptr};
    int strides[4] = {p->slot_stride, 0, 0, 0};
    sws_scale(p->scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
    p->serial++;
  }
  p->shown_units = units;
  p->position.store(units);
  event_set(p->frame_event);
  return 1;
}

// Decodes the next frame into `pending` (or marks the end there). Under the work lock.
void fetch_pending(MoviePlayer* p) {
  for (;;) {
    if (!decode_next(p)) {
      p->have_pending = true;
      p->pending_is_end = true;
      p->pending_units = p->shown_units + p->frame_units;
      return;
    }
    int64_t units = frame_units_of(p, p->decoded);
    if (p->decoded->width != p->video_width || p->decoded->height != p->video_height) {
      av_frame_unref(p->decoded);
      continue;
    }
    av_frame_unref(p->pending);
    av_frame_move_ref(p->pending, p->decoded);
    p->have_pending = true;
    p->pending_is_end = false;
    p->pending_units = units;
    return;
  }
}

void push_end(MoviePlayer* p) {
  p->ended = true;
  p->ends.fetch_add(1);
  event_set(p->end_event);
}

void player_thread(MoviePlayer* p) {
  p->thread_id.store(thread_current_id());
  p->thread_id.notify_all();
  while (!p->quit.load()) {
    event_reset(p->wake);
    uint32_t wait_ms = WAIT_INFINITE;
    {
      std::lock_guard<std::mutex> lock(p->work);
      if (p->quit.load()) break;
      if (p->running && !p->ended) {
        if (!p->have_pending) fetch_pending(p);
        int64_t ahead = p->pending_units - clock_units(p);
        if (ahead > 0) {
          wait_ms = uint32_t((ahead + kUnitsPerMs - 1) / kUnitsPerMs);
        } else {
          p->have_pending = false;
          if (p->pending_is_end)
            push_end(p);
          else
            publish(p, p->pending, p->pending_units);
          av_frame_unref(p->pending);
          continue;
        }
      }
      // Set under the lock, so that a run that comes after it clears it before the wake:
      // a thread about to start work never counts as parked.
      p->parked.store(wait_ms == WAIT_INFINITE);
    }
    wait_one(p->wake, wait_ms);
  }
}

void wake(MoviePlayer* p) { event_set(p->wake); }

AVCodecContext* open_decoder(AVStream* stream) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return nullptr;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (!context) return nullptr;
  if (avcodec_parameters_to_context(context, stream->codecpar) < 0 ||
      avcodec_open2(context, codec, nullptr) < 0) {
    avcodec_free_context(&context);
    return nullptr;
  }
  context->pkt_timebase = stream->time_base;
  return context;
}

int open_resampler(MoviePlayer* p) {
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  AVChannelLayout in_layout;
  if (p->audio->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || p->audio->ch_layout.nb_channels <= 0)
    av_channel_layout_default(&in_layout, p->audio->ch_layout.nb_channels > 0 ? p->audio->ch_layout.nb_channels : 2);
  else if (av_channel_layout_copy(&in_layout, &p->audio->ch_layout) < 0)
    return 0;
  int made = swr_alloc_set_opts2(&p->resampler, &stereo, AV_SAMPLE_FMT_S16, MOVIE_AUDIO_RATE,
                                 &in_layout, p->audio->sample_fmt, p->audio->sample_rate, 0,
                                 nullptr);
  av_channel_layout_uninit(&in_layout);
  if (made < 0 || !p->resampler || swr_init(p->resampler) < 0) {
    swr_free(&p->resampler);
    return 0;
  }
  return 1;
}

void free_player(MoviePlayer* p) {
  av_frame_free(&p->decoded);
  av_frame_free(&p->pending);
  av_frame_free(&p->audio_frame);
  av_packet_free(&p->packet);
  sws_freeContext(p->scaler);
  swr_free(&p->resampler);
  avcodec_free_context(&p->video);
  avcodec_free_context(&p->audio);
  avformat_close_input(&p->format);
  if (p->wake > 0) handle_close(p->wake);
  if (p->frame_event > 0) handle_close(p->frame_event);
  if (p->end_event > 0) handle_close(p->end_event);
  delete p;
}

// Whether the name starts with a URL scheme: two or more of letters, digits, '+', '-' and
// '.' (the first a letter) and a ':'. One letter is a drive, not a scheme.
bool has_scheme(const char* name, size_t* length) {
  size_t i = 0;
  if (!((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) return false;
  while (name[i] && ((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= 'A' && name[i] <= 'Z') ||
                     (name[i] >= '0' && name[i] <= '9') || name[i] == '+' || name[i] == '-' ||
                     name[i] == '.'))
    i++;
  if (name[i] != ':' || i < 2) return false;
  *length = i;
  return true;
}

}  // namespace

int movie_resolve_name(const char* name, const char* current_path, std::string& native) {
  native.clear();
  if (!name || !*name) return 0;
  std::string path;
  size_t scheme = 0;
  if (has_scheme(name, &scheme)) {
    if (scheme != 4 || strncasecmp(name, "file", 4) != 0) return 0;
    path = name + 5;
  } else {
    path = std::string(current_path ? current_path : "") + name;
  }
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.empty()) return 0;
  return files_resolve(path.c_str(), native) && !files_is_folder(path.c_str());
}

MoviePlayer* movie_player_open(const char* native_path, const MovieOpenOptions& options) {
  if (!native_path || !*native_path) return nullptr;
  // The engine writes no log: FFmpeg's messages are kept quiet.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  MoviePlayer* p = new MoviePlayer;
  p->options = options;
  // The path goes to FFmpeg as a file URL, so no part of it is read as another protocol.
  std::string url = std::string("file:") + native_path;
  AVDictionary* settings = nullptr;
  av_dict_set(&settings, "protocol_whitelist", "file", 0);
  av_dict_set(&settings, "format_whitelist", kFormatWhitelist, 0);
  int opened = avformat_open_input(&p->format, url.c_str(), nullptr, &settings);
  av_dict_free(&settings);
  if (opened < 0) {
    free_player(p);
    return nullptr;
  }
  if (avformat_find_stream_info(p->format, nullptr) < 0) {
    free_player(p);
    return nullptr;
  }
  p->video_index = av_find_best_stream(p->format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (p->video_index < 0 || !(p->video = open_decoder(p->format->streams[p->video_index]))) {
    free_player(p);
    return nullptr;
  }
  AVStream* stream = p->format->streams[p->video_index];
  p->video_time_base = stream->time_base;
  if (options.audio_sink) {
    for (unsigned i = 0; i < p->format->nb_streams; i++)
      if (p->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        p->audio_index = int(i);
        break;
      }
    if (p->audio_index >= 0) {
      p->audio = open_decoder(p->format->streams[p->audio_index]);
      if (!p->audio || !open_resampler(p)) {
        avcodec_free_context(&p->audio);
        p->audio_index = -1;
      }
    }
  }
  for (unsigned i = 0; i < p->format->nb_streams; i++)
    if (int(i) != p->video_index && int(i) != p->audio_index)
      p->format->streams[i]->discard = AVDISCARD_ALL;

  p->packet = av_packet_alloc();
  p->decoded = av_frame_alloc();
  p->pending = av_frame_alloc();
  p->audio_frame = av_frame_alloc();
  p->wake = event_create(0);
  p->frame_event = event_create(0);
  p->end_event = event_create(0);
  if (!p->packet || !p->decoded || !p->pending || !p->audio_frame || p->wake <= 0 ||
      p->frame_event <= 0 || p->end_event <= 0) {
    free_player(p);
    return nullptr;
  }
  // The first frame tells the picture's real size.
  if (!decode_next(p)) {
    free_player(p);
    return nullptr;
  }
  p->video_width = p->decoded->width;
  p->video_height = p->decoded->height;
  p->width = options.out_width > 0 ? options.out_width : p->video_width;
  p->height = options.out_height > 0 ? options.out_height : p->video_height;
  if (p->video_width < 1 || p->video_width > kMaxSide || p->video_height < 1 ||
      p->video_height > kMaxSide || p->width > kMaxSide || p->height > kMaxSide) {
    free_player(p);
    return nullptr;
  }
  p->slot_stride = p->width * 4;
  p->slot.assign(size_t(p->slot_stride) * size_t(p->height), 0);
  if (p->format->duration != AV_NOPTS_VALUE && p->format->duration > 0)
    p->duration_ms = p->format->duration / 1000;
  AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
  p->frame_units = rate.num > 0 && rate.den > 0 ? av_rescale(10000000, rate.den, rate.num) : 400000;
  if (p->decoded->pkt_duration > 0)
    p->frame_units = units_of(p->decoded->pkt_duration, p->video_time_base);
  int64_t first = frame_units_of(p, p->decoded);
  if (!publish(p, p->decoded, first)) {
    free_player(p);
    return nullptr;
  }
  av_frame_unref(p->decoded);
  p->base_units = first;
  p->thread = std::thread(player_thread, p);
  // The thread's id is known before the player is handed out (tests watch its waits).
  p->thread_id.wait(0);
  return p;
}

void movie_player_close(MoviePlayer* p) {
  if (!p) return;
  p->quit.store(true);
  wake(p);
  if (p->thread.joinable()) p->thread.join();
  free_player(p);
}

int movie_player_video_width(const MoviePlayer* p) { return p ? p->video_width : 0; }
int movie_player_video_height(const MoviePlayer* p) { return p ? p->video_height : 0; }
int movie_player_width(const MoviePlayer* p) { return p ? p->width : 0; }
int movie_player_height(const MoviePlayer* p) { return p ? p->height : 0; }
int64_t movie_player_duration_ms(const MoviePlayer* p) { return p ? p->duration_ms : 0; }
int movie_player_has_audio(const MoviePlayer* p) { return p && p->audio ? 1 : 0; }

void movie_player_run(MoviePlayer* p) {
  if (!p) return;
  {
    std::lock_guard<std::mutex> lock(p->work);
    if (p->running) return;
    p->running = true;
    p->parked.store(false);
    p->base_clock = clock_ms();
  }
  wake(p);
}

void movie_player_pause(MoviePlayer* p) {
  if (!p) return;
  {
    std::lock_guard<std::mutex> lock(p->work);
    if (!p->running) return;
    p->base_units = clock_units(p);
    p->running = false;
  }
  wake(p);
}

int movie_player_is_running(const MoviePlayer* p) {
  if (!p) return 0;
  std::lock_guard<std::mutex> lock(const_cast<MoviePlayer*>(p)->work);
  return p->running ? 1 : 0;
}

int64_t movie_player_seek(MoviePlayer* p, int64_t position) {
  if (!p) return 0;
  if (position < 0) position = 0;
  int64_t result;
  {
    std::lock_guard<std::mutex> lock(p->work);
    int64_t target = av_rescale_q(position, AVRational{1, 10000000}, p->video_time_base);
    if (p->format->streams[p->video_index]->start_time != AV_NOPTS_VALUE)
      target += p->format->streams[p->video_index]->start_time;
    avformat_seek_file(p->format, p->video_index, INT64_MIN, target, target, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(p->video);
    if (p->audio) avcodec_flush_buffers(p->audio);
    if (p->resampler) swr_init(p->resampler);
    p->input_done = false;
    p->ended = false;
    p->have_pending = false;
    av_frame_unref(p->pending);
    // Forward to the first frame at or after the target; the last one when the stream ends
    // before it.
    bool have = false;
    while (decode_next(p)) {
      int64_t units = frame_units_of(p, p->decoded);
      if (p->decoded->width != p->video_width || p->decoded->height != p->video_height) {
        av_frame_unref(p->decoded);
        continue;
      }
      av_frame_unref(p->pending);
      av_frame_move_ref(p->pending, p->decoded);
      p->pending_units = units;
      have = true;
      if (units >= position) break;
    }
    if (have) publish(p, p->pending, p->pending_units);
    av_frame_unref(p->pending);
    // A stream that ended on the way plays on from its end (and reports it).
    result = p->shown_units;
    p->base_units = result;
    p->base_clock = clock_ms();
  }
  wake(p);
  return result;
}

uint32_t movie_player_thread_id(const MoviePlayer* p) { return p ? p->thread_id.load() : 0; }
int movie_player_parked(const MoviePlayer* p) { return p && p->parked.load() ? 1 : 0; }

int64_t movie_player_position(const MoviePlayer* p) { return p ? p->position.load() : 0; }

Handle movie_player_frame_event(const MoviePlayer* p) { return p ? p->frame_event : HANDLE_NONE; }
Handle movie_player_end_event(const MoviePlayer* p) { return p ? p->end_event : HANDLE_NONE; }

int movie_player_take_end(MoviePlayer* p) {
  if (!p) return 0;
  int n = p->ends.load();
  while (n > 0 && !p->ends.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 1) event_reset(p->end_event);
  if (p->ends.load() > 0) event_set(p->end_event);
  return n > 0 ? 1 : 0;
}

const uint8_t* movie_player_lock_frame(MoviePlayer* p, int* stride, uint32_t* serial) {
  if (!p) return nullptr;
  p->slot_lock.lock();
  if (stride) *stride = p->slot_stride;
  if (serial) *serial = p->serial;
  return p->slot.data();
}

void movie_player_unlock_frame(MoviePlayer* p) {
  if (p) p->slot_lock.unlock();
}
