// SPDX-License-Identifier: MIT
// What the engine download tests share: packages on a shelf that the web
// service's stand-in serves (with scripted misbehaviour per request), a
// model hub stand-in over TLS with a certificate authority made for the
// test, an engine client pointed at both, and readers of the
// "engine-progress" events a recording sink kept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/http_api.h"
#include "engine/catalog.h"
#include "engine/package.h"
#include "recording_sink.h"
#include "service_standin.h"
#include "temp_tree.h"
#include "zip_fixture.h"
#include "util/child_process.h"
#include "util/json_read.h"

namespace testutil {

inline void run_tool(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd = {}) {
  util::SpawnOptions o;
  o.cwd = cwd;
  o.in = util::Stdio::null;
  auto r = util::run_captured(argv, o, std::chrono::seconds(60));
  if (!r || !r->status.success())
    throw std::runtime_error(argv[0] + ": " + (r ? r->err : r.error().message));
}

// Repeatable filler text (letters only, so that it goes into a ZIP as is).
inline std::string filler(std::size_t size, std::uint64_t seed = 1) {
  std::string out(size, 'a');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>('a' + x % 26);
  }
  return out;
}

// A certificate authority and a leaf certificate signed by it for the
// given DNS names, made with openssl for one test.
class TestCertificates {
 public:
  explicit TestCertificates(const std::vector<std::string>& dns_names) {
    const std::string dir = dir_.root().string();
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"openssl", "req", "-x509"};
    ca.insert(ca.end(), ec.begin(), ec.end());
    ca.insert(ca.end(), {"-keyout", dir + "/ca.key", "-out", ca_file().string(), "-days", "1", "-subj",
                         "/CN=Test download CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                         "keyUsage=critical,keyCertSign,cRLSign"});
    run_tool(ca);
    std::vector<std::string> req = {"openssl", "req"};
    req.insert(req.end(), ec.begin(), ec.end());
    req.insert(req.end(), {"-keyout", key_file().string(), "-out", dir + "/leaf.csr", "-subj", "/CN=" + dns_names[0]});
    run_tool(req);
    std::string san = "subjectAltName=";
    for (std::size_t i = 0; i < dns_names.size(); ++i) san += (i ? ",DNS:" : "DNS:") + dns_names[i];
    dir_.write("leaf.ext", san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run_tool({"openssl", "x509", "-req", "-in", dir + "/leaf.csr", "-CA", ca_file().string(), "-CAkey",
              dir + "/ca.key", "-CAcreateserial", "-out", cert_file().string(), "-days", "1", "-extfile",
              dir + "/leaf.ext"});
  }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::filesystem::path cert_file() const { return dir_ / "leaf.pem"; }
  std::filesystem::path key_file() const { return dir_ / "leaf.key"; }

 private:
  TempTree dir_;
};

// Files a stand-in serves on /files/<name>.
class Shelf {
 public:
  const std::filesystem::path& dir() const { return dir_.root(); }
  std::filesystem::path put(const std::string& name, const std::string& bytes) { return dir_.write(name, bytes); }
  // A package made with Python's zipfile (tests/fixtures/packages/make_zip.py).
  std::filesystem::path put_zip(const std::string& name, const util::Json& entries) {
    testutil::write_zip(work_, dir_ / name, entries);
    return dir_ / name;
  }
  std::string sha(const std::string& name) const { return *engine::sha256_file(dir_ / name); }
  std::uint64_t size(const std::string& name) const { return std::filesystem::file_size(dir_ / name); }
  std::string bytes(const std::string& name) const { return slurp(dir_ / name); }

  // A catalog entry for a file on the shelf (kind, variant and target from
  // the name, as the catalog reader gives them).
  engine::CatalogEntry entry(const std::string& name, std::vector<std::string> profiles = {}) const {
    util::Json v{{"name", name}, {"sha256", sha(name)}, {"size", size(name)}, {"profiles", std::move(profiles)}};
    return *engine::parse_catalog_entry(v);
  }

 private:
  TempTree dir_, work_;
};

inline util::Json zip_file(std::string name, std::string data, bool store = true) {
  util::Json e{{"name", std::move(name)}, {"data", std::move(data)}};
  if (store) e["method"] = "store";
  return e;
}

// The service's stand-in serving a shelf over http on 127.0.0.1.
class FileService {
 public:
  // `stock` fills the shelf before the stand-in starts and gives more of
  // its options (a catalog of the shelf's files, say).
  using Stock = std::function<std::vector<std::string>(Shelf&)>;
  explicit FileService(const Stock& stock = {})
      : service_(ServiceStandin::Options{.extra_args = with_files(stock ? stock(shelf_) : std::vector<std::string>{})}) {}

  Shelf& shelf() { return shelf_; }
  ServiceStandin& standin() { return service_; }
  std::string base() const { return service_.base(); }
  std::string url(const std::string& path) const { return service_.base() + path; }

  // One mode per request of /files/<name>, consumed in order.
  void downloads(const util::Json& table) { service_.set_file("downloads.json", table.dump()); }
  // One reply per link request of the name, consumed in order.
  void links(const util::Json& table) { service_.set_file("links.json", table.dump()); }

  // The requests of a path, in order.
  std::vector<RecordedRequest> requests_of(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : service_.requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }

 private:
  std::vector<std::string> with_files(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--files", shelf_.dir().string()});
    return extra;
  }

  Shelf shelf_;  // before the stand-in, which serves it
  ServiceStandin service_;
};

// The model hub's stand-in: the same server over TLS with a certificate for
// *.hub.test, reached through connection overrides.
class HubService {
 public:
  HubService()
      : certs_({"hub.test", "*.hub.test"}),
        service_(ServiceStandin::Options{.extra_args = {"--files", shelf_.dir().string(), "--tls-cert",
                                                        certs_.cert_file().string(), "--tls-key",
                                                        certs_.key_file().string()}}) {}

  Shelf& shelf() { return shelf_; }
  ServiceStandin& standin() { return service_; }
  const TestCertificates& certs() const { return certs_; }
  void downloads(const util::Json& table) { service_.set_file("downloads.json", table.dump()); }
  // Where https://<host>/ of the hub's names really connects.
  std::vector<std::string> connect_to(const std::vector<std::string>& hosts) const {
    std::vector<std::string> out;
    for (const auto& h : hosts) out.push_back(h + ":443:127.0.0.1:" + std::to_string(service_.port()));
    return out;
  }

 private:
  Shelf shelf_;
  TestCertificates certs_;
  ServiceStandin service_;
};

// An engine client for a test: the stand-in as the service, short waits.
inline engine::EngineClient test_client(const std::filesystem::path& engine_home, const std::string& api_base) {
  engine::EngineClient c;
  c.engine_home = engine_home;
  c.api_base = api_base;
  c.identity = util::Json{{"app", "trako"}, {"device_fingerprint", "fp-0123456789abcdef"}, {"dj_name", "DJ Ana"},
                          {"email", "ana@example.com"}};
  c.client.user_agent = "trako-kovi/test";
  c.client.connect_timeout = std::chrono::seconds(5);
  c.client.read_timeout = std::chrono::seconds(20);
  c.retry_delay = std::chrono::milliseconds(50);
  c.max_attempts = 4;
  c.model_hub_hosts = {"hub.test", "models.test"};
  return c;
}

inline account::HttpApi test_api(const std::string& base) {
  return *account::HttpApi::create(platform::Environment({{"TRAKO_API_BASE", base}}));
}

// One "engine-progress" event, readably.
struct Progress {
  std::string file;
  std::string state;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::optional<std::string> error;
};

inline std::vector<Progress> engine_events(const RecordingSink& sink) {
  std::vector<Progress> out;
  for (const auto& e : sink.events()) {
    if (e.name != "engine-progress") continue;
    const auto& p = e.payload;
    out.push_back({p.at("file").get<std::string>(), p.at("state").get<std::string>(),
                   p.at("received").get<std::uint64_t>(), p.at("total").get<std::uint64_t>(),
                   p.at("error").is_string() ? std::optional<std::string>(p.at("error").get<std::string>())
                                             : std::nullopt});
  }
  return out;
}

// The states of one file's events, repeats of "downloading" folded into one.
inline std::vector<std::string> states_of(const std::vector<Progress>& events, const std::string& file) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.file == file && !(e.state == "downloading" && !out.empty() && out.back() == "downloading"))
      out.push_back(e.state);
  return out;
}

}  // namespace testutil
