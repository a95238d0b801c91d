// The web configuration in force, read again when the file or one of the files it names changes,
// so that a renewed certificate is served without a restart.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "web/config.h"
#include "web/tls.h"

namespace kelvo::web {

struct ActiveConfig {
  WebConfig config;
  std::shared_ptr<const ServerTls> tls;  // null when the file sets no TLS
};

// Reads the file and everything it names; an error is one line naming what is wrong.
Result<std::shared_ptr<const ActiveConfig>> loadActiveConfig(const std::string& path);

class LiveConfig {
 public:
  // Reads the configuration at start-up; its failure stops the program.
  static Result<std::unique_ptr<LiveConfig>> open(std::string path);

  // The configuration to serve a new connection with. When a watched file changed since the last
  // look, reads them again: a result that loads replaces the configuration, one that does not is
  // logged once and the previous configuration stays. Whether TLS is on is fixed at start-up.
  std::shared_ptr<const ActiveConfig> current();

  const std::string& path() const { return path_; }

  // What the configuration in force asks for, in a few words for the log: "TLS with client
  // certificates RequireAndVerifyClientCert, basic authentication of 2 users".
  std::string summary();

 private:
  struct Stamp {
    int error = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    long long ctimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  static std::vector<std::string> watchedFiles(const std::string& path, const WebConfig& c);
  static std::vector<Stamp> stampsOf(const std::vector<std::string>& files);
  void watch(std::vector<std::string> files);

  std::string path_;
  std::mutex mu_;
  std::shared_ptr<const ActiveConfig> active_;
  std::vector<std::string> watched_;
  std::vector<Stamp> seen_;
};

}  // namespace kelvo::web
