// Builds the payloads of the save folder's files field by field, for tests: little-endian
// words, strings followed by four zero bytes, fixed NUL-padded fields. No engine code.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class SaveWriter {
 public:
  SaveWriter& u32(uint32_t v);
  SaveWriter& i32(int32_t v) { return u32(uint32_t(v)); }
  SaveWriter& bytes(const std::string& b);
  // The bytes of the text followed by four zero bytes (its NUL and three more).
  SaveWriter& str(const std::string& text);
  // The text NUL-padded to `size` bytes.
  SaveWriter& fixed(const std::string& text, size_t size);
  // Writes the current length into the word at `offset`.
  SaveWriter& patch(size_t offset, uint32_t v);
  size_t size() const { return out_.size(); }
  const std::string& data() const { return out_; }
  std::vector<uint8_t> vec() const { return std::vector<uint8_t>(out_.begin(), out_.end()); }

 private:
  std::string out_;
};

struct ReadFlagFixture {
  std::string name;
  std::string flags;  // one byte per byte of the text
};
// The payload of common\cqst.qvf.
std::string save_cqst_payload(const std::vector<ReadFlagFixture>& maps);
