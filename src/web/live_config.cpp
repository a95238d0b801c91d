/*
 * Loads the web configuration and its TLS context into a read-only ActiveConfig, and swaps in a
 * new one when a watched file changes. open loads once and fails outright. current() takes mu_,
 * stats every watched file and compares the stamps with those of the last look; only on a
 * difference does it reload through loadActiveConfig. A reload that fails, or that turns TLS on or
 * off, keeps the previous ActiveConfig. Callers hold shared pointers, so an older configuration
 * stays alive while anything still uses it.
 */
#include "web/live_config.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/log.h"

namespace kelvo::web {

// A configuration whose text parses but whose TLS files do not load gives no ActiveConfig at all.
Result<std::shared_ptr<const ActiveConfig>> loadActiveConfig(const std::string& path) {
  auto config = readWebConfig(path);
  if (!config) return fail(config.error());
  auto active = std::make_shared<ActiveConfig>();
  if (config->tls) {
    auto tls = ServerTls::make(*config->tls);
    if (!tls) return fail(tls.error());
    active->tls = std::move(*tls);
  }
  active->config = std::move(*config);
  return std::shared_ptr<const ActiveConfig>(std::move(active));
}

Result<std::unique_ptr<LiveConfig>> LiveConfig::open(std::string path) {
  auto live = std::unique_ptr<LiveConfig>(new LiveConfig());
  live->path_ = std::move(path);
  // The configuration file is stamped before its first read, so an edit made during that read
  // differs from seen_ at the first current().
  live->watched_ = {live->path_};
  live->seen_ = stampsOf(live->watched_);
  auto active = loadActiveConfig(live->path_);
  if (!active) return fail(active.error());
  live->active_ = std::move(*active);
  // Once the text names a certificate, key and client CA, those files are watched too.
  live->watched_ = watchedFiles(live->path_, live->active_->config);
  live->seen_ = stampsOf(live->watched_);
  return live;
}

std::vector<std::string> LiveConfig::watchedFiles(const std::string& path, const WebConfig& c) {
  std::vector<std::string> files{path};
  if (c.tls) {
    for (const std::string* f : {&c.tls->certFile, &c.tls->keyFile, &c.tls->clientCaFile}) {
      if (!f->empty()) files.push_back(*f);
    }
  }
  return files;
}

std::vector<LiveConfig::Stamp> LiveConfig::stampsOf(const std::vector<std::string>& files) {
  std::vector<Stamp> out;
  out.reserve(files.size());
  for (const std::string& f : files) {
    Stamp s;
    struct stat st {};
    // A file that cannot be stat'ed keeps its errno with zeroed fields, so its vanishing, its
    // return or a new error each differ from the last stamp. Device and inode catch a file
    // replaced by one of the same size and times.
    if (::stat(f.c_str(), &st) != 0) {
      s.error = errno;
    } else {
      s.dev = st.st_dev;
      s.ino = st.st_ino;
      s.size = st.st_size;
      // Whole nanoseconds: 2 s and 5 ns give 2000000005.
      s.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      s.ctimeNs = static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    }
    out.push_back(s);
  }
  return out;
}

// The stamps of files watched already were taken before they were read, so a change made while
// reading is seen at the next look; only newly named files are stamped now.
void LiveConfig::watch(std::vector<std::string> files) {
  if (files == watched_) return;
  watched_ = std::move(files);
  seen_ = stampsOf(watched_);
}

std::shared_ptr<const ActiveConfig> LiveConfig::current() {
  std::lock_guard lock(mu_);
  std::vector<Stamp> now = stampsOf(watched_);
  if (now == seen_) return active_;
  seen_ = std::move(now);

  auto next = loadActiveConfig(path_);
  // A load that succeeds but would turn TLS on or off is turned into a failure, so the previous
  // configuration stays.
  if (next && ((*next)->tls != nullptr) != (active_->tls != nullptr)) {
    next = fail(std::string((*next)->tls ? "TLS can not be switched on while running"
                                         : "TLS can not be switched off while running") +
                "; restart the exporter");
  }
  if (!next) {
    // Logged once per change of the files: the stamps are taken before reading.
    log::line("web config " + path_ + ": keeping the previous configuration: " +
              next.error().message());
    // Watch the files the new text names too, so that the second half of a rotation is seen.
    if (auto parsed = readWebConfig(path_)) watch(watchedFiles(path_, *parsed));
    return active_;
  }
  active_ = std::move(*next);
  watch(watchedFiles(path_, active_->config));
  log::line("web config " + path_ + ": reloaded");
  return active_;
}

}  // namespace kelvo::web

namespace kelvo::web {

// Goes through current(), so asking for a summary can itself reload the files; for example, "plain
// HTTP, basic authentication of 1 user".
std::string LiveConfig::summary() {
  std::shared_ptr<const ActiveConfig> a = current();
  std::string out;
  if (!a->tls) {
    out = "plain HTTP";
  } else {
    out = "TLS";
    if (a->config.tls->clientAuth != ClientAuth::NoClientCert) {
      out += " with client certificates " + std::string(clientAuthName(a->config.tls->clientAuth));
    }
  }
  const size_t users = a->config.users.size();
  if (users == 0) return out + ", no authentication";
  return out + ", basic authentication of " + std::to_string(users) + (users == 1 ? " user" : " users");
}

}  // namespace kelvo::web
