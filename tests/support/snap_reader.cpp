/*
 * Decodes save blocks byte by byte in little-endian order. snap_decode checks the QVSF header,
 * then gives each 30,720-byte slot its own Cursor bounded to that slot. record reads the fields in
 * a fixed order, with each optional part behind a flag word, through image_part and tween;
 * whatever the record leaves of its slot must be zero. Cursor errors are sticky, so record reads
 * on and is checked once at the end. qvsi_decode checks the QVSI header and reads the pixel words.
 */
#include "snap_reader.h"

#include <cstring>

namespace {

constexpr uint32_t kSignature = 0xF1F257C5u;
constexpr size_t kRecordSlot = 30720;
constexpr size_t kTransformBytes = 212;
constexpr int kTextUnits = 2048;
constexpr int kTrailCopies = 129;

// Reads fields from b_ between at_ and end_. After the first failure every read returns 0 or empty
// without moving, and error() keeps the first message, e.g. "short owner id at byte 16".
class Cursor {
 public:
  Cursor(const std::string& b, size_t at, size_t end) : b_(b), at_(at), end_(end) {}
  bool failed() const { return failed_; }
  size_t at() const { return at_; }
  const std::string& error() const { return error_; }
  void fail(const std::string& what) {
    if (!failed_) error_ = what + " at byte " + std::to_string(at_);
    failed_ = true;
  }
  bool take(size_t n, const char* what) {
    // Comparing the bytes left avoids overflowing at_ + n.
    if (failed_ || end_ - at_ < n) {
      fail(std::string("short ") + what);
      return false;
    }
    return true;
  }
  uint32_t u32(const char* what) {
    if (!take(4, what)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= uint32_t(uint8_t(b_[at_ + i])) << (8 * i);
    at_ += 4;
    return v;
  }
  int32_t i32(const char* what) { return int32_t(u32(what)); }
  uint16_t u16(const char* what) {
    if (!take(2, what)) return 0;
    uint16_t v = uint16_t(uint8_t(b_[at_]) | uint8_t(b_[at_ + 1]) << 8);
    at_ += 2;
    return v;
  }
  uint8_t u8(const char* what) {
    if (!take(1, what)) return 0;
    return uint8_t(b_[at_++]);
  }
  double f64(const char* what) {
    if (!take(8, what)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= uint64_t(uint8_t(b_[at_ + i])) << (8 * i);
    at_ += 8;
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
  }
  std::string bytes(size_t n, const char* what) {
    if (!take(n, what)) return {};
    std::string s = b_.substr(at_, n);
    at_ += n;
    return s;
  }
  void skip(size_t n, const char* what) {
    if (take(n, what)) at_ += n;
  }
  // A flag word: 0 or 1.
  int flag(const char* what) {
    const uint32_t v = u32(what);
    // The bad value is still returned, but the cursor has now failed, so whatever the caller reads
    // next yields 0.
    if (!failed_ && v > 1) fail(std::string("flag ") + what + " is " + std::to_string(v));
    return int(v);
  }
  // The text's bytes, its NUL and three more zero bytes.
  std::string text(const char* what) {
    if (failed_) return {};
    // The search may run past end_, so a NUL at or beyond the slot's end counts as unterminated.
    // "ab" followed by four zeros yields ab and moves six bytes.
    size_t nul = b_.find('\0', at_);
    if (nul == std::string::npos || nul >= end_ || end_ - nul < 4) {
      fail(std::string("unterminated text ") + what);
      return {};
    }
    std::string s = b_.substr(at_, nul - at_);
    for (size_t i = 0; i < 4; i++)
      if (b_[nul + i] != '\0') {
        fail(std::string("text ") + what + " not followed by four zero bytes");
        return {};
      }
    at_ = nul + 4;
    return s;
  }

 private:
  const std::string& b_;
  size_t at_, end_;
  bool failed_ = false;
  std::string error_;
};

// The image part of a Sprite block: belongs flag; when it belongs, the run-time flag and,
// when run-time, format word and reference; then shade and tone in every case.
SnapImageRef image_part(Cursor& c) {
  SnapImageRef r;
  r.belongs = c.flag("image belongs");
  if (r.belongs) {
    r.runtime = c.flag("run-time image");
    if (r.runtime) {
      r.format = c.u16("image format");
      r.reference = c.text("image reference");
    }
  }
  r.shade = c.i32("shade");
  r.tone = c.i32("tone");
  return r;
}

// ints is the count for a plain tween. A transition instead reads four ints, a softness double,
// two more ints and a rule text, and keeps its six ints in order.
void tween(Cursor& c, SnapTweenBlock* t, int ints, bool fade, bool move, bool transition) {
  t->present = c.flag("tween");
  if (!t->present) return;
  if (fade) {
    t->start = c.u8("fade start");
    t->target = c.u8("fade target");
  }
  if (transition) {
    for (int i = 0; i < 4; i++) t->ints.push_back(c.i32("transition"));
    t->factor = c.f64("transition softness");
    for (int i = 0; i < 2; i++) t->ints.push_back(c.i32("transition"));
    t->rule = c.text("transition rule");
  } else {
    for (int i = 0; i < ints; i++) t->ints.push_back(c.i32("tween"));
  }
  t->easing = c.text("easing");
  // Only the move tween has the path flag word; its length word is read and dropped.
  if (move && c.flag("move path")) {
    c.i32("move path length");
    t->path = c.text("move path");
  }
}

void record(Cursor& c, SnapRecord* r) {
  r->owner_id = c.i32("owner id");
  r->address = c.i32("address");
  r->has_font = c.flag("font");
  if (r->has_font) {
    // The font details are five words and three bytes, then the face text; both are passed over.
    c.skip(5 * 4 + 3, "font");
    c.text("font face");
  }
  r->command = c.text("command");
  r->name_space = c.text("name space");
  r->name = c.text("name");
  r->parent = c.text("parent");
  r->alias = c.text("alias");
  for (int32_t& v : r->ints) v = c.i32("object ints");
  if ((r->has_camera = c.flag("camera"))) c.skip(9 * 4, "camera");
  if ((r->has_cube = c.flag("cube"))) c.skip(16 * 4, "cube");
  // This is 24 words, a 212-byte transform and three doubles: 332 bytes.
  if ((r->has_window = c.flag("window"))) c.skip(24 * 4 + kTransformBytes + 3 * 8, "window");
  if ((r->has_proxy = c.flag("proxy"))) c.skip(kTransformBytes, "proxy");
  r->has_sprite = c.flag("sprite");
  if (r->has_sprite) {
    r->sprite_owner = c.i32("sprite owner");
    r->owns_image = c.flag("owns image");
    r->x = c.i32("sprite x");
    r->y = c.i32("sprite y");
    r->opacity = c.u8("opacity");
    r->blend_mode = c.i32("blend mode");
    r->transform = c.bytes(kTransformBytes, "sprite transform");
    r->sprite_image = image_part(c);
  }
  r->has_held = c.flag("held image");
  if (r->has_held) {
    // The held block has no belongs flag of its own; its presence serves as the flag.
    r->held_image.belongs = 1;
    r->held_image.runtime = c.flag("held run-time");
    if (r->held_image.runtime) {
      r->held_image.format = c.u16("held format");
      r->held_image.reference = c.text("held reference");
    }
    r->held_image.shade = c.i32("held shade");
    r->held_image.tone = c.i32("held tone");
  }
  r->has_text = c.flag("text");
  if (r->has_text) {
    // The offset is taken in the whole block, before the 16,428-byte text state ((8 + 4096 + 3) x
    // 4) is skipped.
    r->text_at = c.at();
    c.skip((8 + 2 * kTextUnits + 3) * 4, "text state");
    if (c.flag("current voice")) c.i32("voice index");
    // There are 2,048 voice entry flags, each followed by 21 bytes when set; the loop stops at the
    // first failure.
    for (int i = 0; i < kTextUnits && !c.failed(); i++)
      if (c.flag("voice entry")) c.skip(1 + 5 * 4, "voice entry");
  }
  tween(c, &r->fade, 4, true, false, false);
  tween(c, &r->zoom, 8, false, false, false);
  tween(c, &r->move, 10, false, true, false);
  tween(c, &r->rotate, 10, false, false, false);
  tween(c, &r->shake, 12, false, false, false);
  tween(c, &r->transition, 0, false, false, true);
  r->has_trail = c.flag("trail");
  // This is (7 + 258) x 4 + 129 x 212 = 28,408 bytes.
  if (r->has_trail) c.skip((7 + 2 * kTrailCopies) * 4 + kTrailCopies * kTransformBytes, "trail");
  r->has_effect = c.flag("effect");
  if (r->has_effect) {
    r->effect = c.text("effect name");
    // Decoding ends here with a failure, so snap_decode refuses the whole block.
    c.fail("an effect's state");
    return;
  }
  SnapSoundBlock& s = r->sound;
  s.present = c.flag("sound");
  if (s.present) {
    s.state = c.u8("sound state");
    s.loop = c.i32("sound");
    s.volume = c.i32("sound");
    s.frequency = c.i32("sound");
    s.pan = c.i32("sound");
    s.position = c.i32("sound");
    s.suspend = c.i32("sound");
    // There are three fade slots, each a flag and, when set, five words and a curve text.
    for (int& f : s.fades) {
      f = c.flag("sound fade");
      if (f) {
        c.skip(5 * 4, "sound fade");
        c.text("sound fade curve");
      }
    }
  }
  r->has_movie = c.flag("movie");
  if (r->has_movie)
    for (int32_t& v : r->movie) v = c.i32("movie");
  // Every record has the callbacks, with no flag word in front of them.
  for (int32_t& v : r->callbacks) v = c.i32("callback");
  r->has_scrollbar = c.flag("scroll bar");
  if (r->has_scrollbar)
    for (int32_t& v : r->scrollbar) v = c.i32("scroll bar");
  r->has_loop = c.flag("loop");
  if (r->has_loop)
    for (int32_t& v : r->loop) v = c.i32("loop");
  r->has_target = c.flag("render target");
  if (r->has_target) r->target = c.i32("render target");
  r->has_choice = c.flag("choice");
  if (r->has_choice)
    for (int32_t& v : r->parts) v = c.flag("choice part");
}

// Reads a little-endian word with no bounds check; callers have already checked that the block is
// long enough.
uint32_t word(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= uint32_t(uint8_t(b[at + i])) << (8 * i);
  return v;
}

}  // namespace

bool snap_decode(const std::string& block, std::vector<SnapRecord>* records, std::string* error) {
  // On refusal, records keeps those decoded before the bad one.
  records->clear();
  auto refuse = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (block.size() < 16 || block.compare(0, 4, "QVSF") != 0) return refuse("not a snapshot");
  if (word(block, 4) != kSignature) return refuse("bad signature");
  const uint32_t total = word(block, 8), count = word(block, 12);
  // The header's total must match both the block size and 16 + count x 30,720. The sum is worked
  // out in 64 bits so that a huge count can't wrap: two records need 61,456 bytes.
  if (total != block.size() || total != 16 + uint64_t(count) * kRecordSlot)
    return refuse("size " + std::to_string(total) + " for " + std::to_string(count) +
                  " records in " + std::to_string(block.size()) + " bytes");
  for (uint32_t i = 0; i < count; i++) {
    const size_t start = 16 + size_t(i) * kRecordSlot;
    Cursor c(block, start, start + kRecordSlot);
    SnapRecord r;
    record(c, &r);
    if (c.failed()) return refuse("record " + std::to_string(i) + ": " + c.error());
    // used counts the slot bytes the record consumed, and every byte after it must be zero.
    r.used = c.at() - start;
    for (size_t at = c.at(); at < start + kRecordSlot; at++)
      if (block[at] != '\0')
        return refuse("record " + std::to_string(i) + ": slot not zero after the record");
    records->push_back(std::move(r));
  }
  return true;
}

bool qvsi_decode(const std::string& block, QvsiImage* image) {
  // The header is 26 bytes: magic, signature, the format word at 8, then width, nominal width,
  // height and nominal height from 10.
  if (block.size() < 26 || block.compare(0, 4, "QVSI") != 0 || word(block, 4) != kSignature)
    return false;
  image->format = uint16_t(uint8_t(block[8]) | uint8_t(block[9]) << 8);
  image->width = int32_t(word(block, 10));
  image->nominal_width = int32_t(word(block, 14));
  image->height = int32_t(word(block, 18));
  image->nominal_height = int32_t(word(block, 22));
  // The size is checked in 64 bits; a 2x3 image needs 26 + 24 = 50 bytes. On false, no error text
  // is given and image may hold header fields already read.
  if (image->width <= 0 || image->height <= 0 ||
      block.size() != 26 + uint64_t(image->width) * uint64_t(image->height) * 4)
    return false;
  image->pixels.resize(size_t(image->width) * size_t(image->height));
  for (size_t i = 0; i < image->pixels.size(); i++) image->pixels[i] = word(block, 26 + 4 * i);
  return true;
}
