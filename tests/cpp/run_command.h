#pragma once
// Running a real tool (GNU tar, Python) from a test and taking its output.

#include <cstdio>
#include <string>

namespace cloud::test_support {

// Standard output of `command` run by the shell, followed by "<exit N>" when
// it did not exit with 0.
inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "<popen failed>";
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) out += "<exit " + std::to_string(status) + ">";
  return out;
}

}  // namespace cloud::test_support
