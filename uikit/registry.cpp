// Windows across processes: a registry of live windows and a datagram socket per process,
// both in the "windows" folder of the machine's objects folder (owner-only, like every
// kernel object of the machine).
//
// Registry: one file "<handle>.wnd" per window holding its class name. Its owner keeps a
// shared flock on it for the window's life, so a finder that can take the exclusive lock
// knows the owner died and removes the file; existence alone never counts, since files
// outlive crashes.
//
// Transport: "p<pid>.sock" receives fixed-size packets (handle, message, two numbers) on a
// receiver thread that runs while the process has windows; packets from another user are
// refused (credentials checked), and a packet becomes a posted message marked remote, which
// the window delivers only for the message ids it allowed.
//
// This is the kit's own seam to the host, so it uses POSIX calls on the objects folder
// directly (a host folder by nature).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/core/thread.h"
#include "uikit/detail.h"

namespace ui::detail {

namespace {

constexpr uint32_t kMagic = 0x57554D56;  // "VMUW"

struct Packet {
  uint32_t magic;
  uint32_t handle;
  uint32_t msg;
  uint32_t reserved;
  uint64_t wparam;
  int64_t lparam;
};

std::string WindowsDir() {
  std::string dir = platform::ObjectsFolder() + "/windows";
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

std::string EntryPath(const std::string& dir, WindowHandle h) {
  return dir + "/" + std::to_string(h) + ".wnd";
}

std::string SocketPath(const std::string& dir, uint32_t pid) {
  return dir + "/p" + std::to_string(pid) + ".sock";
}

struct Transport {
  std::mutex mu;
  int users = 0;
  int fd = -1;
  int stop_fd = -1;
  std::string path;
  std::thread thread;
  std::map<WindowHandle, int> entry_fds;
};

Transport& T() {
  static Transport* t = new Transport;
  return *t;
}

void Receive(int fd, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    Packet p{};
    iovec iov{&p, sizeof p};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(sizeof p) || p.magic != kMagic) continue;
    bool same_user = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        same_user = cred.uid == ::getuid();
      }
    }
    if (!same_user || !IsLocalHandle(p.handle)) continue;
    Task t;
    t.kind = Task::Kind::kMessage;
    t.target = p.handle;
    t.msg = p.msg;
    t.wparam = static_cast<uintptr_t>(p.wparam);
    t.lparam = static_cast<intptr_t>(p.lparam);
    t.remote = true;
    Loop::Get().Post(std::move(t));
  }
}

// Under T().mu.
void StartTransport(const std::string& dir) {
  Transport& t = T();
  t.path = SocketPath(dir, static_cast<uint32_t>(::getpid()));
  t.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (t.fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (t.path.size() >= sizeof addr.sun_path) {
    ::close(t.fd);
    t.fd = -1;
    return;
  }
  std::strcpy(addr.sun_path, t.path.c_str());
  ::unlink(t.path.c_str());  // left by a dead process that had our id
  int on = 1;
  ::setsockopt(t.fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  if (::bind(t.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(t.fd);
    t.fd = -1;
    return;
  }
  t.stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (platform::TryStartThread(t.thread, "ui.receive", Receive, t.fd, t.stop_fd)) {
    // No thread to hear them: messages from other processes cannot reach this one's windows.
    ::close(t.fd);
    ::unlink(t.path.c_str());
    t.fd = -1;
  }
}

void StopTransport() {
  Transport& t = T();
  if (t.thread.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(t.stop_fd, &one, sizeof one);
    t.thread.join();
  }
  if (t.fd >= 0) {
    ::close(t.fd);
    ::unlink(t.path.c_str());
  }
  if (t.stop_fd >= 0) ::close(t.stop_fd);
  t.fd = t.stop_fd = -1;
}

// True when someone holds the entry's lock; removes the entry of a dead owner.
bool EntryAlive(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool alive = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (!alive) {
    struct stat a{}, b{};
    // Remove it only when it is still the file we locked (not a new window's entry).
    if (::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino)
      ::unlink(path.c_str());
  }
  ::close(fd);
  return alive;
}

}  // namespace

void PublishWindow(WindowHandle handle, const std::string& class_name) {
  Transport& t = T();
  std::lock_guard lock(t.mu);
  std::string dir = WindowsDir();
  std::string tmp = dir + "/.new-" + std::to_string(handle);
  int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t w = ::write(fd, class_name.data(), class_name.size());
    ::flock(fd, LOCK_SH);
    if (::rename(tmp.c_str(), EntryPath(dir, handle).c_str()) == 0) {
      t.entry_fds[handle] = fd;
    } else {
      ::close(fd);
      ::unlink(tmp.c_str());
    }
  }
  if (t.users++ == 0) StartTransport(dir);
}

void UnpublishWindow(WindowHandle handle) {
  Transport& t = T();
  std::lock_guard lock(t.mu);
  auto it = t.entry_fds.find(handle);
  if (it == t.entry_fds.end()) return;
  ::unlink(EntryPath(WindowsDir(), handle).c_str());
  ::close(it->second);
  t.entry_fds.erase(it);
  if (--t.users == 0) StopTransport();
}

bool IsRemoteAlive(WindowHandle handle) { return EntryAlive(EntryPath(WindowsDir(), handle)); }

bool SendRemote(WindowHandle handle, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = SocketPath(WindowsDir(), handle >> 9);
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::strcpy(addr.sun_path, path.c_str());
  Packet p{kMagic, handle, msg, 0, static_cast<uint64_t>(wparam), static_cast<int64_t>(lparam)};
  ssize_t n = ::sendto(fd, &p, sizeof p, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof p);
}

WindowHandle FindPublished(std::string_view class_name) {
  std::string dir = WindowsDir();
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.ends_with(".wnd")) names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string path = dir + "/" + n;
    WindowHandle h = static_cast<WindowHandle>(std::strtoul(n.c_str(), nullptr, 10));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[256];
    ssize_t len = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (len < 0 || !platform::EqualsNoCase(std::string_view(buf, static_cast<size_t>(len)), class_name))
      continue;
    bool alive = IsLocalHandle(h) ? IsLocalAlive(h) : EntryAlive(path);
    if (alive) return h;
  }
  return 0;
}

}  // namespace ui::detail
