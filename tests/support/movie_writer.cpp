/*
 * Writes a Matroska clip with FFV1 video and, when spec.sound is set, stereo 16-bit PCM at 44100
 * Hz; the spec's callbacks produce every frame and sample. Writer owns every FFmpeg object, so
 * each early false return frees what was made. drain feeds one frame, or null to flush, to an
 * encoder and writes out every packet it yields. Streams are set up before avio_open and the
 * header, and each video frame follows its audio.
 */
#include "movie_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace {

struct Writer {
  AVFormatContext* format = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  AVStream* video_stream = nullptr;
  AVStream* audio_stream = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  ~Writer() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    if (format) {
      if (format->pb) avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }
};

// EAGAIN means the encoder wants more input, and EOF means a flush is done; packets are rescaled
// because the muxer may change the stream time base when it writes the header.
bool drain(Writer& w, AVCodecContext* codec, AVStream* stream, const AVFrame* frame) {
  if (avcodec_send_frame(codec, frame) < 0) return false;
  for (;;) {
    int got = avcodec_receive_packet(codec, w.packet);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
    if (got < 0) return false;
    av_packet_rescale_ts(w.packet, codec->time_base, stream->time_base);
    w.packet->stream_index = stream->index;
    if (av_interleaved_write_frame(w.format, w.packet) < 0) return false;
  }
}

}  // namespace

bool movie_clip_write(const std::string& path, const MovieClipSpec& spec) {
  Writer w;
  if (avformat_alloc_output_context2(&w.format, nullptr, "matroska", path.c_str()) < 0) return false;
  const AVCodec* ffv1 = avcodec_find_encoder(AV_CODEC_ID_FFV1);
  if (!ffv1) return false;
  w.video = avcodec_alloc_context3(ffv1);
  w.video->width = spec.width;
  w.video->height = spec.height;
  w.video->pix_fmt = AV_PIX_FMT_0RGB32;
  w.video->time_base = AVRational{1, spec.fps};
  w.video->framerate = AVRational{spec.fps, 1};
  w.video->thread_count = 1;
  // Containers that want codec headers up front get them as extradata.
  if (w.format->oformat->flags & AVFMT_GLOBALHEADER) w.video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(w.video, ffv1, nullptr) < 0) return false;
  w.video_stream = avformat_new_stream(w.format, nullptr);
  if (!w.video_stream || avcodec_parameters_from_context(w.video_stream->codecpar, w.video) < 0)
    return false;
  w.video_stream->time_base = w.video->time_base;
  w.video_stream->avg_frame_rate = AVRational{spec.fps, 1};

  // This is integer division: 25 fps gives 1764 samples a frame, while 24 fps gives 1837 and drops
  // half a sample each frame.
  const int samples_per_frame = 44100 / spec.fps;
  if (spec.sound) {
    const AVCodec* pcm = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
    if (!pcm) return false;
    w.audio = avcodec_alloc_context3(pcm);
    w.audio->sample_fmt = AV_SAMPLE_FMT_S16;
    w.audio->sample_rate = 44100;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(&w.audio->ch_layout, &stereo);
    w.audio->time_base = AVRational{1, 44100};
    if (avcodec_open2(w.audio, pcm, nullptr) < 0) return false;
    w.audio_stream = avformat_new_stream(w.format, nullptr);
    if (!w.audio_stream || avcodec_parameters_from_context(w.audio_stream->codecpar, w.audio) < 0)
      return false;
    w.audio_stream->time_base = w.audio->time_base;
  }
  if (avio_open(&w.format->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return false;
  if (avformat_write_header(w.format, nullptr) < 0) return false;
  w.frame = av_frame_alloc();
  w.packet = av_packet_alloc();
  if (!w.frame || !w.packet) return false;

  for (int f = 0; f < spec.frames; f++) {
    if (w.audio) {
      av_frame_unref(w.frame);
      w.frame->format = AV_SAMPLE_FMT_S16;
      w.frame->sample_rate = 44100;
      av_channel_layout_copy(&w.frame->ch_layout, &w.audio->ch_layout);
      w.frame->nb_samples = samples_per_frame;
      if (av_frame_get_buffer(w.frame, 0) < 0) return false;
      int16_t* out = reinterpret_cast<int16_t*>(w.frame->data[0]);
      // The callback gets the absolute sample index and writes left and right into the interleaved
      // buffer; pts counts samples in the 1/44100 time base.
      for (int i = 0; i < samples_per_frame; i++)
        spec.sound(f * samples_per_frame + i, &out[2 * i], &out[2 * i + 1]);
      w.frame->pts = int64_t(f) * samples_per_frame;
      if (!drain(w, w.audio, w.audio_stream, w.frame)) return false;
    }
    // The one AVFrame is reused, so the audio buffer is released before the video format is set
    // and a new buffer is taken.
    av_frame_unref(w.frame);
    w.frame->format = AV_PIX_FMT_0RGB32;
    w.frame->width = spec.width;
    w.frame->height = spec.height;
    if (av_frame_get_buffer(w.frame, 0) < 0) return false;
    for (int y = 0; y < spec.height; y++) {
      // Rows are addressed by linesize, which may exceed width * 4.
      uint32_t* row = reinterpret_cast<uint32_t*>(w.frame->data[0] + y * w.frame->linesize[0]);
      // Without a pixel callback, every frame is black.
      for (int x = 0; x < spec.width; x++) row[x] = spec.pixel ? spec.pixel(f, x, y) : 0;
    }
    w.frame->pts = f;
    if (!drain(w, w.video, w.video_stream, w.frame)) return false;
  }
  // Both encoders are flushed before the trailer is written.
  if (!drain(w, w.video, w.video_stream, nullptr)) return false;
  if (w.audio && !drain(w, w.audio, w.audio_stream, nullptr)) return false;
  return av_write_trailer(w.format) == 0;
}
