/*
 * Runs the simulator as a child process through posix_spawn, with standard input from /dev/null
 * and standard error in a file in its own temporary directory. ready polls for the ready file the
 * child writes and reaps the child if it exits first. stop sends SIGTERM and falls back to
 * SIGKILL, and the destructor calls it while a child is still known.
 */
#include "support/simulator.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace kelvo::test {
namespace {

using Clock = std::chrono::steady_clock;

int exitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Simulator::Simulator(std::vector<std::string> args) : sockDir_(tmp_ / "sockets") {
  const std::string ready = tmp_ / "ready", errPath = tmp_ / "stderr";
  std::vector<std::string> argv = {KELVO_OSD_SIM, "--dir", sockDir_, "--ready-file", ready};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn returns an error number rather than setting errno, which is why strerror takes rc.
  int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    pid_ = -1;
  }
}

Simulator::~Simulator() {
  if (pid_ > 0) stop();
}

bool Simulator::ready() {
  // The first outcome is cached, so a later call returns at once without polling again.
  if (ready_) return *ready_;
  ready_ = false;
  const auto giveUp = Clock::now() + std::chrono::seconds(30);
  while (pid_ > 0 && Clock::now() < giveUp) {
    if (readFile(tmp_ / "ready") == "ready\n") return *(ready_ = true);
    int status = 0;
    // WNOHANG checks without blocking. A child already reaped can never become ready, so its exit
    // code is kept for exitStatus and the wait ends.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exitStatus_ = exitCode(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int Simulator::stop() {
  if (pid_ <= 0) return exitStatus_.value_or(-1);
  ::kill(pid_, SIGTERM);
  const auto giveUp = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  // waitpid with WNOHANG returns 0 while the child is still running.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > giveUp) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return exitCode(status);
}

std::string Simulator::socket(const std::string& id) const {
  return sockDir_ + "/ceph-osd." + id + ".asok";
}

std::string Simulator::err() const {
  return readFile(tmp_ / "stderr");
}

}  // namespace kelvo::test
