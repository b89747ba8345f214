/*
 * Appends fields to a growing byte string: numbers little-endian, texts followed by four zero
 * bytes, and fixed fields cut or NUL-padded. The free functions chain these writers into the save
 * folder's block layouts, whose headers carry the block's total size and record count.
 */
#include "save_writer.h"

#include <cstring>

SaveWriter& SaveWriter::u32(uint32_t v) {
  for (int i = 0; i < 4; i++) out_.push_back(char(uint8_t(v >> (8 * i))));
  return *this;
}

SaveWriter& SaveWriter::bytes(const std::string& b) {
  out_ += b;
  return *this;
}

SaveWriter& SaveWriter::str(const std::string& text) {
  out_ += text;
  out_.append(4, '\0');
  return *this;
}

SaveWriter& SaveWriter::fixed(const std::string& text, size_t size) {
  // Longer text is cut with no NUL, and shorter text is padded: "abc" at size 5 gives abc and two
  // zeros.
  std::string field = text.substr(0, size);
  field.resize(size, '\0');
  out_ += field;
  return *this;
}

SaveWriter& SaveWriter::patch(size_t offset, uint32_t v) {
  // offset + 4 must not pass size(), because operator[] does not check.
  for (int i = 0; i < 4; i++) out_[offset + size_t(i)] = char(uint8_t(v >> (8 * i)));
  return *this;
}

std::string save_cqst_payload(const std::vector<ReadFlagFixture>& maps) {
  SaveWriter w;
  w.u32(uint32_t(maps.size()));
  // Each map gives its flag count, its name in a 260-byte field, then its flags.
  for (const ReadFlagFixture& m : maps) w.u32(uint32_t(m.flags.size())).fixed(m.name, 260).bytes(m.flags);
  return w.data();
}

SaveWriter& SaveWriter::u8(uint8_t v) {
  out_.push_back(char(v));
  return *this;
}

SaveWriter& SaveWriter::u16(uint16_t v) {
  out_.push_back(char(uint8_t(v)));
  out_.push_back(char(uint8_t(v >> 8)));
  return *this;
}

SaveWriter& SaveWriter::f64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  // Writes the double's IEEE bits, low word first.
  return u32(uint32_t(bits)).u32(uint32_t(bits >> 32));
}

std::string save_var_record(uint8_t type, const std::string& name, double number,
                            const std::string& text, const std::string& key) {
  SaveWriter w;
  w.u8(type).str(name).f64(number).str(text).bytes(key);
  std::string r = w.data();
  // This also cuts a record longer than 1,024 bytes.
  r.resize(1024, '\0');
  return r;
}

std::string save_var_block(const char* magic, const std::vector<std::string>& records) {
  SaveWriter w;
  // The 16-byte header holds the magic, the signature, the total size and the count; two records
  // give 16 + 2048 = 2064.
  w.bytes(std::string(magic, 4)).u32(0xF1F257C5u).u32(uint32_t(16 + 1024 * records.size()))
      .u32(uint32_t(records.size()));
  for (const std::string& r : records) w.bytes(r);
  return w.data();
}

std::string save_qvsi(uint16_t format, uint32_t width, uint32_t height, uint32_t pixel,
                      uint32_t nominal_width, uint32_t nominal_height) {
  SaveWriter w;
  // A nominal size of 0 means the real one. The header is 26 bytes, so a 2x3 image gives 26 + 24 =
  // 50.
  w.bytes("QVSI").u32(0xF1F257C5u).u16(format).u32(width).u32(nominal_width ? nominal_width : width)
      .u32(height).u32(nominal_height ? nominal_height : height);
  for (uint64_t i = 0; i < uint64_t(width) * height; i++) w.u32(pixel);
  return w.data();
}

std::string save_commit(uint32_t images, uint32_t thumbnail) {
  return SaveWriter().bytes("QVSC").u32(images).u32(thumbnail).data();
}

std::string save_snap_block(const std::vector<std::string>& records) {
  SaveWriter w;
  w.bytes("QVSF").u32(0xF1F257C5u).u32(uint32_t(16 + records.size() * 30720))
      .u32(uint32_t(records.size()));
  for (const std::string& r : records) w.bytes(r).zeros(30720 - r.size());
  return w.data();
}
