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
