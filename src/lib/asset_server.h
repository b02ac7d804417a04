// SPDX-License-Identifier: MIT
// The asset protocol over HTTP on the loopback address. The web view plays
// media through GStreamer, which loads nothing from a custom URI scheme, so
// the page reads the files the asset scope allows from
//
//   http://127.0.0.1:<port>/<secret>/<absolute path, percent-encoded>
//
// The port is the system's choice and the secret 32 random bytes per run:
// no other local process or web page can name a file without it. GET and
// HEAD with one byte range, CORS for the page's own origins only, regular
// files only. One thread accepts; each connection (keep-alive) has its own.
// Of its 32 slots none can be held by a slow or silent peer: a request head
// has a few seconds to arrive, a kept-alive connection waits as long for the
// next, only a connection that showed the secret is kept alive, and when the
// slots are full the oldest connection that has not shown it makes room,
// once it has had a short grace to send its head; it is told 503 with
// Retry-After first, so that a page whose head comes later still has an
// answer it tries again. Until a slot can be had, newcomers wait in the
// listen backlog (the system's longest), in order.
//
// A stem is also read as decoded sound for the page's audio graph
// (lib::PcmStreams), through the same address with a query:
//
//   ?info                              {"frames", "rate", "identity"} (JSON)
//   ?pcm&from=<s>&rate=<hz>&frames=<n>  opens a stream at <s> seconds: its
//                                      first <n> frames of interleaved
//                                      32-bit float stereo at <hz>
//   ?pcm&stream=<id>&frames=<n>        the stream's next <n> frames
//   ?pcm&stream=<id>&close             ends the stream
//
// A stream's chunks carry X-Trako-Stream (its id) and X-Trako-End: 1 with
// the last of the file's sound; its opening chunk and the info carry
// X-Trako-Identity, the identity of the file read (lib::file_identity).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/pcm_streams.h"
#include "lib/shell_hooks.h"
#include "util/error.h"

namespace lib {

class AssetServer {
 public:
  // Listens on 127.0.0.1 and starts serving. `page_origins` are the origins
  // whose requests get CORS headers ("app://localhost"); `ffmpeg` finds the
  // FFmpeg that decodes the streams (none: no stream opens).
  static util::Result<std::unique_ptr<AssetServer>> start(std::shared_ptr<const AssetScope> scope,
                                                          std::vector<std::string> page_origins,
                                                          PcmStreams::FfmpegLocator ffmpeg = {});
  // Stops listening, ends every connection and waits for their threads.
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", for the page's policy.
  const std::string& origin() const;
  // The origin, the secret and a slash; a file's address is this followed by
  // its absolute path percent-encoded as one segment (as encodeURIComponent
  // does).
  const std::string& base_url() const;
  std::string url_for(const std::filesystem::path& file) const;
  // Streams decoding now.
  std::size_t pcm_streams() const;

  struct Impl;

 private:
  explicit AssetServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lib
