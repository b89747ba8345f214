// Variable blocks (common/val.qvf and a slot's val.qvf after unpacking): the input after its
// first byte loaded into the part that byte chooses. A refused block changes nothing; an
// accepted one writes out a block that loads again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/mem.h"
#include "script/var.h"

namespace {

uint8_t* serialize(bool scene, uint32_t* size) {
  return scene ? vars_serialize_scene(size) : vars_serialize_persistent(size);
}

int load(bool scene, const uint8_t* block, uint32_t size) {
  return scene ? vars_load_scene(block, size) : vars_load_persistent(block, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > UINT32_MAX) return 0;
  const bool scene = data[0] & 1;
  const uint8_t* body = data + 1;
  const uint32_t length = uint32_t(size - 1);
  vars_clear_persistent();
  vars_clear_scene();
  Variable* marker = var_get_or_create(scene ? "$marker" : "#marker");
  if (marker) var_set_string(marker, "kept");

  uint32_t before_size = 0;
  uint8_t* before = serialize(scene, &before_size);
  if (!load(scene, body, length)) {
    uint32_t after_size = 0;
    uint8_t* after = serialize(scene, &after_size);
    if (!before || !after || after_size != before_size ||
        std::memcmp(before, after, before_size) != 0)
      std::abort();
    mem_free(after);
  } else {
    uint32_t first_size = 0;
    uint8_t* first = serialize(scene, &first_size);
    if (!first || !load(scene, first, first_size)) std::abort();
    uint32_t second_size = 0;
    uint8_t* second = serialize(scene, &second_size);
    if (!second || second_size != first_size || std::memcmp(first, second, first_size) != 0)
      std::abort();
    mem_free(first);
    mem_free(second);
  }
  mem_free(before);
  return 0;
}
