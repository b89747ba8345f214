// Many named objects: creating N colour fields with distinct names (the constructor of
// CreateColor under the scene lock, as the command runs it), finding each by its name, and
// deleting each by its name, at N = 1,000 and N = 8,000. The cost per object must not grow
// with the number of objects already in the scene: each ratio is the time per object at
// 8,000 against the time per object at 1,000.
#include <benchmark/benchmark.h>
#include "bench_scene.h"
#include "ratio.h"

#include <cstdio>
#include <string>
#include <vector>

#include "graphics/image.h"
#include "graphics/sprite.h"
#include "scene/create.h"
#include "scene/object.h"
#include "scene/scene.h"

namespace {

std::vector<std::string> names(int count) {
  std::vector<std::string> out;
  out.reserve(size_t(count));
  for (int i = 0; i < count; i++) out.push_back("c" + std::to_string(i));
  return out;
}

void create_all(const std::vector<std::string>& list) {
  for (const std::string& name : list) {
    Sprite* sprite = sprite_from_new_image(4, 4, 0xFF0000, 255);
    if (sprite && sprite->image) sprite->image->format = 5;
    scene_lock();
    if (!obj_create_image(1, name.c_str(), "", "CreateColor", 0, "0", "0", sprite))
      sprite_release(&sprite);
    scene_unlock();
  }
}

void delete_all(const std::vector<std::string>& list) {
  for (const std::string& name : list) {
    scene_lock();
    obj_delete(obj_find_path(root_first_object(1), name.c_str()), 1);
    scene_unlock();
  }
}

void BM_Create(benchmark::State& state) {
  const std::vector<std::string> list = names(int(state.range(0)));
  for (auto _ : state) {
    create_all(list);
    state.PauseTiming();
    delete_all(list);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Find(benchmark::State& state) {
  const std::vector<std::string> list = names(int(state.range(0)));
  create_all(list);
  for (auto _ : state) {
    scene_lock();
    for (const std::string& name : list)
      benchmark::DoNotOptimize(obj_find_path(root_first_object(1), name.c_str()));
    scene_unlock();
  }
  delete_all(list);
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Delete(benchmark::State& state) {
  const std::vector<std::string> list = names(int(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    create_all(list);
    state.ResumeTiming();
    delete_all(list);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace

int main(int argc, char** argv) {
  bench_scene_start(1024, 576, nullptr, nullptr);
  ratio_register_rounds([](const std::string& round) {
    for (auto* b : {benchmark::RegisterBenchmark(("create" + round).c_str(), BM_Create),
                    benchmark::RegisterBenchmark(("find" + round).c_str(), BM_Find),
                    benchmark::RegisterBenchmark(("delete" + round).c_str(), BM_Delete)})
      b->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);
  });
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratio_print_heading();
  // Per object: the time at 8,000 / 8,000 against the time at 1,000 / 1,000.
  const struct {
    const char *what, *name;
  } lines[] = {{"creating 8,000 named objects / 1,000, per object", "create"},
               {"finding among 8,000 named objects / 1,000, per object", "find"},
               {"deleting 8,000 named objects / 1,000, per object", "delete"}};
  for (const auto& line : lines)
    print_ratio(reporter, line.what, std::string(line.name) + "/8000",
                std::string(line.name) + "/1000", 1.5, 1.0 / 8.0);
  return 0;
}
