// The instance guard between processes: the named mutex decides who is first, the named event
// carries a later start's request to open the page.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <filesystem>

#include "harness/wait.h"
#include "platform/single_instance.h"

namespace lumaquill::platform {
namespace {

// Runs the probe program beside this one and returns its exit code.
DWORD run_probe() {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + (std::filesystem::path(self).parent_path() / L"windows_instance_probe.exe").wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    ADD_FAILURE() << "CreateProcessW failed: " << ::GetLastError();
    return 99;
  }
  ::WaitForSingleObject(process.hProcess, 60000);
  DWORD code = 99;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return code;
}

TEST(SingleInstance, TheFirstHoldsLaterStartsKnockAndTheNameIsFreedAtTheEnd) {
  auto dir = instance_directory();
  ASSERT_TRUE(dir.ok()) << dir.error();
  ASSERT_EQ(run_probe(), 10u) << "nobody holds the lock: the probe is first";

  auto lock = try_take_instance_lock(*dir);
  ASSERT_TRUE(lock.ok()) << lock.error();
  ASSERT_NE(*lock, nullptr);
  auto second = try_take_instance_lock(*dir);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, nullptr) << "a second take in the same session fails, even in the same process";

  // A start before the waiter runs: its knock stays in the event and is served once it waits.
  EXPECT_EQ(run_probe(), 11u);
  std::atomic<int> knocks{0};
  ASSERT_TRUE((*lock)->start_waiter([&] { ++knocks; }).ok());
  ASSERT_TRUE(test::wait_until([&] { return knocks.load() == 1; })) << knocks.load();

  EXPECT_EQ(run_probe(), 11u);
  ASSERT_TRUE(test::wait_until([&] { return knocks.load() == 2; })) << knocks.load();
  EXPECT_EQ(run_probe(), 11u);
  ASSERT_TRUE(test::wait_until([&] { return knocks.load() == 3; })) << knocks.load();

  // Destroying the lock stops the waiter and frees the name for the next start.
  lock->reset();
  EXPECT_EQ(run_probe(), 10u);
  auto again = try_take_instance_lock(*dir);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, nullptr);
}

}  // namespace
}  // namespace lumaquill::platform
