/*
 * Serves the message texts from a fixed table keyed by entry number. string_load finds the entry,
 * converts its UTF-8 text to the code page through utf8_to_cp and copies it into the caller's
 * buffer. show_message_box loads the entry's text and the title entry into 512-byte buffers and
 * hands both to g_message_box, which starts as msgbox_show and can be replaced.
 */
#include "core/strings.h"

#include <cstring>
#include <string>

#include "platform/codepage.h"
#include "platform/msgbox.h"

namespace {
struct Entry {
  int id;
  const char* text;  // UTF-8; converted to the code page when loaded
};

const Entry kStrings[] = {
    {STR_TITLE, "Ostrevan"},
    {STR_SOUND_FAILED,
     "DirectSoundの初期化に失敗しました。\n以下の理由が考えられます。\n\n"
     "・サウンドデバイスが正常に接続されていない\n・サウンドデバイスのドライバに異常がある"},
    {STR_NO_INTERPOLATION, "現在のマシン環境では、ハードウェア補間はご利用になれません。"},
    {STR_NO_DEVICE,
     "Direct3Dデバイスを作成できません。\n以下の理由が考えられます。\n\n"
     "・ディスプレイモードがフルカラーに対応していない\n"
     "・ご使用のグラフィックボードがDirectX9.0cに対応していない.\n"
     "・グラフィックドライバが古い、または異常がある"},
    {STR_WINDOW_CLASS, "S2System"},
    {STR_QUIT_QUESTION, "プログラムを終了しますか？"},
    {STR_STOP_MOVIE_QUESTION, "再生中のムービーを終了しますか？"},
    {STR_LOAD_FAILED, "セーブデータをロード中にエラーが発生しました。\nゲームを終了します。"},
    {STR_CPU_WARNING,
     "このプログラムを実行するために必要なCPU拡張機能についての対応状況を確認できませんでした。\n"
     "このプログラムはご使用になられている環境では正常に動作しない可能性があります。\n"
     "プログラムを停止しますか？"},
};
}  // namespace

int string_load(int id, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  buffer[0] = '\0';
  for (const Entry& e : kStrings) {
    if (e.id != id) continue;
    std::string text;
    // When the conversion fails, the UTF-8 bytes are copied as they are.
    if (!utf8_to_cp(e.text, std::strlen(e.text), text)) text = e.text;
    // The cut counts bytes: with size 10 and a 15-byte text, n is 9 and the terminator lands at
    // buffer[9].
    size_t n = text.size() < size_t(size - 1) ? text.size() : size_t(size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return int(n);
  }
  return 0;
}

int (*g_message_box)(uint32_t owner, const char* text, const char* caption, uint32_t type) = msgbox_show;

int show_message_box(void* owner, int entry, uint32_t type) {
  char text[512], caption[512];
  string_load(entry, text, sizeof text);
  string_load(STR_TITLE, caption, sizeof caption);
  return g_message_box(static_cast<WindowId>(reinterpret_cast<uintptr_t>(owner)), text, caption, type);
}
