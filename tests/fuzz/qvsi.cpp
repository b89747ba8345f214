// The raw image: the input parsed as a block (what parses serialises back to the same bytes,
// but for the flags a read clears), read as a raw image file (a packed container), and what
// either accepts written as a file and read back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/mem.h"
#include "fuzz_folder.h"
#include "graphics/decode.h"
#include "graphics/image.h"

namespace {

// Larger images are not written back: packing hundreds of megabytes is the packer's time, not
// the reader's.
constexpr int64_t kWriteLimit = 1 << 20;

void write_and_read_back(const Image* image) {
  if (int64_t(image->width) * image->height > kWriteLimit) return;
  std::string path = fuzz_folder() + "/written.qvf";
  if (!image_write_qvsi(image, path.c_str())) std::abort();
  Image* back = image_read_qvsi(path.c_str());
  if (!back || back->width != image->width || back->height != image->height ||
      std::memcmp(back->pixels, image->pixels, size_t(image->width) * 4 * image->height) != 0)
    std::abort();
  image_release(&back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (Image* image = qvsi_parse(data, size)) {
    size_t length = 0;
    uint8_t* block = qvsi_serialise(image, &length);
    if (!block || length > size || std::memcmp(block, data, 8) != 0 ||
        std::memcmp(block + 10, data + 10, length - 10) != 0)
      std::abort();
    mem_free(block);
    write_and_read_back(image);
    image_release(&image);
  }

  // The file read: only a packed container goes to disk (other bytes would load as they are
  // and meet the block parse above again).
  if (size < 4 || std::memcmp(data, "QVSF", 4) != 0) return 0;
  std::string path = fuzz_write_file("thum.qvf", data, size);
  if (Image* image = image_read_qvsi(path.c_str())) {
    write_and_read_back(image);
    image_release(&image);
  }
  return 0;
}
