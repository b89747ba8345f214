// Makes the demo game's sounds from the test writers: a music loop (Ogg Vorbis) and a voice
// line (WAV), both synthesised here, so the demo carries no outside recordings.
// Usage: demo_sounds <folder>  (writes music.ogg and voice01.wav into it)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "sound_writer.h"

namespace {

constexpr uint32_t kRate = 22050;

void put16(Bytes& b, int v) {
  v = v < -32768 ? -32768 : v > 32767 ? 32767 : v;
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(uint16_t(v) >> 8));
}

double note_hz(int semitone) { return 220.0 * std::pow(2.0, semitone / 12.0); }

// Eight bars of a slow tune over a bass, 4 s, stereo: melody a little left, bass a little
// right, each note with a soft attack and decay so the loop point has no click.
Bytes music() {
  const int melody[16] = {12, 16, 19, 16, 14, 17, 21, 17, 12, 16, 19, 24, 23, 19, 14, 12};
  const int bass[4] = {0, 5, 7, 0};
  const int frames = int(kRate) * 4;
  const int note_frames = frames / 16;
  Bytes out;
  for (int i = 0; i < frames; ++i) {
    const int n = std::min(i / note_frames, 15), at = i - n * note_frames;
    const double t = double(at) / kRate;
    const double env = std::min(1.0, at / 300.0) * std::exp(-3.0 * t);
    const double hz = note_hz(melody[n]);
    const double lead = env * (std::sin(2 * M_PI * hz * t) + 0.3 * std::sin(4 * M_PI * hz * t));
    const int b = i / (frames / 4), bat = i % (frames / 4);
    const double bt = double(bat) / kRate;
    const double benv = std::min(1.0, bat / 500.0) * std::min(1.0, (frames / 4 - bat) / 500.0);
    const double low = benv * std::sin(2 * M_PI * note_hz(bass[b] - 12) * bt);
    put16(out, int(7000 * lead + 3000 * low));
    put16(out, int(5000 * lead + 5000 * low));
  }
  return out;
}

// A voiced "ah-oh" of 1.2 s, mono: a gliding pitch through two vowel-like resonances.
Bytes voice() {
  const int frames = int(kRate * 1.2);
  Bytes out;
  double phase = 0;
  for (int i = 0; i < frames; ++i) {
    const double t = double(i) / kRate;
    const double pitch = 180 + 40 * std::sin(2 * M_PI * 0.8 * t);
    phase += 2 * M_PI * pitch / kRate;
    const double f1 = t < 0.6 ? 800 : 500, f2 = t < 0.6 ? 1200 : 900;
    double s = 0;
    for (int h = 1; h <= 20; ++h) {
      const double f = pitch * h;
      const double g = 1.0 / (1 + std::pow((f - f1) / 120, 2)) + 0.6 / (1 + std::pow((f - f2) / 150, 2));
      s += g * std::sin(phase * h) / h;
    }
    const double env = std::min(1.0, t / 0.05) * std::min(1.0, (1.2 - t) / 0.1);
    put16(out, int(9000 * env * s));
  }
  return out;
}

bool write(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: demo_sounds <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  WavFormat mono;
  mono.channels = 1;
  mono.rate = kRate;
  if (!write(folder + "/music.ogg", ogg_write(2, kRate, music())) ||
      !write(folder + "/voice01.wav", wav_write(mono, voice()))) {
    std::fprintf(stderr, "demo_sounds: cannot write into %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
