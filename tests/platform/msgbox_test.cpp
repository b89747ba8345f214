#include "platform/msgbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "blocked_call.h"
#include "platform/codepage.h"
#include "platform/message.h"
#include "platform/window.h"
#include "scoped.h"

namespace {

// Without a display the box prints and answers with its default button.
TEST(MessageBox, HeadlessAnswersTheDefaultAndPrintsInUtf8) {
  // Whatever display the tests run beside, this box must not wait for a person.
  ScopedEnv driver("SDL_VIDEODRIVER", "dummy");
  ASSERT_EQ(codepage_set(932), 1);
  struct Case {
    uint32_t type;
    int answer;
  };
  const Case cases[] = {
      {MB_OK, IDOK},
      {MB_OK | MB_ICONERROR, IDOK},
      {MB_YESNO | MB_ICONWARNING, IDYES},
      {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_YESNO | MB_DEFBUTTON3, IDYES},  // no third button: the first
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
      {MB_RETRYCANCEL, IDRETRY},
      {MB_CANCELTRYCONTINUE | MB_DEFBUTTON3, IDCONTINUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(msgbox_default_answer(c.type), c.answer);
    testing::internal::CaptureStderr();
    // Caption "テスト", text "終了" in code page 932.
    int answer = msgbox_show(0, "\x8f\x49\x97\xb9", "\x83\x65\x83\x58\x83\x67", c.type);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(printed, "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88\n\xe7\xb5\x82\xe4\xba\x86\n");
  }
  // The box started video for itself and stopped it again.
  EXPECT_EQ(wnd_video_ready(), 0);
}

TEST(MessageBox, EnvironmentSwitchesDialogsOff) {
  ScopedEnv no_dialogs("OSTREVAN_NO_DIALOGS", "1");
  testing::internal::CaptureStderr();
  int answer = msgbox_show(0, "text", "caption", MB_YESNO | MB_DEFBUTTON2);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, IDNO);
  EXPECT_EQ(printed, "caption\ntext\n");
}

// The box's layout: the text's own line breaks and a break where a line would grow too wide,
// the icon beside the text, the buttons the type asks for in a row at the bottom right.
TEST(MessageBox, LayoutBreaksTheTextAndPlacesIconAndButtons) {
  ASSERT_EQ(codepage_set(932), 1);
  std::string wide;
  for (int i = 0; i < 80; i++) wide += "\x82\xa0";  // "あ" x 80
  std::string words;
  for (int i = 0; i < 40; i++) words += "word ";
  struct Case {
    std::string text;
    uint32_t type;
    int lines, buttons, default_button;  // lines 0: more than one
  };
  const Case cases[] = {
      {"one\r\ntwo\nthree\rfour", MB_OK, 4, 1, 0},
      {"\r\n", MB_OKCANCEL | MB_ICONERROR, 2, 2, 0},
      {wide, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, 3, 2, 1},
      {words, MB_YESNOCANCEL | MB_DEFBUTTON3, 0, 3, 2},
      {"", MB_ABORTRETRYIGNORE | MB_ICONWARNING | MB_DEFBUTTON3, 1, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    MsgboxLayout layout{};
    ASSERT_EQ(msgbox_layout(c.text.c_str(), c.type, &layout), 1);
    if (c.lines) EXPECT_EQ(layout.line_count, c.lines);
    else EXPECT_GT(layout.line_count, 1);
    EXPECT_EQ(layout.text_rect.height, layout.line_count * layout.line_height);
    EXPECT_LE(layout.text_rect.width, 520);
    EXPECT_LE(layout.text_rect.x + layout.text_rect.width, layout.width);
    EXPECT_EQ(layout.button_count, c.buttons);
    EXPECT_EQ(layout.default_button, c.default_button);
    EXPECT_EQ(layout.answers[layout.default_button], msgbox_default_answer(c.type));
    EXPECT_EQ(layout.icon != 0, (c.type & MB_ICONMASK) != 0);
    if (layout.icon) {
      EXPECT_LT(layout.icon_rect.x + layout.icon_rect.width, layout.text_rect.x);
    }
    // Left to right, under the text, the last one at the right edge less its margin.
    for (int i = 0; i < layout.button_count; i++) {
      const MsgboxRect& b = layout.buttons[i];
      EXPECT_GE(b.y, layout.text_rect.y + layout.text_rect.height);
      EXPECT_LE(b.y + b.height, layout.height);
      if (i > 0) {
        EXPECT_GT(b.x, layout.buttons[i - 1].x + layout.buttons[i - 1].width);
      }
    }
    const MsgboxRect& last = layout.buttons[layout.button_count - 1];
    EXPECT_EQ(layout.width - (last.x + last.width), 11);
  }
}

// Boxes asked for while the video runs, on threads other than the one that started it.
class MessageBoxThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    msg_init();
    ASSERT_EQ(wnd_init(), 1);
    g_shown = 0;
    g_quit = 0;
    msgbox_set_show(recording_show);
  }
  void TearDown() override {
    msgbox_set_show(nullptr);
    msg_set_quit_check(nullptr);
    wnd_quit();
    msg_shutdown();
  }

  static int recording_show(WindowId owner, const char* text, const char* caption, uint32_t type) {
    g_shown_thread = std::this_thread::get_id();
    g_shown_owner = owner;
    g_shown_text = std::string(caption) + "/" + text;
    g_shown_type = type;
    g_shown.fetch_add(1);
    return IDRETRY;
  }
  static int quit_flag() { return g_quit.load(); }

  ScopedEnv driver_{"SDL_VIDEODRIVER", "dummy"};
  static std::thread::id g_shown_thread;
  static WindowId g_shown_owner;
  static std::string g_shown_text;
  static uint32_t g_shown_type;
  static std::atomic<int> g_shown;
  static std::atomic<int> g_quit;
};
std::thread::id MessageBoxThreads::g_shown_thread;
WindowId MessageBoxThreads::g_shown_owner = 0;
std::string MessageBoxThreads::g_shown_text;
uint32_t MessageBoxThreads::g_shown_type = 0;
std::atomic<int> MessageBoxThreads::g_shown{0};
std::atomic<int> MessageBoxThreads::g_quit{0};

// The main thread shows the box while it waits for messages, and the asking thread gets
// the button that was pressed.
TEST_F(MessageBoxThreads, AnotherThreadsBoxIsShownByTheMainThreadWhichAnswers) {
  std::atomic<int> answer{0};
  std::thread asker([&] {
    answer = msgbox_show(42, "text", "caption", MB_RETRYCANCEL | MB_DEFBUTTON2);
    msg_post(0, WM_USER + 9, 0, 0);
  });
  Message message{};
  do {
    ASSERT_EQ(msg_get(&message), 1);
  } while (message.message != WM_USER + 9);
  asker.join();
  EXPECT_EQ(g_shown.load(), 1);
  EXPECT_EQ(g_shown_thread, std::this_thread::get_id());
  EXPECT_EQ(g_shown_owner, 42u);
  EXPECT_EQ(g_shown_text, "caption/text");
  EXPECT_EQ(g_shown_type, MB_RETRYCANCEL | MB_DEFBUTTON2);
  EXPECT_EQ(answer.load(), IDRETRY);
}

// A thread waiting for the main thread to show its box is let go with the default button
// when the engine quits or the queue shuts down; the box is never shown afterwards.
TEST_F(MessageBoxThreads, AQuitBeforeTheBoxOpensAnswersTheDefaultButton) {
  for (int by_shutdown : {0, 1}) {
    SCOPED_TRACE(by_shutdown ? "shutdown" : "quit");
    msg_init();
    g_quit = 0;
    msg_set_quit_check(quit_flag);
    BlockedCall asker([] { return msgbox_show(0, "text", "caption", MB_RETRYCANCEL | MB_DEFBUTTON2); });
    ASSERT_TRUE(asker.asleep());
    if (by_shutdown) {
      msg_shutdown();
    } else {
      g_quit = 1;
      msg_wake();
    }
    intptr_t got = 0;
    EXPECT_TRUE(asker.returned(10000, &got));
    EXPECT_EQ(got, IDCANCEL);
    Message message{};
    while (msg_peek(&message, 0, 1)) {
    }
    EXPECT_EQ(g_shown.load(), 0);
    msg_set_quit_check(nullptr);
  }
}

}  // namespace
