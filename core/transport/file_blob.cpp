#include "transport/file_blob.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>

#include "text/filters.h"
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

std::string blob_safe_id(std::string_view blob_id) {
  std::string id = text::keep_alphanumeric(blob_id, 64);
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
  static CancelRegistry& r = *new CancelRegistry();  // outlives exit: workers may still use it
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
