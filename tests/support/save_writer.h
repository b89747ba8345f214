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
  SaveWriter& u8(uint8_t v);
  SaveWriter& u16(uint16_t v);
  SaveWriter& f64(double v);
  SaveWriter& zeros(size_t n) { out_.append(n, '\0'); return *this; }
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

// One 1,024-byte variable record: type byte, name, NUL and three zero bytes, the number as
// a double, the text, NUL and three zero bytes, the key, zero to the record's end.
std::string save_var_record(uint8_t type, const std::string& name, double number,
                            const std::string& text = "", const std::string& key = "");
// A variable block ("QVSG" persistent, "QVSL" scene) of the records.
std::string save_var_block(const char* magic, const std::vector<std::string>& records);

// A raw image block ("QVSI"): format word, width, nominal width, height, nominal height,
// then the rows of 32-bit pixels.
std::string save_qvsi(uint16_t format, uint32_t width, uint32_t height, uint32_t pixel,
                      uint32_t nominal_width = 0, uint32_t nominal_height = 0);

// The commit file of a slot: "QVSC", the count of run-time images, the thumbnail flag.
std::string save_commit(uint32_t images, uint32_t thumbnail);

// A snapshot block ("QVSF") of records, each zero-filled to its 30,720-byte slot.
std::string save_snap_block(const std::vector<std::string>& records);
