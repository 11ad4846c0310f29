/*
 * Builds throwaway network topologies by running the ip and nft tools as child processes, and runs
 * programs inside them. Setup steps end in must(), which throws with the command and its output,
 * while cleanup ignores failures and sh() hands the status back. A command acts on a namespace
 * either through `ip -n` or through the `ip netns exec` prefix that in_ns() adds. Each created
 * namespace is recorded in the lab, whose destructor deletes them. Programs from spawn() write to
 * a temporary file that their LabProcess reads and removes, whereas InNetns moves only the calling
 * thread.
 */
#include "support/netns_lab.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tervin::testing {
namespace {

// The first executable candidate wins, so list order is preference. The result is one of the
// caller's literals and outlives the list; it is null when none fits.
const char* find_tool(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates) {
    if (::access(c, X_OK) == 0) return c;
  }
  return nullptr;
}

// Callers put the result straight into a std::string, which must not be built from null. The
// NetnsLab constructor ensures that by testing netns_lab_available() first.
const char* ip_tool() { return find_tool({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}); }
const char* nft_tool() { return find_tool({"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}); }

std::string join(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// Runs argv to completion with `input` on stdin; returns the exit status and
// puts stdout and stderr together into *output.
int run(const std::vector<std::string>& argv, std::string_view input, std::string* output) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the pipe ends out of the child. If it inherited the write end of its own
  // stdin, it would never see end of input. The dup2 actions below clear the flag on descriptors
  // 0, 1 and 2.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return 127;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return 127;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, and does not search PATH, so
  // argv[0] must be a path.
  const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The parent drops the child's pipe ends before reading: the read loop ends only once nobody
  // holds the write end of out_pipe.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    if (output) *output = std::string("cannot start: ") + std::strerror(rc);
    return 127;
  }
  // Rulesets are small: they fit the pipe buffer, so writing first cannot
  // dead-lock against the child's output.
  std::size_t off = 0;
  while (off < input.size()) {
    const ssize_t n = ::write(in_pipe[1], input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(in_pipe[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = std::move(out);
  // A child killed by SIGKILL (9) reports 137, as a shell would. LabProcess::running() uses the
  // same rule.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void must(const std::vector<std::string>& argv, std::string_view input = {}) {
  std::string out;
  const int rc = run(argv, input, &out);
  if (rc != 0) {
    throw std::runtime_error("lab: `" + join(argv) + "` failed (" + std::to_string(rc) + "): " + out);
  }
}

bool is_v6(std::string_view text) { return text.find(':') != std::string_view::npos; }

// `ip netns exec` replaces itself with the program, so the pid seen by spawn() is the program's
// own and signals reach it directly.
std::vector<std::string> in_ns(const std::string& ns, std::vector<std::string> argv) {
  std::vector<std::string> full{ip_tool(), "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// Deletes namespaces left by labs of processes that no longer exist.
void sweep_stale() {
  DIR* d = ::opendir("/run/netns");
  if (d == nullptr) return;
  // Names are collected first and deleted after closedir(), so the directory does not change while
  // it is being read.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("tvl", 0) != 0) continue;
    // Relies on the name layout set in the NetnsLab constructor: for "tvl4321_0_2_host", atoi
    // stops at the underscore and gives 4321.
    const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + 3));
    // Signal 0 only probes for the process. Labs of other live test programs are thus left alone,
    // and pid > 0 skips names without a number, since kill(0, ...) would address our own process
    // group.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(d);
  for (const auto& ns : stale) run({ip_tool(), "netns", "del", ns}, {}, nullptr);
}

}  // namespace

bool netns_lab_available() {
  return ::geteuid() == 0 && ip_tool() != nullptr && nft_tool() != nullptr;
}

// ---- LabProcess

LabProcess::LabProcess(pid_t pid, std::string output_path)
    : pid_(pid), output_path_(std::move(output_path)) {}

// wait() gives -1 only while the child still runs, which is what triggers the SIGKILL. The output
// file goes too, so read output() before destroying the object.
LabProcess::~LabProcess() {
  if (!reaped_) {
    kill(SIGTERM);
    if (wait(std::chrono::milliseconds(2000)) < 0) {
      kill(SIGKILL);
      wait(std::chrono::milliseconds(5000));
    }
  }
  ::unlink(output_path_.c_str());
}

// Also reaps the child and stores its status. After that the kernel may reuse the pid, so reaped_
// stops later calls from waiting on or signalling a stranger.
bool LabProcess::running() {
  if (reaped_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return r == 0;
}

// The state is checked before the deadline, so a zero limit still collects a child that has
// already ended.
int LabProcess::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

void LabProcess::kill(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

std::string LabProcess::output() const {
  std::ifstream f(output_path_, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool LabProcess::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    if (!running() || std::chrono::steady_clock::now() >= end) {
      // One last look, because the text may have been written between the check above and the exit
      // or the deadline.
      return output().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- NetnsLab

NetnsLab::NetnsLab() {
  if (!netns_lab_available()) throw std::runtime_error("lab: needs root, ip and nft");
  static int labs = 0;
  sweep_stale();
  // In process 4321 the first lab gets "tvl4321_0_" and the second "tvl4321_1_", so labs in one
  // process do not clash.
  prefix_ = "tvl" + std::to_string(::getpid()) + "_" + std::to_string(labs++) + "_";
}

// Deleting a namespace takes its veth ends and bridges with it. One that still has processes loses
// only its name until they exit, so destroy LabProcess objects before the lab.
NetnsLab::~NetnsLab() {
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    run({ip_tool(), "netns", "del", *it}, {}, nullptr);
  }
}

void NetnsLab::ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ip_tool()};
  argv.insert(argv.end(), args.begin(), args.end());
  must(argv);
}

std::string NetnsLab::add_ns(std::string_view name) {
  // next_ also numbers switch ports and dummy peers, so numbers are unique within a lab but may
  // have gaps. The first add_ns("host") could return "tvl4321_0_0_host".
  std::string ns = prefix_ + std::to_string(next_++) + "_" + std::string(name);
  ip({"netns", "add", ns});
  // Recorded before lo is brought up, so the destructor removes the namespace even if that step
  // throws.
  namespaces_.push_back(ns);
  ip({"-n", ns, "link", "set", "lo", "up"});
  return ns;
}

void NetnsLab::link(const std::string& ns_a, std::string_view if_a, std::string_view cidr_a,
                    const std::string& ns_b, std::string_view if_b, std::string_view cidr_b) {
  // Made in the root namespace under temporary names, then moved, so that
  // equal interface names in different namespaces never collide.
  static std::atomic<int> links{0};
  // Linux allows 15 characters in an interface name. Four for "tvla", at most five pid digits, an
  // underscore and at most three counter digits make 13, so substr cuts nothing. Pid 4194303
  // contributes 94303.
  const std::string tag = std::to_string(::getpid() % 100000) + "_" + std::to_string(links++ % 1000);
  const std::string tmp_a = "tvla" + tag;
  const std::string tmp_b = "tvlb" + tag;
  ip({"link", "add", tmp_a.substr(0, 15), "type", "veth", "peer", "name", tmp_b.substr(0, 15)});
  ip({"link", "set", tmp_a.substr(0, 15), "netns", ns_a, "name", std::string(if_a)});
  ip({"link", "set", tmp_b.substr(0, 15), "netns", ns_b, "name", std::string(if_b)});
  if (!cidr_a.empty()) add_address(ns_a, if_a, cidr_a);
  if (!cidr_b.empty()) add_address(ns_b, if_b, cidr_b);
  ip({"-n", ns_a, "link", "set", std::string(if_a), "up"});
  ip({"-n", ns_b, "link", "set", std::string(if_b), "up"});
}

// The returned namespace name is the switch's handle; attach() relies on the bridge inside it
// being called br0.
std::string NetnsLab::add_switch(std::string_view name) {
  const std::string sw = add_ns(name);
  ip({"-n", sw, "link", "add", "br0", "type", "bridge"});
  // Without snooping every multicast frame floods the segment, as on a plain switch.
  ip({"-n", sw, "link", "set", "br0", "type", "bridge", "mcast_snooping", "0"});
  ip({"-n", sw, "link", "set", "br0", "up"});
  return sw;
}

void NetnsLab::attach(const std::string& sw, const std::string& ns, std::string_view ifname,
                      std::string_view cidr) {
  const std::string port = "p" + std::to_string(next_++);
  // The switch side gets no address, as a bridge port needs none.
  link(ns, ifname, cidr, sw, port, "");
  ip({"-n", sw, "link", "set", port, "master", "br0"});
}

void NetnsLab::add_address(const std::string& ns, std::string_view ifname, std::string_view cidr) {
  // For "fd00::1/64" on eth0 this builds `ip -n NS -6 addr add fd00::1/64 dev eth0 nodad`. The -6
  // option has to come before "addr".
  std::vector<std::string> args{"-n", ns};
  if (is_v6(cidr)) args.push_back("-6");
  args.insert(args.end(), {"addr", "add", std::string(cidr), "dev", std::string(ifname)});
  // Duplicate address detection would hold an IPv6 address back for seconds.
  if (is_v6(cidr)) args.push_back("nodad");
  ip(args);
}

void NetnsLab::add_dummy(const std::string& ns, std::string_view ifname, std::string_view cidr) {
  std::string out;
  // Uses run() because failure here is an expected case. If the real cause is a name already in
  // use, the veth attempt fails too and throws.
  if (run({ip_tool(), "-n", ns, "link", "add", std::string(ifname), "type", "dummy"}, {}, &out) != 0) {
    // Kernels without the dummy driver: a veth whose peer stays up beside it.
    const std::string peer = "dp" + std::to_string(next_++);
    ip({"-n", ns, "link", "add", std::string(ifname), "type", "veth", "peer", "name", peer});
    ip({"-n", ns, "link", "set", peer, "up"});
  }
  ip({"-n", ns, "link", "set", std::string(ifname), "up"});
  if (!cidr.empty()) add_address(ns, ifname, cidr);
}

// The route is split at whitespace without any quoting. "replace" lets a test change an existing
// route where "add" would fail.
void NetnsLab::set_route(const std::string& ns, std::string_view route) {
  std::vector<std::string> args{"-n", ns};
  if (is_v6(route)) args.push_back("-6");
  args.insert(args.end(), {"route", "replace"});
  std::istringstream words{std::string(route)};
  for (std::string w; words >> w;) args.push_back(w);
  ip(args);
}

// The redirections must be opened by a shell inside ns, since /proc/sys/net shows the settings of
// the namespace of the process that opens it. The && makes either failure throw.
void NetnsLab::set_forwarding(const std::string& ns, bool on) {
  const std::string v = on ? "1" : "0";
  must(in_ns(ns, {"/bin/sh", "-c",
                  "echo " + v + " > /proc/sys/net/ipv4/ip_forward && echo " + v +
                      " > /proc/sys/net/ipv6/conf/all/forwarding"}));
}

// nft applies the whole input as one transaction, so a bad rule leaves the earlier rules in place.
// Loading adds to existing rules unless the ruleset flushes them.
void NetnsLab::nft(const std::string& ns, std::string_view ruleset) {
  must(in_ns(ns, {nft_tool(), "-f", "-"}), ruleset);
}

int NetnsLab::sh(const std::string& ns, std::string_view command, std::string* output) {
  return run(in_ns(ns, {"/bin/sh", "-c", std::string(command)}), {}, output);
}

std::unique_ptr<LabProcess> NetnsLab::spawn(const std::string& ns, std::vector<std::string> argv,
                                            std::vector<std::string> extra_env) {
  char path[] = "/tmp/tervin-lab-out-XXXXXX";
  const int fd = ::mkostemp(path, O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("lab: cannot create an output file");
  const std::vector<std::string> full = in_ns(ns, std::move(argv));
  std::vector<char*> args;
  for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  for (auto& e : extra_env) env_store.push_back(std::move(e));
  std::vector<char*> env;
  // Pointers are taken only once env_store is complete, because growing the vector would move the
  // strings.
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Both streams share one file offset, so stdout and stderr interleave instead of overwriting
  // each other.
  posix_spawn_file_actions_adddup2(&fa, fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, fd, STDERR_FILENO);
  pid_t pid = 0;
  // Success means only that ip started. A wrong program name appears later as a non-zero exit
  // status, with ip's message in output().
  const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fd);
  if (rc != 0) {
    ::unlink(path);
    throw std::runtime_error("lab: cannot start `" + join(full) + "`: " + std::strerror(rc));
  }
  return std::make_unique<LabProcess>(pid, path);
}

// ---- InNetns

InNetns::InNetns(const std::string& ns) {
  // setns() moves a single thread, so the thread's own entry is opened; /proc/self/ns/net would
  // name the main thread's namespace.
  const std::string self = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/ns/net";
  saved_fd_ = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (saved_fd_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    // Copied before the close calls, which may change errno. The descriptors are closed here
    // because a throwing constructor gets no destructor call.
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (saved_fd_ >= 0) ::close(saved_fd_);
    throw std::runtime_error("lab: cannot enter namespace " + ns + ": " + why);
  }
  ::close(fd);
}

// Must run on the thread that constructed the object, since it moves whichever thread calls it.
InNetns::~InNetns() {
  if (saved_fd_ >= 0) {
    ::setns(saved_fd_, CLONE_NEWNET);
    ::close(saved_fd_);
  }
}

}  // namespace tervin::testing
