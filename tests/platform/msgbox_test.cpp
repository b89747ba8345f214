#include "platform/msgbox.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"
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

}  // namespace
