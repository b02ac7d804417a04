// SPDX-License-Identifier: MIT
#include "mix/mp4_stem_box.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include "util/atomic_file.h"
#include "util/child_process.h"
#include "util/disk_error.h"

namespace mix {
namespace {

// The largest size a 32-bit box header can hold. Every size put_header writes is checked against
// it first, since put_be32 keeps only the low 32 bits.
constexpr std::uint64_t kMaxBoxBytes = std::numeric_limits<std::uint32_t>::max();

util::Error bad_mp4() { return util::Error{util::ErrorCode::invalid_input, std::string(kBadMp4)}; }
util::Error system_error(int errnum) { return util::Error{util::ErrorCode::io, util::system_error_text(errnum)}; }
util::Error prefixed(std::string_view prefix, int errnum) {
  return util::Error{util::ErrorCode::io, std::string(prefix) + util::system_error_text(errnum)};
}

// Big-endian: bytes 00 00 01 00 give 256.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
// The high 32 bits come first, as in a box's 64-bit size field.
std::uint64_t be64(const unsigned char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

void put_be32(std::string& out, std::uint64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// A box header of 8 bytes with a 32-bit size.
void put_header(std::string& out, std::uint64_t size, std::string_view type) {
  put_be32(out, size);
  out += type;
}

// A top-level box as found in the file: where it starts, its whole size and its four-letter type.
struct TopBox {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string type;
};

// Loops over partial writes and retries on EINTR. It returns false with pwrite's errno left for
// the caller to read.
bool write_at(int fd, std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    offset += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

util::Result<std::vector<TopBox>> top_level_boxes(int fd, std::uint64_t file_size) {
  std::vector<TopBox> boxes;
  for (std::uint64_t offset = 0; offset < file_size;) {
    const std::uint64_t remaining = file_size - offset;
    unsigned char header[16];
    // Reads 16 bytes where the file has them, so a 64-bit size is already in hand; near the end
    // only the 8-byte header is read.
    const std::size_t header_bytes = remaining >= 16 ? 16 : 8;
    if (!util::read_at(fd, offset, header, header_bytes)) return bad_mp4();
    const std::uint32_t size32 = be32(header);
    std::uint64_t size = size32;
    // A size field of 1 means the real size follows as 64 bits; 0 means the box runs to the end of
    // the file.
    if (size32 == 1) {
      if (remaining < 16) return bad_mp4();
      size = be64(header + 8);
      if (size < 16) return bad_mp4();  // the header alone is 16 bytes
    } else if (size32 == 0) {
      size = remaining;  // runs to the end of the file
    }
    // A box must at least hold its header and end within the file. For example, a box at offset 92
    // of a 100-byte file that claims 16 bytes is refused.
    if (size < 8 || size > remaining) return bad_mp4();
    boxes.push_back({offset, size, std::string(reinterpret_cast<const char*>(header) + 4, 4)});
    // Because every size is at least 8, the walk always moves forward and stops exactly at the
    // file's end.
    offset += size;
  }
  return boxes;
}

}  // namespace

util::Result<std::string> rebuild_moov(std::string_view moov, std::string_view stem_payload) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(moov.data());
  // Only a moov whose 32-bit size equals the bytes given is accepted, so a moov with a 64-bit size
  // is refused.
  if (moov.size() < 8 || be32(bytes) != moov.size() || moov.substr(4, 4) != "moov") return bad_mp4();

  std::string stem_box;
  if (8 + stem_payload.size() > kMaxBoxBytes) return bad_mp4();
  put_header(stem_box, 8 + stem_payload.size(), "stem");
  stem_box += stem_payload;

  std::string children;
  bool has_udta = false;
  for (std::size_t at = 8; at < moov.size();) {
    if (moov.size() - at < 8) return bad_mp4();  // trailing bytes that form no box
    const std::uint32_t size = be32(bytes + at);
    // A child's size of 1 (64-bit) or 0 fails this check too, since both are below 8.
    if (size < 8 || size > moov.size() - at) return bad_mp4();
    const std::string_view child = moov.substr(at, size);
    // The single udta keeps its children and gets the stem box appended last, its size grown by
    // that box. A 40-byte udta with a 100-byte payload becomes 40 + 108 = 148 bytes.
    if (child.substr(4, 4) == "udta") {
      if (has_udta) return bad_mp4();
      has_udta = true;
      const std::uint64_t new_size = std::uint64_t{size} + stem_box.size();
      if (new_size > kMaxBoxBytes) return bad_mp4();
      put_header(children, new_size, "udta");
      children += child.substr(8);
      children += stem_box;
    } else {
      children += child;
    }
    at += size;
  }
  // Without a udta, a new one holding only the stem box goes after all the other children.
  if (!has_udta) {
    if (8 + stem_box.size() > kMaxBoxBytes) return bad_mp4();
    put_header(children, 8 + stem_box.size(), "udta");
    children += stem_box;
  }
  if (8 + children.size() > kMaxBoxBytes) return bad_mp4();
  std::string out;
  out.reserve(8 + children.size());
  put_header(out, 8 + children.size(), "moov");
  out += children;
  return out;
}

// Needs exactly one moov, as the last top-level box, with an mdat before it. The moov is then
// rewritten in place and can only grow at the file's end, and no byte before it moves, so the mdat
// keeps its offsets.
util::Result<void> insert_stem_metadata(int fd, const std::filesystem::path& folder, std::string_view stem_payload) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return system_error(errno);
  auto boxes = top_level_boxes(fd, static_cast<std::uint64_t>(info.st_size));
  if (!boxes) return boxes.error();

  std::optional<TopBox> moov;
  std::size_t moov_count = 0;
  for (const TopBox& b : *boxes) {
    if (b.type == "moov") {
      ++moov_count;
      moov = b;
    }
  }
  if (boxes->empty() || boxes->back().type != "moov" || moov_count != 1) return bad_mp4();
  bool mdat_before = false;
  for (const TopBox& b : *boxes) mdat_before = mdat_before || (b.type == "mdat" && b.offset < moov->offset);
  // kMaxMoovBytes bounds the copy of the moov held in memory.
  if (!mdat_before || moov->size > kMaxMoovBytes) return bad_mp4();

  std::string old_moov(moov->size, '\0');
  // A failed read with errno set reports the system's error; otherwise the file is treated as
  // malformed.
  if (!util::read_at(fd, moov->offset, old_moov.data(), old_moov.size()))
    return errno != 0 ? system_error(errno) : bad_mp4();
  auto new_moov = rebuild_moov(old_moov, stem_payload);
  if (!new_moov) return new_moov.error();

  // The new box may need room the disk no longer has: that names the folder.
  const auto not_written = [&](int errnum) {
    util::Error e = prefixed(kWriteStemsPrefix, errnum);
    // Where folder_write_error has a message naming the folder for this errnum, that message
    // replaces the prefixed one.
    if (auto named = util::folder_write_error(errnum, folder, e.message)) return std::move(*named);
    return e;
  };
  // The new moov is always larger than the old one, so it covers the old bytes completely.
  if (!write_at(fd, moov->offset, *new_moov)) return not_written(errno);
  // Sets the file's end exactly at the new moov's end.
  if (::ftruncate(fd, static_cast<off_t>(moov->offset + new_moov->size())) != 0) return not_written(errno);
  // The insertion only succeeds once the changed bytes are flushed to disk.
  if (!util::flush_to_disk(fd)) return not_written(errno);
  return {};
}

}  // namespace mix
