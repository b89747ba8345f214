// Writes the seed inputs of every fuzz target into <folder>/<target>/, built with the same
// writers the tests use: a valid file of each kind and a few variants.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "command_table.h"
#include "container_writer.h"
#include "core/mem.h"
#include "graphics/decode.h"
#include "graphics/image.h"
#include "image_writer.h"
#include "save_writer.h"
#include "script/var.h"
#include "sound_writer.h"
#include "platform/codepage.h"

namespace {

std::filesystem::path g_root;

void put(const char* target, const std::string& name, const std::vector<uint8_t>& bytes) {
  std::filesystem::path folder = g_root / target;
  std::filesystem::create_directories(folder);
  std::string path = (folder / name).string();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      std::fclose(file) != 0) {
    std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

std::vector<uint8_t> bytes_of(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

void ini_seeds() {
  // Sections in the game's code page: product, save, script, font, sound, voice.
  const std::string full =
      "; settings\r\n"
      "[\x83\x76\x83\x8D\x83\x5F\x83\x4E\x83\x67]\r\nbland=Brand\r\nname=Game \x83\x51\r\n"
      "version=1.0\r\n"
      "[\x83\x5A\x81\x5B\x83\x75]\r\nenable=TRUE\r\npath=save\\data\r\n"
      "[\x83\x58\x83\x4E\x83\x8A\x83\x76\x83\x67]\r\nstart=start.txt\r\nmenu=menu.txt\r\n"
      "back=back.txt ; comment\r\n"
      "[\x83\x74\x83\x48\x83\x93\x83\x67]\r\nface=\x82\x6C\x82\x72\x20\x83\x53\r\nsize=24\r\n"
      "weight=700\r\ninline=#FF8000\r\noutline=0x000080\r\n"
      "[\x83\x54\x83\x45\x83\x93\x83\x68]\r\nbgm_volume=800\r\nse_volume=-1\r\n"
      "voice_volume=99999999999\r\n"
      "[\x83\x7B\x83\x43\x83\x58]\r\nall_name=A,B,\x83\x41\r\n";
  put("ini", "full.ini", bytes_of(full));
  std::string lf = full;
  for (size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
  put("ini", "lf.ini", bytes_of(lf));
  put("ini", "blanks.ini", bytes_of("[a]\n a =  x  y\t ;c\n\x81\x40name\x81\x40=\x81\x40v\n"));
  put("ini", "empty.ini", {});
}

void archive_seeds() {
  const std::vector<ArchiveWriterEntry> entries = {
      {"Title.png", bytes_of("title bytes"), 1},
      {"sub/Deep.TXT", pattern_bytes(5000, 3), 0},
      {"\x83\x5C\x95\x5C/\x95\x5C.txt", bytes_of("kanji"), 0},
      {"empty", {}, 0},
  };
  for (int variant = 0; variant < 4; ++variant) {
    ArchiveWriterOptions options;
    options.compressed = variant & 1;
    options.scrambled = (variant & 2) != 0;
    put("archive", "archive" + std::to_string(variant) + ".qva",
        archive_build(entries, options));
  }
  put("archive", "one.qva", archive_build({{"a.txt", bytes_of("a"), 0}}, {}));
}

void container_seeds() {
  const std::string text = "a save file's bytes, some of them repeated, repeated, repeated";
  for (uint32_t scrambled = 0; scrambled < 2; ++scrambled) {
    for (uint32_t compressed = 0; compressed < 2; ++compressed) {
      const uint8_t key = uint8_t(0x5A + scrambled * 2 + compressed);
      std::vector<uint8_t> input = {key};
      std::vector<uint8_t> body = container_build(text, key, {scrambled, compressed});
      input.insert(input.end(), body.begin(), body.end());
      put("container", "c" + std::to_string(scrambled) + std::to_string(compressed), input);
    }
  }
  std::vector<uint8_t> large = {0x11};
  Bytes pattern = pattern_bytes(6000, 8);
  std::vector<uint8_t> body =
      container_build(std::string(pattern.begin(), pattern.end()), 0x11);
  large.insert(large.end(), body.begin(), body.end());
  put("container", "large", large);
}

void png_seeds() {
  struct Variant {
    const char* name;
    int colour_type, depth;
    bool interlaced;
    double gamma;
  } variants[] = {{"rgb.png", 2, 8, false, 0},      {"rgba.png", 6, 8, false, 0},
                  {"laced.png", 6, 8, true, 0},     {"gamma.png", 2, 8, false, 1.0},
                  {"palette.png", 3, 4, false, 0},  {"trns.png", 3, 8, false, 0},
                  {"grey.png", 0, 8, false, 0}};
  for (const Variant& v : variants) {
    PngSpec spec;
    spec.width = 7;
    spec.height = 5;
    spec.colour_type = v.colour_type;
    spec.bit_depth = v.depth;
    spec.interlaced = v.interlaced;
    spec.gamma = v.gamma;
    int channels = v.colour_type == 2 ? 3 : v.colour_type == 6 ? 4 : 1;
    spec.pixels = pattern_bytes(size_t(7 * 5 * channels), 5);
    if (v.colour_type == 3) {
      spec.palette = {10, 20, 30, 200, 100, 50, 0, 0, 255, 7, 8, 9};
      for (auto& b : spec.pixels) b &= v.depth == 4 ? 0x33 : 3;
      spec.pixels.resize(v.depth == 4 ? 4 * 5 : 7 * 5);
      if (std::strcmp(v.name, "trns.png") == 0) spec.trns = {255, 0, 128};
    }
    put("png", v.name, png_write(spec));
  }
}

void jpeg_seeds() {
  for (int components : {3, 1}) {
    for (bool progressive : {false, true}) {
      JpegSpec spec;
      spec.width = 19;
      spec.height = 10;
      spec.components = components;
      spec.progressive = progressive;
      spec.quality = 50;
      spec.pixels = pattern_bytes(size_t(19 * 10 * components), 21);
      put("jpeg", std::string(components == 3 ? "rgb" : "grey") +
                      (progressive ? "_progressive.jpg" : ".jpg"),
          jpeg_write(spec));
    }
  }
}

void bmp_seeds() {
  for (int bits : {8, 24, 32}) {
    BmpSpec spec;
    spec.width = 5;
    spec.height = 3;
    spec.bits = bits;
    spec.pixels = pattern_bytes(size_t(5 * 3 * bits / 8), 13);
    if (bits == 8) {
      spec.palette = {0x102030, 0x405060, 0x708090, 0xA0B0C0};
      spec.colours_used = 4;
      for (auto& b : spec.pixels) b &= 3;
    }
    put("bmp", std::to_string(bits) + ".bmp", bmp_write(spec));
  }
}

void qvsi_seeds() {
  Image* image = image_alloc();
  image->pixels = image_alloc_pixels(5, 3);
  image->format = 0x101;
  image->width = 5;
  image->height = 3;
  image->nominal_width = 6;
  image->nominal_height = 4;
  image_build_rows(image);
  Bytes p = pattern_bytes(5 * 3 * 4, 17);
  std::memcpy(image->pixels, p.data(), p.size());
  size_t size = 0;
  uint8_t* block = qvsi_serialise(image, &size);
  image_release(&image);
  if (!block) std::exit(1);
  std::vector<uint8_t> bytes(block, block + size);
  mem_free(block);
  put("qvsi", "block", bytes);
  // The file form: a packed container keyed by the name the target reads it under.
  put("qvsi", "file", container_build(std::string(bytes.begin(), bytes.end()),
                                      container_key_for("thum.qvf")));
}

}  // namespace

void script_seeds() {
  // Start scripts in the game's code page: definitions, a message block with inline code,
  // function calls with bare and quoted parameters, comments, an include of the file itself.
  const char* scripts[][2] = {
      {"plain", "// start\nchapter main\n{\n\tWait(100);\n}\n"},
      {"functions",
       "\n#include \"lib.txt\"\nfunction show(\"line\", y)\n{\n\tCreateText(\"t\", line, y);\n}\n"
       "chapter main\n{\n\tshow(\"表示のテキスト\", 40);\n\t/* a /* nested */ comment */\n"
       "\twhile ($i < 3) { $i = $i + 1; }\n}\n"},
      {"include_tree",
       "\n#include \"i1.txt\"\n#include \"i3.txt\"\n#include \"i2.txt\"\nchapter main\n{\n"
       "\twho();\n}\n#file\n"
       "\n#include \"i4.txt\"\nfunction who()\n{\n\tWait(1);\n}\n#file\n"
       "\n#include \"i5.txt\"\n#include \"start.txt\"\nfunction who()\n{\n}\n#file\n"
       "\n#include \"i6.txt\"\nfunction failed()\n{\n}\n#include \n#file\n"
       "\n#include \"i1.txt\"\n#file\n\nfunction five()\n{\n}\n#file\n"
       "\n#include \"missing.txt\"\n"},
      {"message",
       "\nchapter main\n{\n<PRE opening>\n[op01]\tようこそ。{Wait(200);}\r\n{Draw(1);}\n"
       "[op02]\tボタン「マ」ー\n</PRE>\nbegin:\n\tWaitKey();\n}\nscene s\n{\n\tfunction inner()\n"
       "\t{\n\t\tMove(\"a\", 1);\n\t}\n}\n"},
  };
  for (const auto& script : scripts) {
    std::string text;
    utf8_to_cp(script[1], std::strlen(script[1]), text);
    put("script", script[0], bytes_of(text));
  }
}

// A script state of one context: one file, its one block stopped at its second statement
// with a while entry, a parameter and a command text.
void script_state_seeds() {
  const std::string text = "\nchapter main\n{\n\tDraw();\n\tWait(1);\n}\n";
  SaveWriter w;
  w.bytes("QVSS").u32(0xF1F257C5u).u32(0).u32(1);
  w.u32(1).str("start.txt").u32(uint32_t(text.size())).bytes(text);
  for (int i = 1; i < 512; i++) w.u32(0);
  w.u32(1).i32(-1).u32(1).u32(1).u32(2).u32(0).u32(0);
  w.str("ns").u32(2).u32(1).u32(1).u32(1).u32(0).u32(1).u32(1).u32(0);
  w.u32(1).str("value");
  for (int i = 1; i < 16; i++) w.u32(0);
  w.u32(9).u32(1);
  for (int i = 1; i < 32; i++) w.u32(0);
  w.u32(1).u32(0);
  for (int i = 0; i < 8; i++) w.u32(0);
  w.u32(8).bytes(std::string("Draw();\0", 8));
  for (int i = 1; i < 16; i++) w.u32(0);
  w.u32(0).u32(0);
  w.patch(8, uint32_t(w.size()));
  put("script_state", "one_block", w.vec());
}

// Snapshot blocks: one named object, and an image object with a run-time image reference,
// a fade in mid-run and a choice block.
void snapshot_seeds() {
  auto header = [](SaveWriter& w, uint32_t count) {
    w.bytes("QVSF").u32(0xF1F257C5u).u32(16 + count * 30720).u32(count);
  };
  auto record_head = [](SaveWriter& w, const char* command) {
    w.u32(7).u32(3).u32(0).str(command).str("").str("a").str("").str("");
    w.u32(3);
    for (int i = 0; i < 17; i++) w.u32(0);
    w.u32(0).u32(0).u32(0).u32(0);  // camera, cube, window, proxy
  };
  auto pad = [](SaveWriter& w, size_t start) {
    while (w.size() < start + 30720) w.bytes(std::string(1, '\0'));
  };
  SaveWriter named;
  header(named, 1);
  record_head(named, "CreateName(\"a\");");
  for (int i = 0; i < 13; i++) named.u32(0);
  named.u32(4097).u32(4097).u32(4097);
  for (int i = 0; i < 4; i++) named.u32(0);
  pad(named, 16);
  put("snapshot", "named", named.vec());

  SaveWriter image;
  header(image, 1);
  record_head(image, "CreateColor(\"a\",0,0,0,4,4,#000000);");
  image.u32(1).u32(3).u32(1).u32(0).u32(0).bytes(std::string(1, '\x80')).u32(0);
  image.bytes(std::string(212, '\0'));
  image.u32(1).u32(1).bytes(std::string("\x13\0", 2)).str("images\\0001_0000.qvf");
  image.u32(0).u32(0);
  image.u32(0).u32(0);                                         // held image, text
  image.u32(1).bytes(std::string("\xFF\x00", 2)).u32(0x30000).u32(1).u32(1000).u32(60).str("");
  for (int i = 0; i < 5; i++) image.u32(0);                    // zoom .. transition
  image.u32(0).u32(0).u32(0).u32(0);                           // trail, effect, sound, movie
  image.u32(8193).u32(8193).u32(8193);
  image.u32(0).u32(0).u32(0).u32(1).u32(1).u32(0).u32(1).u32(1);
  pad(image, 16);
  put("snapshot", "image", image.vec());
}

// Variable blocks as the store writes them, after the byte that chooses the part (0 the
// persistent part, 1 the scene part).
void variables_seeds() {
  auto block_of = [](uint8_t part, uint8_t* block, uint32_t size) {
    std::vector<uint8_t> bytes{part};
    bytes.insert(bytes.end(), block, block + size);
    mem_free(block);
    return bytes;
  };
  vars_clear_persistent();
  vars_clear_scene();
  var_set_number(var_get_or_create("#visits"), 3);
  var_set_string(var_get_or_create("#SYSTEM_voice_volume"), "800");
  var_set_string(var_get_or_create("$name"), "\x95\x5C\x83\x5C");
  var_set_number(var_get_or_create("$list/0"), -1.5);
  var_set_key(var_get_or_create("$list/1"), "key");
  var_set_string(var_get_or_create(("$" + std::string(126, 'n')).c_str()),
                 std::string(1023, 't').c_str());
  uint32_t size = 0;
  uint8_t* block = vars_serialize_persistent(&size);
  put("variables", "persistent", block_of(0, block, size));
  block = vars_serialize_scene(&size);
  put("variables", "scene", block_of(1, block, size));
  vars_clear_scene();
  block = vars_serialize_scene(&size);
  put("variables", "empty", block_of(1, block, size));
  vars_clear_persistent();
}

void sound_seeds() {
  put("sound", "stereo16.wav", wav_write(WavFormat{}, pcm_pattern(2, 16, 64)));
  WavFormat mono8;
  mono8.channels = 1;
  mono8.bits = 8;
  mono8.rate = 11025;
  put("sound", "mono8.wav", wav_write(mono8, pcm_pattern(1, 8, 64)));
  const std::vector<uint8_t> list = {'I', 'N', 'F', 'O', 'd', 'a', 't', 'a', 2, 0, 0, 0, 1, 2};
  put("sound", "list.wav",
      riff_write({{"LIST", list}, {"fmt ", wav_fmt_body(WavFormat{}, 2)}, {"data", pcm_pattern(2, 16, 8)}}));
  put("sound", "mono.ogg", ogg_write(1, 22050, pcm_sine(1, 22050, 2000, 440, 9000)));
  put("sound", "stereo.ogg", ogg_write(2, 44100, pcm_pattern(2, 16, 3000)));
}

// Backlog blocks: magic, signature, length, column, row count, then the 16-bit units.
void backlog_seeds() {
  auto block_of = [](const std::vector<uint16_t>& units, uint32_t column, uint32_t rows) {
    std::vector<uint8_t> b(20 + 2 * units.size());
    auto put32 = [&b](size_t at, uint32_t v) {
      for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
    };
    put32(0, 0x42535651);  // "QVSB"
    put32(4, 0xF1F257C5);
    put32(8, uint32_t(b.size()));
    put32(12, column);
    put32(16, rows);
    for (size_t i = 0; i < units.size(); i++) {
      b[20 + 2 * i] = uint8_t(units[i]);
      b[21 + 2 * i] = uint8_t(units[i] >> 8);
    }
    return b;
  };
  put("backlog", "empty", block_of({}, 0, 0));
  // A voice entry, a double-byte character, a wrapped row, a soft wrap and line ends.
  std::vector<uint16_t> text = {16, 17, 'A', 'n', 'n', 17, 'v', '.', 'o', 'g', 'g', 16, 0x82A0};
  for (int i = 0; i < 31; i++) text.push_back(uint16_t('a' + i % 26));
  text.insert(text.end(), {13, 'x', 0x8141, 9, 'y', 10, 10, 'z'});
  put("backlog", "text", block_of(text, 1, 4));
  put("backlog", "long-row", block_of(std::vector<uint16_t>(40, 'w'), 40, 0));
  put("backlog", "open-voice", block_of({'a', 10, 16, 17, 'x', 17, 'v', 10, 'b'}, 1, 2));
}

// Message texts after the byte of flags (bit 0: code page 936, bit 1: a vertical face, bit 2:
// a narrow box, bit 3: a ruby rate): every tag, the markers, inline code, pauses and escapes.
void text_seeds() {
  const struct {
    const char* name;
    uint8_t flags;
    std::string text;
  } seeds[] = {
      {"markup", 0,
       "Hello.<K>world,\r\n\r\n<FONT SIZE=24 INCOLOR=#FF0000 FACE=\"x\">a</FONT><I>b</I><U>c</U>"
       "<S>d</S><CENTER>e</CENTER><MIDDLE>f</MIDDLE><SPAN=20>g</SPAN><WAIT=200>h"
       "<INTERVAL=50>i</INTERVAL><VALUE NAME=$v><VOICE NAME=a CLASS=b MODE=OFF SRC=c.wav>j\n"},
      {"ruby", 8, "<RUBY=\"\x82\xA9\x82\xC8\">\x89\xBC\x96\xBC</RUBY>x<ruby=k>y</ruby>"},
      {"markers", 0, "ab<?\n\ncd<!\nef{ $x = 1; }\ngh// note\n<PRE>a.b{c}</PRE>&.\\,<br>z<?"},
      {"pairs", 2, "?!!!?" "?!?<K>\x81\x5C\x81\x7B\x81\x7D"},
      {"narrow", 4, "\x82\xA0\x82\xA0\x82\xA0\x81\x41\x81\x41\x81\x75<VALUE NAME=$long>"},
      {"gbk", 1, "\x81\x5C\x81\x7B\x81\x7D\xA1\xA1<K>ab{ }<FONT SIZE=x"},
      {"unclosed", 0, "a<VOICE NAME=\"" + std::string(600, 'n') + "<"},
  };
  for (const auto& seed : seeds) {
    std::vector<uint8_t> bytes{seed.flags};
    bytes.insert(bytes.end(), seed.text.begin(), seed.text.end());
    put("text", seed.name, bytes);
  }
}

// Command sequences: a count byte, then 12 bytes per statement (family, then one byte per
// argument). Every family once with the first value of each argument, every family with
// values that vary, the families backwards, and a scene per kind of object: a picture
// loaded, the object made from it, then everything that acts on an object done to it
// (but replacing its picture, so that what it was made with meets the save).
void commands_seeds() {
  std::vector<uint8_t> plain{uint8_t(kFamilies - 10)}, varied = plain, backwards = plain;
  for (int i = 0; i < int(kFamilies); i++) {
    plain.push_back(uint8_t(i));
    plain.insert(plain.end(), 11, 0);
    varied.push_back(uint8_t(i));
    for (int k = 0; k < 11; k++) varied.push_back(uint8_t(i * 7 + k * 3));
    backwards.push_back(uint8_t(kFamilies - 1 - i));
    for (int k = 0; k < 11; k++) backwards.push_back(uint8_t(i + k));
  }
  put("commands", "every-family", plain);
  put("commands", "every-family-varied", varied);
  put("commands", "every-family-backwards", backwards);
  // Shorter sequences of families and arguments drawn at random (a fixed seed), so that the
  // corpus starts from mixtures and not only from each family once in table order.
  uint32_t state = 0x9E3779B9u;
  auto draw = [&state] {
    state = state * 1664525u + 1013904223u;
    return uint8_t(state >> 24);
  };
  for (int s = 0; s < 8; s++) {
    std::vector<uint8_t> mixed{uint8_t(20 + s * 4)};
    for (int i = 0; i < 30 + s * 4; i++) {
      mixed.push_back(uint8_t(draw() % kFamilies));
      for (int k = 0; k < 11; k++) mixed.push_back(draw());
    }
    put("commands", "mixed-" + std::to_string(s), mixed);
  }
  auto starts = [](const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
  };
  auto family = [&](const char* prefix) {
    for (size_t i = 0; i < kFamilies; i++)
      if (starts(kStatements[i], prefix)) return int(i);
    return 0;
  };
  // Each statement with the first value of every argument: the name "a", the picture
  // "image/a.png" or the last one loaded, the object made last.
  auto statement = [](std::vector<uint8_t>& out, int index, uint8_t first_argument = 0) {
    out.push_back(uint8_t(index));
    out.push_back(first_argument);
    out.insert(out.end(), 10, 0);
  };
  for (size_t made = 0; made < kFamilies; made++) {
    const char* pattern = kStatements[made];
    if (!starts(pattern, "Create") && !(starts(pattern, "Load") && !starts(pattern, "LoadFile")))
      continue;
    std::vector<uint8_t> scene{50};
    statement(scene, family("LoadImage("), 3);  // "L" from image/a.png
    statement(scene, int(made));
    for (size_t act = 0; act < kFamilies; act++)
      if ((std::strstr(kStatements[act], "{M}") || std::strstr(kStatements[act], "{Q}")) &&
          !starts(kStatements[act], "Delete") && !starts(kStatements[act], "SetImage") &&
          !starts(kStatements[act], "SetComposite") && !starts(kStatements[act], "SetSurface"))
        statement(scene, int(act));
    put("commands", "scene-" + std::to_string(made), scene);
  }
  // Each script shape (family bytes from 128) after a colour field, its arguments each way,
  // then a move of the field; and every shape once in one script.
  std::vector<uint8_t> shapes{uint8_t(kShapeFamilies)};
  for (size_t i = 0; i < kShapeFamilies; i++) {
    for (uint8_t variant = 0; variant < 3; variant++) {
      std::vector<uint8_t> one{3};
      one.push_back(uint8_t(family("CreateColor(")));  // CreateColor("a", ...)
      one.insert(one.end(), 11, 0);
      one.push_back(uint8_t(128 + i));
      for (int k = 0; k < 11; k++) one.push_back(uint8_t(variant * (k + 1)));
      one.push_back(uint8_t(family("Move(")));
      one.insert(one.end(), 11, 0);
      put("commands", "shape-" + std::to_string(i) + "-" + std::to_string(variant), one);
    }
    shapes.push_back(uint8_t(128 + i));
    for (int k = 0; k < 11; k++) shapes.push_back(uint8_t(i + k));
  }
  put("commands", "every-shape", shapes);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
    return 2;
  }
  g_root = argv[1];
  ini_seeds();
  archive_seeds();
  container_seeds();
  png_seeds();
  jpeg_seeds();
  bmp_seeds();
  qvsi_seeds();
  script_seeds();
  variables_seeds();
  sound_seeds();
  backlog_seeds();
  text_seeds();
  script_state_seeds();
  snapshot_seeds();
  commands_seeds();
  return 0;
}
