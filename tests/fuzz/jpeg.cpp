// The JPEG decoder over the input bytes.
#include "decoder_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_decode(jpeg_decode, data, size);
  return 0;
}
