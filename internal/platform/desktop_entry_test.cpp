#include "platform/desktop_entry.hpp"

#include <gtest/gtest.h>

namespace zorv::platform::detail {
namespace {

TEST(KeyFileGroup, ReadsOneGroup) {
  auto keys = keyFileGroup(
      "# comment\n[Other]\nExec=wrong\n[Desktop Entry]\nName = VLC media player\n"
      "Exec=/usr/bin/vlc --started-from-file %U\r\nComment=a\\sb\\\\c\\nd\nName[de]=VLC\n"
      "Exec=second\n[Desktop Action new]\nExec=vlc --new\n",
      "Desktop Entry");
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys["Name"], "VLC media player");
  EXPECT_EQ(keys["Exec"], "/usr/bin/vlc --started-from-file %U");
  EXPECT_EQ(keys["Comment"], "a b\\c\nd");
  EXPECT_EQ(keys["Name[de]"], "VLC");
}

TEST(ExecProgram, UndoesQuoting) {
  struct Case {
    std::string exec, program;
  } cases[] = {
      {"vlc %U", "vlc"},
      {"  /usr/bin/mpv --player-operation-mode=pseudo-gui -- %U", "/usr/bin/mpv"},
      {"\"/opt/My Apps/vlc\" %f", "/opt/My Apps/vlc"},
      {"\"/opt/a\\\"b\\$c\\`d\\\\e\" %f", "/opt/a\"b$c`d\\e"},
      {"/opt/100%%/vlc", "/opt/100%/vlc"},
      {"\"/opt/unclosed", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(execProgram(c.exec), c.program) << c.exec;
}

TEST(ExecArgument, RoundTripsThroughAKeyFile) {
  for (std::string arg :
       {"/usr/bin/zorv", "/opt/My Apps/zorv", "/opt/$HOME/`x`/a\\b/100%/z", "/opt/line\nbreak/z"}) {
    std::string text = "[Desktop Entry]\nExec=" + execArgument(arg) + " --at-login\n";
    EXPECT_EQ(execProgram(keyFileGroup(text, "Desktop Entry")["Exec"]), arg) << text;
  }
  EXPECT_EQ(execArgument("/opt/My Apps/zorv"), "\"/opt/My Apps/zorv\"");
  EXPECT_EQ(execArgument("/a$b"), "\"/a\\\\$b\"");
}

}  // namespace
}  // namespace zorv::platform::detail
