// scripts/install-autostart.sh against a private home folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "harness/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, not an exception, so comparing the result
// with expected text also proves that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets a fresh fixture with its own root folder, so nothing installed by one test is
// seen by the next.
class InstallAutostart : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(home());
    agent_ = root_.path() / "agent";
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // script copies the file.
    std::ofstream(agent_) << "#!/bin/sh\nexit 0\n";
    fs::permissions(agent_, fs::perms::owner_all);
    // The two modules hold different words, so a copy under the wrong name would show.
    std::ofstream(root_.path() / "lumaquill-tray.so") << "module";
    std::ofstream(root_.path() / "lumaquill-imaging.so") << "imaging";
  }
  fs::path home() const { return root_.path() / "home"; }

  // Runs the script with the private home; its exit code.
  int install(const std::string& args) {
    // XDG_CONFIG_HOME is emptied so that a value from the caller's session cannot lead the script
    // away from the private home. The shell parses args as they come, so callers quote paths
    // themselves.
    std::string command = "HOME='" + home().string() + "' XDG_CONFIG_HOME= sh '" LUMAQUILL_SOURCE_DIR
                          "/scripts/install-autostart.sh' --no-systemctl " + args + " >/dev/null 2>&1";
    // std::system returns a wait status, not the exit code: on Linux, exit 1 arrives as 256 and is
    // unpacked to 1. A script ended by a signal gives -1, which matches no expected code.
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  lumaquill::test::TempDir root_;
  fs::path agent_;
};

TEST_F(InstallAutostart, InstallsUnitAndAutostartEntryAndRemovesThem) {
  ASSERT_EQ(install("'" + agent_.string() + "'"), 0);
  fs::path program = home() / ".local/bin/lumaquill";
  fs::path unit = home() / ".config/systemd/user/lumaquill.service";
  fs::path entry = home() / ".config/autostart/lumaquill.desktop";
  ASSERT_TRUE(fs::exists(program));
  EXPECT_EQ(read_file(program), read_file(agent_));
  // Equal contents say nothing about the mode, and the unit and the entry both start this copy
  // directly.
  EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
  fs::path module = home() / ".local/lib/lumaquill/lumaquill-tray.so";  // where the agent looks for it
  EXPECT_EQ(read_file(module), "module");
  fs::path imaging = home() / ".local/lib/lumaquill/lumaquill-imaging.so";  // a PDF job fails without it
  EXPECT_EQ(read_file(imaging), "imaging");

  std::string unit_text = read_file(unit);
  // The line breaks on both sides pin the whole line, so added arguments or a longer key ending
  // the same way would not match.
  EXPECT_NE(unit_text.find("\nExecStart=" + program.string() + "\n"), std::string::npos) << unit_text;
  EXPECT_NE(unit_text.find("WantedBy=graphical-session.target"), std::string::npos);
  std::string entry_text = read_file(entry);
  EXPECT_NE(entry_text.find("\nExec=" + program.string() + "\n"), std::string::npos) << entry_text;
  EXPECT_EQ(unit_text.find('@'), std::string::npos) << "a placeholder was left";
  EXPECT_EQ(entry_text.find('@'), std::string::npos) << "a placeholder was left";

  // systemd reads the unit as written, when it is there to ask. (The man page it names comes
  // with the package, not with this install.)
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("systemd-analyze verify --man=no '" + unit.string() + "' >/dev/null 2>&1").c_str()), 0);
  }

  ASSERT_EQ(install("--uninstall"), 0);
  EXPECT_FALSE(fs::exists(program));
  EXPECT_FALSE(fs::exists(module));
  EXPECT_FALSE(fs::exists(imaging));
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(InstallAutostart, RefusesAMissingProgram) {
  // Exactly 1 is expected, so an end by signal does not pass as a refusal.
  EXPECT_EQ(install("'" + (root_.path() / "no-such-agent").string() + "'"), 1);
  EXPECT_FALSE(fs::exists(home() / ".config/autostart/lumaquill.desktop"));
}

}  // namespace
