// SPDX-License-Identifier: MIT
// One download attempt against the service's stand-in on 127.0.0.1 (and
// the model hub's over TLS): resuming, the answers that make a part file
// restart or fail, redirects, stalls, and pause and cancel requests.
#include "engine/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "engine_downloads.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::FileService;
using testutil::TempTree;
using util::Json;
using Kind = AttemptOutcome::Kind;

// The catalog size passed as the expected total to each attempt; a body longer than this is
// treated as an error.
constexpr std::size_t kFileBytes = 300'000;

// Each test gets a fresh file service holding pack.zip, a temporary home and a part file path
// inside it. The downloads folder is not created here, so each test creates it, or writes the part
// file through home_.write.
class Download : public testing::Test {
 protected:
  // The client is built once from settings(); tests that need other timeouts rebuild client_
  // themselves.
  Download() {
    service_.shelf().put("pack.zip", testutil::filler(kFileBytes));
    client_ = package_client(settings());
  }

  DownloadClientSettings settings() const {
    DownloadClientSettings s;
    s.user_agent = "trako-kovi/test";
    s.connect_timeout = 5s;
    s.read_timeout = 20s;
    return s;
  }

  // Runs a single attempt. Each progress report is recorded, and reported_ is set so the pause
  // thread can tell that bytes are flowing.
  AttemptOutcome fetch(const std::string& path = "/files/pack.zip") {
    return stream_to_part_file(service_.url(path), part_, kFileBytes, client_, control_,
                               [&](std::uint64_t b) {
                                 progress_.push_back(b);
                                 reported_ = true;
                               });
  }
  std::string part() const { return testutil::slurp(part_); }
  std::string file() { return service_.shelf().bytes("pack.zip"); }
  // Lists the Range header, or its absence, of each request for /files/pack.zip in order; an empty
  // list means no request was sent.
  std::vector<std::optional<std::string>> ranges() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : service_.requests_of("/files/pack.zip")) out.push_back(r.header("Range"));
    return out;
  }

  FileService service_;
  TempTree home_;
  fs::path part_ = home_ / "downloads" / "pack.zip.part";
  lib::DownloadControl control_;
  DownloadClient client_;
  std::vector<std::uint64_t> progress_;
  // Atomic because the pause thread polls it while fetch sets it from the progress callback.
  std::atomic<bool> reported_{false};
};

TEST_F(Download, AFreshDownloadWritesTheWholeFileAndReportsTheLastByte) {
  fs::create_directories(part_.parent_path());
  const AttemptOutcome r = fetch();
  ASSERT_EQ(r.kind, Kind::complete) << r.message;
  EXPECT_EQ(part(), file());
  // One request with no Range header: a missing part file is fetched from byte 0.
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt}));
  ASSERT_FALSE(progress_.empty());
  // The last report equals the full size, and sorted reports show the byte count never goes back.
  EXPECT_EQ(progress_.back(), kFileBytes);
  EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
  // Read and write for everybody, less the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // For example, a umask of 022 gives 0644.
  EXPECT_EQ(fs::status(part_).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST_F(Download, APartFileIsResumedWithARangeFromItsSize) {
  // A 123,456-byte part file makes the attempt ask for bytes=123456- and append the rest.
  home_.write("downloads/pack.zip.part", file().substr(0, 123'456));
  const AttemptOutcome r = fetch();
  ASSERT_EQ(r.kind, Kind::complete) << r.message;
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=123456-"}));
  EXPECT_EQ(part(), file());
}

// A part file of exactly kFileBytes completes without any request. One 5 bytes longer cannot be a
// prefix, so it is discarded and fetched whole with no Range header.
TEST_F(Download, AFullPartFileNeedsNoRequestAndALongerOneStartsAgain) {
  home_.write("downloads/pack.zip.part", file());
  EXPECT_EQ(fetch().kind, Kind::complete);
  EXPECT_TRUE(ranges().empty());

  home_.write("downloads/pack.zip.part", file() + "extra");
  EXPECT_EQ(fetch().kind, Kind::complete);
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt})) << "from byte 0, no range";
  EXPECT_EQ(part(), file());
}

// The 1000 bytes do not match the file. The server ignores the range and sends the whole body, so
// the attempt truncates the part file and writes from the start, replacing the wrong bytes.
TEST_F(Download, AServerIgnoringTheRangeRestartsTheFileFromZero) {
  home_.write("downloads/pack.zip.part", std::string(1000, '#'));
  service_.downloads(Json{{"pack.zip", {"ignore-range"}}});
  const AttemptOutcome r = fetch();
  ASSERT_EQ(r.kind, Kind::complete) << r.message;
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=1000-"}));
  EXPECT_EQ(part(), file()) << "truncated, then written from the start";
}

// One server behaviour, named by mode, with the outcome kind and message it must produce.
struct Refusal {
  const char* mode;
  Kind kind;
  const char* message;
  bool part_kept;  // of the 1000 bytes the part file held
};

class DownloadAnswer : public Download, public testing::WithParamInterface<Refusal> {};

// The part file starts as the correct first 1000 bytes; when it is kept, it must be byte-for-byte
// unchanged.
TEST_P(DownloadAnswer, DecidesTheAttemptAndThePartFile) {
  home_.write("downloads/pack.zip.part", file().substr(0, 1000));
  service_.downloads(Json{{"pack.zip", {GetParam().mode}}});
  const AttemptOutcome r = fetch();
  EXPECT_EQ(r.kind, GetParam().kind);
  EXPECT_EQ(r.message, GetParam().message);
  EXPECT_EQ(fs::exists(part_), GetParam().part_kept);
  if (GetParam().part_kept) {
    EXPECT_EQ(part(), file().substr(0, 1000)) << "nothing written";
  }
}

constexpr const char* kConnect =
    "No se pudo conectar con KOVI DJ. Revisa tu conexión a internet e inténtalo de nuevo.";
constexpr const char* kSession = "Tu sesión ya no es válida. Vuelve a iniciar sesión para descargar el motor.";

// In this table, 416, a body starting at the wrong byte, and a body longer than the catalog size
// delete the part file and retry. A 429 or 5xx keeps it and retries. 401 and 403 mean access
// refused. 404 and any other code are fatal with the part kept, and the message quotes the code.
INSTANTIATE_TEST_SUITE_P(
    Modes, DownloadAnswer,
    testing::Values(Refusal{"wrong-start", Kind::retry, kConnect, false}, Refusal{"status:416", Kind::retry, kConnect, false},
                    Refusal{"status:429", Kind::retry, kConnect, true}, Refusal{"status:500", Kind::retry, kConnect, true},
                    Refusal{"status:503", Kind::retry, kConnect, true},
                    Refusal{"status:401", Kind::access_refused, kSession, true},
                    Refusal{"status:403", Kind::access_refused, kSession, true},
                    Refusal{"status:404", Kind::fatal, "pack.zip ya no está disponible.", true},
                    Refusal{"status:418", Kind::fatal, "KOVI DJ rechazó la descarga (código 418).", true},
                    // More than the catalog's size: announced, or only found out on the way.
                    Refusal{"extra:1", Kind::retry, kConnect, false},
                    Refusal{"extra-unannounced:1", Kind::retry, kConnect, false}),
    [](const auto& info) {
      // Test names come from the mode, with every non-alphanumeric character replaced, so
      // "status:416" becomes status_416.
      std::string name = info.param.mode;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// The body is cut after 70,000 bytes. That attempt retries and keeps the bytes, and the next
// attempt asks for bytes=70000- and completes.
TEST_F(Download, ACutBodyKeepsWhatArrivedAndTheNextAttemptResumesIt) {
  service_.downloads(Json{{"pack.zip", {"truncate:70000"}}});
  fs::create_directories(part_.parent_path());
  const AttemptOutcome cut = fetch();
  EXPECT_EQ(cut.kind, Kind::retry);
  EXPECT_EQ(cut.message, kConnect);
  EXPECT_EQ(part(), file().substr(0, 70'000));
  ASSERT_EQ(fetch().kind, Kind::complete);
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=70000-"}));
  EXPECT_EQ(part(), file());
}

// /redirect/9 means ten redirects and is followed. /redirect/10 means eleven; the last 302 is not
// followed and becomes a fatal answer quoting code 302, before any part file exists.
TEST_F(Download, FollowsTenRedirectsButNotAnEleventh) {
  fs::create_directories(part_.parent_path());
  // /redirect/n/<path> answers n + 1 redirects before <path>.
  EXPECT_EQ(fetch("/redirect/9/files/pack.zip").kind, Kind::complete);
  EXPECT_EQ(part(), file());
  fs::remove(part_);
  const AttemptOutcome r = fetch("/redirect/10/files/pack.zip");
  EXPECT_EQ(r.kind, Kind::fatal);
  EXPECT_EQ(r.message, "KOVI DJ rechazó la descarga (código 302).") << "the unfollowed redirect is the answer";
  EXPECT_FALSE(fs::exists(part_));
}

// A redirect to plain http on another host is not followed, so the 302 itself is reported as
// fatal.
TEST_F(Download, ARedirectToPlainHttpElsewhereIsNotFollowed) {
  fs::create_directories(part_.parent_path());
  service_.downloads(Json{{"pack.zip", {"redirect:http://downloads.example/pack.zip"}}});
  const AttemptOutcome r = fetch();
  EXPECT_EQ(r.kind, Kind::fatal);
  EXPECT_EQ(r.message, "KOVI DJ rechazó la descarga (código 302).");
}

// The body stalls after 5000 bytes. With a 1 s read timeout, the attempt must end as a retry after
// at least 1 s and well before 5 s, keeping the 5000 bytes.
TEST_F(Download, AStalledConnectionFailsAfterTheReadTimeOutKeepingItsBytes) {
  auto s = settings();
  s.read_timeout = 1s;
  client_ = package_client(s);
  service_.downloads(Json{{"pack.zip", {"stall:5000"}}});
  fs::create_directories(part_.parent_path());
  const auto start = std::chrono::steady_clock::now();
  const AttemptOutcome r = fetch();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.kind, Kind::retry);
  EXPECT_EQ(r.message, kConnect);
  EXPECT_EQ(part(), file().substr(0, 5000));
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
}

class StalledDownload : public Download, public testing::WithParamInterface<Interruption> {};

// The flag is set 500 ms in, while the body is stalled after 5000 bytes, so the attempt must
// notice it with no bytes arriving. It stops within a second and keeps the part file.
TEST_P(StalledDownload, StopsWithinASecondOfTheRequest) {
  service_.downloads(Json{{"pack.zip", {"stall:5000"}}});
  fs::create_directories(part_.parent_path());
  std::chrono::steady_clock::time_point asked;
  std::thread requester([&] {
    std::this_thread::sleep_for(500ms);
    asked = std::chrono::steady_clock::now();
    if (GetParam() == Interruption::cancel) {
      // Setting both flags and expecting cancel checks that cancel takes precedence.
      control_.pause_requested = true;  // a cancel wins over a pause
      control_.cancel_requested = true;
    } else {
      control_.pause_requested = true;
    }
  });
  const AttemptOutcome r = fetch();
  const auto stopped = std::chrono::steady_clock::now();
  requester.join();
  EXPECT_EQ(r.kind, Kind::interrupted);
  EXPECT_EQ(r.interruption, GetParam());
  EXPECT_LT(stopped - asked, 1s);
  EXPECT_EQ(part(), file().substr(0, 5000)) << "the part file stays for a later run";
}

INSTANTIATE_TEST_SUITE_P(Requests, StalledDownload, testing::Values(Interruption::pause, Interruption::cancel));

// At 200,000 bytes a second the 300,000 bytes take about 1.5 s. Pausing 300 ms after the first
// report therefore lands mid-body, leaving a part strictly between 0 and the full size.
TEST_F(Download, APauseMidFileKeepsThePartAndTheResumeCompletesTheSameBytes) {
  // 300,000 bytes at 200,000 bytes a second.
  service_.downloads(Json{{"pack.zip", {"throttle:200000"}}});
  fs::create_directories(part_.parent_path());
  std::thread pauser([&] {
    while (!reported_) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);
    control_.pause_requested = true;
  });
  const AttemptOutcome paused = fetch();
  pauser.join();
  EXPECT_EQ(paused.kind, Kind::interrupted);
  const auto kept = fs::file_size(part_);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, kFileBytes);
  // At most one report per 250 ms, plus the first.
  EXPECT_LE(progress_.size(), 4u) << "reports in about 0.3 s of a throttled body";

  // The pause flag is cleared first; otherwise the resume would be interrupted before sending
  // anything.
  control_.pause_requested = false;
  ASSERT_EQ(fetch().kind, Kind::complete);
  // The resume asks for a range starting at exactly the kept size.
  EXPECT_EQ(ranges().back(), "bytes=" + std::to_string(kept) + "-");
  util::SpawnOptions o;
  const std::vector<std::string> argv = {"sha256sum", part_.string()};
  auto sum = util::run_captured(argv, o, 30s);
  ASSERT_TRUE(sum && sum->status.success());
  // The first 64 characters of sha256sum output are the hex digest, so matching it shows that the
  // kept and resumed bytes join into the exact file.
  EXPECT_EQ(sum->out.substr(0, 64), service_.shelf().sha("pack.zip"));
}

// With flags already set, no request is sent at all. Pause alone reports pause, and adding cancel
// while pause is still set reports cancel.
TEST_F(Download, RequestsSetBeforeTheAttemptSendNothing) {
  control_.pause_requested = true;
  EXPECT_EQ(fetch().interruption, Interruption::pause);
  control_.cancel_requested = true;
  const AttemptOutcome r = fetch();
  EXPECT_EQ(r.kind, Kind::interrupted);
  EXPECT_EQ(r.interruption, Interruption::cancel);
  EXPECT_TRUE(ranges().empty());
}

// The hub serves over TLS, and connect_to routes the listed host names to it. A client without the
// test authority cannot verify the certificate, so the attempt retries and no part file is
// created.
TEST(DownloadTls, TheHubIsReachedOverVerifiedTlsWithTheTestsAuthority) {
  testutil::HubService hub;
  hub.shelf().put("kit.ckpt", testutil::filler(50'000, 7));
  TempTree home;
  const fs::path part = home / "kit.part";
  lib::DownloadControl control;
  DownloadClientSettings s;
  s.user_agent = "trako-kovi/test";
  s.connect_to = hub.connect_to({"cdn.hub.test", "other.hub.test"});

  // Without the authority the certificate is not trusted: no bytes, a retry.
  const DownloadClient untrusted = piece_client(s, {"hub.test"});
  const AttemptOutcome refused =
      stream_to_part_file("https://cdn.hub.test/files/kit.ckpt", part, 50'000, untrusted, control, {});
  EXPECT_EQ(refused.kind, Kind::retry);
  EXPECT_FALSE(fs::exists(part));

  // With the authority trusted, the redirect from cdn.hub.test to other.hub.test stays within
  // hub.test, is followed, and completes.
  s.ca_file = hub.certs().ca_file();
  const DownloadClient trusted = piece_client(s, {"hub.test"});
  hub.downloads(Json{{"kit.ckpt", {"redirect:https://other.hub.test/files/kit.ckpt"}}});
  const AttemptOutcome got =
      stream_to_part_file("https://cdn.hub.test/files/kit.ckpt", part, 50'000, trusted, control, {});
  ASSERT_EQ(got.kind, Kind::complete) << got.message;
  EXPECT_EQ(testutil::slurp(part), hub.shelf().bytes("kit.ckpt"));

  // A host name the certificate does not carry is refused.
  fs::remove(part);
  // hub.example is reachable and allowed for the client but absent from the certificate, so
  // verification fails and the attempt retries.
  s.connect_to = hub.connect_to({"hub.example"});
  const AttemptOutcome wrong_name = stream_to_part_file("https://hub.example/files/kit.ckpt", part, 50'000,
                                                        piece_client(s, {"hub.example"}), control, {});
  EXPECT_EQ(wrong_name.kind, Kind::retry);
}

// follow takes the addresses visited so far and the next one. It accepts https hosts under
// hub.test and refuses other hosts and plain http. A chain of nine still allows one more address;
// a chain of ten does not.
TEST(DownloadTls, APieceFollowsRedirectsOnlyWithinTheHubAndAtMostNineAddresses) {
  const DownloadClient pieces = piece_client({}, {"hub.test"});
  std::vector<std::string> chain{"https://cdn.hub.test/a"};
  EXPECT_TRUE(pieces.follow(chain, "https://x.hub.test/b"));
  EXPECT_FALSE(pieces.follow(chain, "https://evil.test/b"));
  EXPECT_FALSE(pieces.follow(chain, "http://cdn.hub.test/b"));
  chain.resize(9, "https://cdn.hub.test/a");
  EXPECT_TRUE(pieces.follow(chain, "https://x.hub.test/b")) << "nine addresses so far";
  chain.push_back("https://cdn.hub.test/a");
  EXPECT_FALSE(pieces.follow(chain, "https://x.hub.test/b"));
}

// --- Addresses -------------------------------------------------------------------

struct LinkCase {
  const char* url;
  const char* resolved;  // null: refused
};

class DownloadLink : public testing::TestWithParam<LinkCase> {};

// Refused links all produce the same user-facing message; accepted ones must equal the resolved
// form exactly.
TEST_P(DownloadLink, IsResolvedAgainstTheServiceAndMustBeHttpsOrLocal) {
  auto r = check_download_url("https://api.kovidj.test/base", GetParam().url);
  if (!GetParam().resolved) {
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().message, "KOVI DJ no devolvió un enlace de descarga válido. Inténtalo más tarde.");
  } else {
    ASSERT_TRUE(r) << GetParam().url;
    EXPECT_EQ(*r, GetParam().resolved);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, DownloadLink,
    testing::Values(LinkCase{"https://cdn.example/p.zip?sig=1", "https://cdn.example/p.zip?sig=1"},
                    LinkCase{"/files/p.zip", "https://api.kovidj.test/files/p.zip"},
                    LinkCase{"files/p.zip", "https://api.kovidj.test/files/p.zip"},
                    LinkCase{"http://127.0.0.1:8080/p.zip", "http://127.0.0.1:8080/p.zip"},
                    LinkCase{"http://localhost/p.zip", "http://localhost/p.zip"},
                    LinkCase{"HTTPS://CDN.example/p.zip", "https://CDN.example/p.zip"},
                    LinkCase{"http://cdn.example/p.zip", nullptr}, LinkCase{"http://127.0.0.2/p.zip", nullptr},
                    LinkCase{"ftp://cdn.example/p.zip", nullptr}, LinkCase{"file:///etc/passwd", nullptr},
                    LinkCase{"//cdn.example/p.zip", "https://cdn.example/p.zip"}));

// With an http base, a relative path stays on that local host, but a scheme-relative link would
// mean plain http to another host and is refused.
TEST(DownloadLink, AnHttpServiceResolvesRelativeLinksOnlyOnThisMachine) {
  EXPECT_EQ(*check_download_url("http://127.0.0.1:5000", "/files/p.zip"), "http://127.0.0.1:5000/files/p.zip");
  EXPECT_FALSE(check_download_url("http://127.0.0.1:5000", "//cdn.example/p.zip"));
}

class ModelHub : public testing::TestWithParam<std::pair<const char*, bool>> {};

// In these cases the host must equal or end in a listed domain, compared case-insensitively. Plain
// http, an explicit port (even 443), user info and relative links are all refused.
TEST_P(ModelHub, AcceptsOnlyPlainHttpsToTheHubsHosts) {
  EXPECT_EQ(is_model_hub_url(GetParam().first, {"hub.test", "models.test"}), GetParam().second) << GetParam().first;
}

INSTANTIATE_TEST_SUITE_P(Urls, ModelHub,
                         testing::Values(std::pair{"https://hub.test/x.ckpt", true},
                                         std::pair{"https://cdn.HUB.test/a/b.ckpt?x=1", true},
                                         std::pair{"https://models.test/x", true},
                                         std::pair{"https://evilhub.test/x", false},
                                         std::pair{"https://hub.test.evil/x", false},
                                         std::pair{"http://hub.test/x", false},
                                         std::pair{"https://hub.test:443/x", false},
                                         std::pair{"https://user@hub.test/x", false},
                                         std::pair{"https://user:pw@hub.test/x", false},
                                         std::pair{"/relative/x", false}));

}  // namespace
}  // namespace engine
