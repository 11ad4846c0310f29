#include "transport/file_blob.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>

#include "transport/media_frame.h"

namespace tervin::transport {

BlobPrefix parse_blob_prefix(std::span<const std::uint8_t, kBlobPrefixLen> b) {
  BlobPrefix p;
  p.window_id = get_u32(&b[0]);
  p.x = std::bit_cast<float>(get_u32(&b[4]));
  p.y = std::bit_cast<float>(get_u32(&b[8]));
  p.id_len = get_u16(&b[12]);
  return p;
}

std::string utf8_lossy(std::span<const std::uint8_t> s) {
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (ok) {
      const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
      ok = !overlong && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(&s[i]), len);
      i += len;
    } else {
      out += kReplacement;
      // Skip the lead byte and any continuation bytes of the broken sequence.
      ++i;
      while (i < s.size() && (s[i] & 0xC0) == 0x80 && len > 1) {
        ++i;
        --len;
      }
    }
  }
  return out;
}

std::string keep_alphanumeric(std::string_view text, std::size_t limit) {
  std::string out;
  for (char ch : text) {
    if (out.size() >= limit) break;
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      out.push_back(ch);
  }
  return out;
}

std::string blob_safe_id(std::string_view blob_id) {
  std::string id = keep_alphanumeric(blob_id, 64);
  return id.empty() ? std::string("blob") : id;
}

namespace {

bool is_reserved_device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end()) return true;
  if (stem == "CONIN$" || stem == "CONOUT$") return true;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9')
    return true;
  return false;
}

}  // namespace

std::string blob_safe_name(std::string_view filename) {
  const std::size_t cut = filename.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? filename : filename.substr(cut + 1);
  std::string name;
  name.reserve(last.size());
  for (char ch : last) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || std::strchr("<>:\"|?*", ch) != nullptr) name.push_back('_');
    else name.push_back(ch);
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
    // "." and ".." end up empty here as well.
    name.pop_back();
  }
  if (name.size() > 200) {
    std::size_t n = 200;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    name.resize(n);
  }
  if (name.empty()) return "file.bin";
  if (is_reserved_device_name(name)) name.insert(name.begin(), '_');
  return name;
}

BlobPaths blob_paths(const std::filesystem::path& data_dir, std::string_view safe_id, std::string_view name,
                     std::uint64_t transfer_token) {
  BlobPaths p;
  p.dir = data_dir / "tervin-inbox" / std::string(safe_id);
  p.part_path = p.dir / ("." + std::string(name) + "." + std::to_string(transfer_token) + ".part");
  p.final_path = p.dir / std::string(name);
  return p;
}

std::uint64_t next_blob_transfer_token() {
  // Random start so that part files left by an earlier process are not reused.
  static std::atomic<std::uint64_t> counter{[] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32 | rd()) & 0x0000FFFFFFFFFFFFull;
  }()};
  return counter.fetch_add(1);
}

namespace {

struct CancelRegistry {
  std::mutex mu;
  std::deque<std::string> ids;
};

CancelRegistry& registry() {
  static CancelRegistry r;
  return r;
}

}  // namespace

void cancel_file_blob(std::string_view blob_id) {
  if (blob_id.empty()) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (std::find(r.ids.begin(), r.ids.end(), blob_id) != r.ids.end()) return;
  if (r.ids.size() >= 256) r.ids.pop_front();
  r.ids.emplace_back(blob_id);
}

bool blob_transfer_cancelled(std::string_view blob_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return std::find(r.ids.begin(), r.ids.end(), blob_id) != r.ids.end();
}

void clear_cancelled_blobs_for_test() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.ids.clear();
}

}  // namespace tervin::transport
