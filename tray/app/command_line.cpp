/*
 * Turns the tray program's arguments into four flags with Boost.Program_options; describe() builds
 * the one option table used for both parsing and the help text, so the two cannot disagree.
 */
#include "tray/app/command_line.h"

#include <boost/program_options.hpp>

#include <sstream>

namespace po = boost::program_options;

namespace Tray_App {
namespace {

po::options_description describe() {
  po::options_description d("Ravenquill Commandline", 80, 40);
  d.add_options()("reg", "reg ie menu item")("unreg", "unreg ie menu item")(
      "tray", "Minimize to system tray when start")("exit", "exit the Ravenquill instance");
  return d;
}

}  // namespace

command_line_t parse_command_line(const std::vector<std::wstring>& args) {
  command_line_t out;
  if (args.empty()) return out;
  std::vector<std::wstring> converted;
  converted.reserve(args.size());
  for (const auto& a : args) {
    // "/tray" becomes "--tray"; a two-character "/x" is left as it is and reaches the parser
    // unchanged.
    if (a.size() >= 3 && a[0] == L'/') converted.push_back(L"--" + a.substr(1));
    else converted.push_back(a);
  }
  try {
    po::variables_map vm;
    // 1023: the default style with slash-prefixed short options.
    po::store(po::wcommand_line_parser(converted).options(describe()).style(1023).run(), vm);
    out.reg = vm.count("reg") > 0;
    out.unreg = vm.count("unreg") > 0;
    out.tray = vm.count("tray") > 0;
    out.exit = vm.count("exit") > 0;
  } catch (const std::exception&) {
    // Any parse error drops every flag, even ones read before it, and marks the line ignored.
    out = command_line_t();
    out.ignored = true;
  }
  return out;
}

std::string command_line_help() {
  std::ostringstream s;
  s << describe();
  return s.str();
}

}  // namespace Tray_App
