/*
 * Pauses a chosen command at a known point: when the arguments begin with the wanted words, it
 * publishes its process id in a file and waits until someone deletes that file.
 */
#include "standins/magpie/hold.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "standins/magpie/env.h"

namespace vel::standins::magpie {

void holdIfAsked(const std::vector<std::string>& args) {
  auto words = getEnv("VELLOR_STANDIN_MAGPIE_HOLD");
  auto file = getEnv("VELLOR_STANDIN_MAGPIE_HOLD_FILE");
  if (!words || !file || file->empty()) return;
  std::istringstream in(*words);
  std::vector<std::string> wanted;
  for (std::string w; in >> w;) wanted.push_back(w);
  if (wanted.empty() || wanted.size() > args.size()) return;
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (args[i] != wanted[i]) return;
  }
  // Written whole, so whoever waits for the file reads a complete number.
  const std::string temp = *file + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << ::getpid() << "\n";
  }
  std::error_code ec;
  std::filesystem::rename(temp, *file, ec);
  // If the file could not be put in place, nobody could release the hold, so the command carries
  // on.
  if (ec) return;
  while (std::filesystem::exists(*file, ec)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vel::standins::magpie
