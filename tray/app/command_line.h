#pragma once
// The tray program's command line: four flags. Window-free so it can be checked on its own.
#include <string>
#include <vector>

namespace Tray_App {

struct command_line_t {
  bool reg = false;
  bool unreg = false;
  bool tray = false;
  bool exit = false;
  bool ignored = false;  // the line did not parse and counts as empty
};

// args: the arguments after the program name. "/name" (3 characters or more) is read as "--name";
// long options may be shortened to an unambiguous prefix; names are case-sensitive. Any parse
// error makes the whole line count as no option.
command_line_t parse_command_line(const std::vector<std::wstring>& args);

// The options' help text ("Ravenquill Commandline" with the four flags).
std::string command_line_help();

}  // namespace Tray_App
