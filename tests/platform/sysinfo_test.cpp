/*
 * Tests how platform and version triples map to OS codes, how os-release-style and cpuinfo-style
 * text is parsed, and what this machine reports. The display check brings video up with wnd_init
 * and takes it down with wnd_quit, so that query runs both with and without video.
 */
#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "platform/window.h"

namespace {

TEST(OsCode, Table) {
  struct Case {
    int platform, major, minor, code;
  };
  // Each row is platform, major, minor and the expected code; a triple the table lacks, such as
  // platform 0 or 3, or platform 2 with 5.3, expects 0xFFFF.
  const Case cases[] = {
      {1, 4, 0, 16},     {1, 4, 10, 32},    {1, 4, 90, 48},    {1, 7, 0, 16},
      {1, 4, 5, 320},    {1, 5, 1, 352},    {1, 3, 5, 0xFFFF}, {2, 4, 0, 320},
      {2, 4, 7, 320},    {2, 5, 0, 336},    {2, 5, 1, 352},    {2, 5, 2, 368},
      {2, 5, 3, 0xFFFF}, {2, 6, 0, 384},    {2, 6, 1, 385},    {2, 6, 2, 0xFFFF},
      {2, 10, 0, 0xFFFF}, {2, 3, 51, 0xFFFF}, {0, 4, 0, 0xFFFF}, {3, 5, 1, 0xFFFF},
      {OS_PLATFORM_LINUX, 6, 1, 0xFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os_code_from_version(c.platform, c.major, c.minor), c.code)
        << c.platform << " " << c.major << "." << c.minor;
  }
  int platform = -1, major = -1, minor = -1;
  ASSERT_EQ(os_version_query(&platform, &major, &minor), 1);
  // The test expects the machine it runs on to get no table code.
  EXPECT_EQ(os_code_from_version(platform, major, minor), 0xFFFF);
}

TEST(SystemInformation, ParsesTheFiles) {
  EXPECT_EQ(sysinfo_pretty_name("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(sysinfo_pretty_name("PRETTY_NAME=Plain\n"), "Plain");
  EXPECT_EQ(sysinfo_pretty_name("PRETTY_NAME='Single quoted'"), "Single quoted");
  // Backslash-escaped quotes inside a double-quoted value come back unescaped.
  EXPECT_EQ(sysinfo_pretty_name("PRETTY_NAME=\"A \\\"B\\\" C\"\n"), "A \"B\" C");
  // Only the whole key counts: X_PRETTY_NAME is not read, so the result is empty.
  EXPECT_EQ(sysinfo_pretty_name("X_PRETTY_NAME=\"no\"\nNAME=x\n"), "");
  // An opening quote with no closing one is kept as the value.
  EXPECT_EQ(sysinfo_pretty_name("PRETTY_NAME=\"\n"), "\"");
  EXPECT_EQ(sysinfo_cpu_model("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\n"
                              "model name\t: Intel(R) Xeon(R) CPU @ 2.00GHz\nstepping\t: 3\n"),
            "Intel(R) Xeon(R) CPU @ 2.00GHz");
  // Without a "model name" line the result is empty.
  EXPECT_EQ(sysinfo_cpu_model("processor : 0\n"), "");
}

TEST(SystemInformation, ReadsThisMachine) {
  EXPECT_FALSE(sysinfo_os().empty());
  EXPECT_FALSE(sysinfo_processor().empty());
  EXPECT_TRUE(std::regex_match(sysinfo_memory(), std::regex("[1-9][0-9]*MB RAM")));
  // The last argument 0 keeps any driver already set in the environment.
  setenv("SDL_VIDEODRIVER", "dummy", 0);
  ASSERT_EQ(wnd_init(), 1);
  // rfind at position 0 returning 0 means the display text starts with the driver's name.
  EXPECT_EQ(sysinfo_display().rfind(wnd_video_driver(), 0), 0u) << sysinfo_display();
  wnd_quit();
  if (!wnd_video_ready()) {
    EXPECT_EQ(sysinfo_display(), "none");
  }
}

}  // namespace
