// Makes packing fail: while a DeflateFailure lives, every zlib deflate stream this process
// starts is refused as if memory had run out, so a container cannot be packed. Outside one,
// zlib runs as it always does.
#pragma once

class DeflateFailure {
 public:
  DeflateFailure();
  ~DeflateFailure();
  DeflateFailure(const DeflateFailure&) = delete;
  DeflateFailure& operator=(const DeflateFailure&) = delete;
};
