// Packed containers: the input after its first byte unpacked with that byte as the key
// (what unpacks packs again and comes back the same), and the inflate helper into a small
// buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/container.h"
#include "core/mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > UINT32_MAX) return 0;
  const uint8_t key = data[0];
  const uint8_t* body = data + 1;
  const uint32_t length = uint32_t(size - 1);

  uint8_t* block = nullptr;
  uint32_t unpacked = 0;
  if (container_unpack(&unpacked, body, length, key, &block)) {
    if (!block || block[unpacked] != 0) std::abort();
    uint8_t* packed = nullptr;
    uint32_t packed_size = 0;
    if (unpacked && container_pack(block, unpacked, key, &packed, &packed_size)) {
      uint8_t* again = nullptr;
      uint32_t again_length = 0;
      if (!container_unpack(&again_length, packed, packed_size, key, &again) ||
          again_length != unpacked || std::memcmp(again, block, unpacked) != 0)
        std::abort();
      mem_free(again);
      mem_free(packed);
    }
    mem_free(block);
  }

  uint8_t small[64];
  uint32_t produced = 0;
  if (zbuf_decompress(small, sizeof small, body, length, &produced) && produced > sizeof small)
    std::abort();
  return 0;
}
