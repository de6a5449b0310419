#pragma once
// kvt's help: the whole of it (kvt --help) and the part of one command (kvt help CMD, kvt CMD --help),
// made of the same pieces so that the two never disagree. No toolkit: kvt prints it for every command.
#include <string>
#include <vector>

namespace kvt {

// The commands, in the order the help gives them.
const std::vector<std::string> &commandNames();
// The whole help: every command, option, exit code and environment variable.
std::string wholeHelp();
// The help of one command; empty when `command` is none of commandNames().
std::string commandHelp(const std::string &command);
// "kvt VERSION (componente de pacotes V)": the product's version, one for every program and page.
std::string versionLine();

} // namespace kvt
