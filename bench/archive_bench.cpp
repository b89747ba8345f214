// The archive read path (file_open + load + release of every entry) beside plain reads of the
// same bytes from loose files, for many small and a few large entries, stored and compressed,
// so the overhead of the layer is a measured ratio. The loose files are read once with
// fopen/fread and once through the file layer's disk source.
#include <benchmark/benchmark.h>
#include "bench_folder.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "core/archive.h"
#include "core/file.h"

namespace {

namespace fs = std::filesystem;

struct Set {
  const char* name;
  int count;
  size_t size;
};
constexpr Set SETS[] = {{"small", 512, 2048}, {"large", 4, 4 << 20}};

// Text-like bytes: words from a small vocabulary with some noise, so compression matters.
std::vector<uint8_t> text_bytes(size_t size, uint32_t seed) {
  static const char* words[] = {"scene ", "image ", "voice ", "the ", "wait ", "text ",
                                "\x83\x41\x83\x8A ", "move(", "); ", "\r\n"};
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  while (out.size() < size) {
    const char* w = words[rng() % 10];
    out.insert(out.end(), w, w + std::strlen(w));
    if (rng() % 8 == 0) out.push_back(uint8_t(rng()));
  }
  out.resize(size);
  return out;
}

struct Fixture {
  std::string folder;
  // Game paths of the entries, per set: [set][entry].
  std::vector<std::vector<std::string>> stored, compressed, loose;

  Fixture() {
    folder = bench_folder("ostrevan_archive_bench");
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::current_path(folder);
    ArchiveWriterOptions plain;
    plain.scrambled = true;
    ArchiveWriterOptions packed = plain;
    packed.compressed = true;
    for (const Set& set : SETS) {
      std::vector<ArchiveWriterEntry> entries;
      std::vector<std::string> s, c, l;
      for (int i = 0; i < set.count; ++i) {
        std::string name = std::string(set.name) + "_" + std::to_string(i) + ".txt";
        entries.push_back({name, text_bytes(set.size, uint32_t(i + 1)), 0});
        s.push_back(std::string("st") + set.name + "/" + name);
        c.push_back(std::string("zz") + set.name + "/" + name);
        l.push_back(std::string("loose/") + set.name + "/" + name);
        fs::create_directories(fs::path("loose") / set.name);
        std::FILE* f = std::fopen(l.back().c_str(), "wb");
        std::fwrite(entries.back().data.data(), 1, set.size, f);
        std::fclose(f);
      }
      write(std::string("st") + set.name + ".qva", archive_build(entries, plain));
      write(std::string("zz") + set.name + ".qva", archive_build(entries, packed));
      stored.push_back(s);
      compressed.push_back(c);
      loose.push_back(l);
    }
    archive_init();
  }
  ~Fixture() {
    archive_shutdown();
    std::error_code error;
    fs::remove_all(folder, error);
  }
  static void write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void load_all(benchmark::State& state, const std::vector<std::string>& paths) {
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& path : paths) {
      FileHandle h;
      file_open(&h, path.c_str());
      if (!h.load(&h)) state.SkipWithError("load failed");
      bytes += h.size;
      benchmark::DoNotOptimize(h.data);
      h.release(&h);
    }
  }
  state.SetBytesProcessed(int64_t(bytes));
}

void BM_ArchiveStored(benchmark::State& state) {
  load_all(state, fixture().stored[size_t(state.range(0))]);
}
void BM_ArchiveCompressed(benchmark::State& state) {
  load_all(state, fixture().compressed[size_t(state.range(0))]);
}
void BM_LooseFileLayer(benchmark::State& state) {
  load_all(state, fixture().loose[size_t(state.range(0))]);
}

void BM_LooseFread(benchmark::State& state) {
  const std::vector<std::string>& paths = fixture().loose[size_t(state.range(0))];
  size_t bytes = 0;
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    for (const std::string& path : paths) {
      std::FILE* f = std::fopen(path.c_str(), "rb");
      std::fseek(f, 0, SEEK_END);
      long size = std::ftell(f);
      std::fseek(f, 0, SEEK_SET);
      buffer.resize(size_t(size));
      bytes += std::fread(buffer.data(), 1, buffer.size(), f);
      std::fclose(f);
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(int64_t(bytes));
}

// Argument 0: 512 entries of 2 KiB; 1: 4 entries of 4 MiB.
BENCHMARK(BM_LooseFread)->Arg(0)->Arg(1);
BENCHMARK(BM_LooseFileLayer)->Arg(0)->Arg(1);
BENCHMARK(BM_ArchiveStored)->Arg(0)->Arg(1);
BENCHMARK(BM_ArchiveCompressed)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
