// What the machine is: the strings that fill the engine's system information, and the
// Windows version code that the engine compares against.
#pragma once
#include <string>

// Each string is UTF-8; the caller converts it to the code page.
// The OS: PRETTY_NAME of os-release and the kernel release, as "Debian GNU/Linux 12
// (bookworm) 6.1.0-18-amd64"; the kernel part alone when os-release is missing.
std::string sysinfo_os();
// The processor's model name from /proc/cpuinfo, else the machine type of uname.
std::string sysinfo_processor();
// Physical memory in whole mebibytes, as "16384MB RAM"; empty when unknown.
std::string sysinfo_memory();
// The video driver and the first render driver, as "x11 (opengl)"; "none" without video.
std::string sysinfo_display();

// The parsing behind sysinfo_os and sysinfo_processor, on the files' text.
std::string sysinfo_pretty_name(const std::string& os_release);
std::string sysinfo_cpu_model(const std::string& cpuinfo);

// Platform ids of the Windows version query, and ours.
constexpr int OS_PLATFORM_WIN32S = 0;
constexpr int OS_PLATFORM_WIN32_WINDOWS = 1;
constexpr int OS_PLATFORM_WIN32_NT = 2;
constexpr int OS_PLATFORM_LINUX = 0x100;

// The engine's OS code for a version: 16 Windows 95, 32 Windows 98, 48 Windows Me, 320 NT 4,
// 336 2000, 352 XP, 368 Server 2003, 384 Vista, 385 Windows 7, 0xFFFF for any other.
int os_code_from_version(int platform_id, int major, int minor);
// This system's version: OS_PLATFORM_LINUX and the kernel's major and minor numbers.
// 0 when the kernel cannot be asked.
int os_version_query(int* platform_id, int* major, int* minor);
