#include "save_writer.h"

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
  std::string field = text.substr(0, size);
  field.resize(size, '\0');
  out_ += field;
  return *this;
}

SaveWriter& SaveWriter::patch(size_t offset, uint32_t v) {
  for (int i = 0; i < 4; i++) out_[offset + size_t(i)] = char(uint8_t(v >> (8 * i)));
  return *this;
}

std::string save_cqst_payload(const std::vector<ReadFlagFixture>& maps) {
  SaveWriter w;
  w.u32(uint32_t(maps.size()));
  for (const ReadFlagFixture& m : maps) w.u32(uint32_t(m.flags.size())).fixed(m.name, 260).bytes(m.flags);
  return w.data();
}
