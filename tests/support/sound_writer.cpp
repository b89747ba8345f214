/*
 * Builds audio fixtures as byte vectors. Little-endian helpers assemble RIFF files from chunk
 * lists, two generators make PCM samples, and ogg_write encodes 16-bit PCM to Ogg Vorbis through
 * libvorbis and libogg, returning an empty vector when the encoder can't be set up.
 */
#include "sound_writer.h"

#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

void put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void put_id(Bytes& b, const char* id) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(id[i]));
}

}  // namespace

Bytes wav_fmt_body(const WavFormat& f, size_t extra) {
  // A negative block or avg_bytes means the value is derived: 2 channels of 16 bits give block 4,
  // and at 44,100 Hz avg is 176,400.
  const int block = f.block >= 0 ? f.block : f.channels * f.bits / 8;
  const int64_t avg = f.avg_bytes >= 0 ? f.avg_bytes : int64_t(f.rate) * block;
  Bytes b;
  put16(b, f.tag);
  put16(b, f.channels);
  put32(b, f.rate);
  put32(b, uint32_t(avg));
  put16(b, uint32_t(block));
  put16(b, f.bits);
  // The extra zero bytes follow the 16 standard bytes.
  b.resize(b.size() + extra, 0);
  return b;
}

Bytes riff_write(const std::vector<WavChunk>& chunks, const char* riff, const char* wave) {
  Bytes body;
  for (const WavChunk& c : chunks) {
    put_id(body, c.id.c_str());
    // A declared size of 0 or more is written in place of the real one, so a chunk's header can
    // disagree with its body.
    put32(body, uint32_t(c.declared >= 0 ? c.declared : int64_t(c.body.size())));
    body.insert(body.end(), c.body.begin(), c.body.end());
    // An odd body gets a pad byte that the chunk size does not count.
    if (c.body.size() & 1) body.push_back(0);
  }
  Bytes out;
  put_id(out, riff);
  // The RIFF size counts the form type's four bytes plus all chunks.
  put32(out, uint32_t(body.size() + 4));
  put_id(out, wave);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes wav_write(const WavFormat& format, const Bytes& pcm) {
  return riff_write({{"fmt ", wav_fmt_body(format)}, {"data", pcm}});
}

Bytes wav_write_ffmpeg(const WavFormat& format, const Bytes& pcm) {
  const char tool[] = "Lavf58.76.100";  // with its NUL: 14 bytes
  // This is an INFO list holding one ISFT subchunk whose size word, 14, covers the tool string
  // with its NUL; 12 + 14 = 26 bytes, so no pad byte is needed.
  Bytes list = {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 14, 0, 0, 0};
  list.insert(list.end(), tool, tool + sizeof tool);
  return riff_write({{"fmt ", wav_fmt_body(format)}, {"LIST", list}, {"data", pcm}});
}

Bytes pcm_pattern(int channels, int bits, int frames, uint32_t seed) {
  Bytes out;
  uint32_t s = seed;
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      // A linear congruential step; bits 16..30 give the sample, offset by 1,000 per channel so
      // that channels differ.
      s = s * 1103515245u + 12345u;
      const int v = int((s >> 16) & 0x7FFF) - 16384 + c * 1000;  // -16384..17383
      if (bits == 8) {
        // 8-bit samples are unsigned around 128: v = -16384 gives 64.
        out.push_back(uint8_t(128 + v / 256));
      } else {
        put16(out, uint16_t(int16_t(v)));
      }
    }
  }
  return out;
}

Bytes pcm_sine(int channels, uint32_t rate, int frames, double hz, int amplitude) {
  Bytes out;
  for (int i = 0; i < frames; ++i) {
    // Every channel gets the same sample; at 44,100 Hz, a 441 Hz tone repeats every 100 frames.
    const int v = int(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
    for (int c = 0; c < channels; ++c) put16(out, uint16_t(int16_t(v)));
  }
  return out;
}

Bytes ogg_write(int channels, uint32_t rate, const Bytes& pcm16) {
  Bytes out;
  vorbis_info vi;
  vorbis_info_init(&vi);
  if (vorbis_encode_init_vbr(&vi, channels, long(rate), 0.4f) != 0) {
    vorbis_info_clear(&vi);
    return out;
  }
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  vorbis_dsp_state vd;
  vorbis_block vb;
  vorbis_analysis_init(&vd, &vi);
  vorbis_block_init(&vd, &vb);
  ogg_stream_state os;
  ogg_stream_init(&os, 12345);
  ogg_packet header, comments, codebooks;
  vorbis_analysis_headerout(&vd, &vc, &header, &comments, &codebooks);
  ogg_stream_packetin(&os, &header);
  ogg_stream_packetin(&os, &comments);
  ogg_stream_packetin(&os, &codebooks);
  ogg_page page;
  auto emit = [&](const ogg_page& p) {
    out.insert(out.end(), p.header, p.header + p.header_len);
    out.insert(out.end(), p.body, p.body + p.body_len);
  };
  while (ogg_stream_flush(&os, &page) != 0) emit(page);
  const size_t frames = pcm16.size() / (2 * size_t(channels));
  size_t done = 0;
  bool eos = false;
  while (!eos) {
    const size_t chunk = frames - done < 1024 ? frames - done : 1024;
    // Once all frames are fed, writing 0 marks the end of input, and the loop runs until the page
    // carrying end-of-stream is emitted; empty PCM takes this path at once.
    if (chunk == 0) {
      vorbis_analysis_wrote(&vd, 0);
    } else {
      float** buffer = vorbis_analysis_buffer(&vd, int(chunk));
      for (size_t i = 0; i < chunk; ++i)
        for (int c = 0; c < channels; ++c) {
          const size_t at = ((done + i) * channels + c) * 2;
          // Input frames interleave the channels, and each sample is scaled by 1/32768 for the
          // encoder.
          const int16_t s = int16_t(uint16_t(pcm16[at] | pcm16[at + 1] << 8));
          buffer[c][i] = s / 32768.0f;
        }
      vorbis_analysis_wrote(&vd, int(chunk));
      done += chunk;
    }
    while (vorbis_analysis_blockout(&vd, &vb) == 1) {
      vorbis_analysis(&vb, nullptr);
      vorbis_bitrate_addblock(&vb);
      ogg_packet packet;
      while (vorbis_bitrate_flushpacket(&vd, &packet)) {
        ogg_stream_packetin(&os, &packet);
        while (ogg_stream_pageout(&os, &page) != 0) {
          emit(page);
          if (ogg_page_eos(&page)) eos = true;
        }
      }
    }
  }
  ogg_stream_clear(&os);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  return out;
}
