// Two runtime handles in one process, each on its own configuration
// directory, driven only through the C ABI, with everything their callbacks
// receive recorded so that tests can wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tervin_core.h"

namespace tervin::e2e {

using namespace std::chrono_literals;

struct VideoSeen {
  std::uint8_t codec, flags;
  std::uint32_t window;
  std::uint64_t ts;
  std::uint16_t w, h;
  std::vector<std::uint8_t> data;
};

// Lives for the whole process: tasks may call back after a handle is gone.
struct Peer {
  RuntimeHandle* rt = nullptr;
  std::filesystem::path dir;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::vector<std::string> events;
  std::vector<VideoSeen> video;
  std::vector<std::vector<std::uint8_t>> audio;

  static Peer* make(const std::string& name) {
    // Kept reachable until the process ends, so late callbacks find them.
    static auto* all = new std::vector<Peer*>;
    auto* p = new Peer;
    all->push_back(p);
    std::random_device rd;
    p->dir = std::filesystem::temp_directory_path() / ("tervin-e2e-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(p->dir);
    p->rt = tervin_runtime_create_with_dir(name.c_str(), p->dir.c_str());
    tervin_set_audio_callback(p->rt, &Peer::on_audio, p);
    return p;
  }

  static void on_text(void* ud, const char* t) {
    auto* p = static_cast<Peer*>(ud);
    std::lock_guard lk(p->mu);
    p->texts.emplace_back(t);
    p->cv.notify_all();
  }
  static void on_event(void* ud, const char* j) {
    auto* p = static_cast<Peer*>(ud);
    std::lock_guard lk(p->mu);
    p->events.emplace_back(j);
    p->cv.notify_all();
  }
  static void on_video(void* ud, uint8_t codec, uint8_t flags, uint32_t window, uint64_t ts, uint16_t w, uint16_t h,
                       const uint8_t* data, size_t len) {
    auto* p = static_cast<Peer*>(ud);
    std::lock_guard lk(p->mu);
    p->video.push_back({codec, flags, window, ts, w, h, std::vector<std::uint8_t>(data, data + len)});
    p->cv.notify_all();
  }
  static void on_audio(void* ud, uint8_t, uint8_t, uint8_t, uint32_t, uint64_t, const uint8_t* data, size_t len) {
    auto* p = static_cast<Peer*>(ud);
    std::lock_guard lk(p->mu);
    p->audio.emplace_back(data, data + len);
    p->cv.notify_all();
  }

  bool wait(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }
  bool wait_text(const std::string& t, std::chrono::seconds limit = 30s) {
    return wait([&] { return std::find(texts.begin(), texts.end(), t) != texts.end(); }, limit);
  }
  // The first event containing `needle`, waiting for it.
  std::string wait_event(const std::string& needle, std::chrono::seconds limit = 30s) {
    std::string found;
    wait(
        [&] {
          for (const auto& e : events)
            if (e.find(needle) != std::string::npos) {
              found = e;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  std::vector<std::string> text_copy() {
    std::lock_guard lk(mu);
    return texts;
  }
  void clear() {
    std::lock_guard lk(mu);
    texts.clear();
    events.clear();
    video.clear();
    audio.clear();
  }

  std::uint16_t host(std::uint16_t port, const std::string& code) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", code.c_str());
    return tervin_start_host(rt, port, buf, sizeof buf, &Peer::on_event, &Peer::on_video, &Peer::on_text, this);
  }
  int connect(std::uint16_t port, const std::string& code) {
    return tervin_connect_client(rt, "127.0.0.1", port, code.c_str(), &Peer::on_event, &Peer::on_video,
                                 &Peer::on_text, this);
  }
};

}  // namespace tervin::e2e
