/*
 * Carries one request to the report service over a fresh TCP connection and collects the reply,
 * with every wait bounded and cancellable. WaitFor polls a descriptor together with the
 * UploadCancel eventfd; Connect, the bounded SendAll and Upload all wait through it, so setting
 * the cancel flag ends whichever wait is in progress. Upload picks the running or draining limits
 * once at the start, then resolves, connects, sends the body, half-closes the socket and reads
 * until the peer closes. Every failure comes back as false, and receive failures are also printed
 * as socket error codes.
 */
#include "report_sdk/src/report/uploader/tcp_uploader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "report_sdk/src/report/uploader/resolver.h"

namespace Tolvex {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

timeval ToTimeval(milliseconds ms) {
  if (ms.count() < 1) ms = milliseconds(1);  // zero would mean "no time-out"
  timeval tv{};
  // The count is split into whole seconds and leftover microseconds, so 1500 ms gives 1 s and
  // 500000 µs.
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

bool SetBlocking(int fd, bool blocking) {
  // Reading the flags before changing them keeps every other status flag as it was.
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// The socket error codes the service's operators know from the original platform.
int SocketErrorCode(int err) {
  // EAGAIN and ETIMEDOUT share one code; any errno not listed is returned unchanged.
  switch (err) {
    case EAGAIN:
    case ETIMEDOUT: return 10060;
    case ECONNRESET: return 10054;
    case ECONNABORTED: return 10053;
    case ENOTCONN: return 10057;
    case ENETDOWN: return 10050;
    default: return err;
  }
}

enum class Ready { kReady, kTimeout, kCancelled, kError };

// Waits until `fd` shows `events` or the cancel flag is set, at most `timeout`.
Ready WaitFor(int fd, short events, milliseconds timeout, const UploadCancel* cancel) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Adding 999 µs rounds the remaining time up to whole milliseconds, so 0.5 ms left becomes a 1
    // ms poll instead of a 0 ms poll that would return at once.
    auto left = duration_cast<milliseconds>(deadline - Clock::now() + std::chrono::microseconds(999));
    if (left.count() <= 0) return Ready::kTimeout;
    pollfd p[2] = {{fd, events, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
    // With no cancel object only the first entry is polled, so the -1 in the second entry is never
    // examined.
    int rc = ::poll(p, cancel ? 2 : 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Ready::kError;
    if (rc == 0) return Ready::kTimeout;
    // Cancellation is checked first, so it wins when the socket is ready at the same moment.
    if (cancel && (p[1].revents & POLLIN)) return Ready::kCancelled;
    return Ready::kReady;
  }
}

}  // namespace

UploadCancel::UploadCancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

UploadCancel::~UploadCancel() {
  if (fd_ >= 0) ::close(fd_);
}

void UploadCancel::Cancel() {
  uint64_t one = 1;
  // A write adds to the eventfd counter, which stays readable until Reset reads it back to zero;
  // if eventfd failed, Cancel does nothing and cancelled() stays false.
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

void UploadCancel::Reset() {
  uint64_t value = 0;
  // On a flag that is not set, the non-blocking read fails at once and the failure is ignored.
  if (fd_ >= 0) (void)!::read(fd_, &value, sizeof value);
}

bool UploadCancel::cancelled() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

UploadLimits RunningUploadLimits() {
  return {std::chrono::microseconds(3000000), milliseconds(3000), milliseconds(10000), 1 << 20};
}

UploadLimits DrainingUploadLimits() {
  return {std::chrono::microseconds(500000), milliseconds(500), milliseconds(1000), 1 << 20};
}

bool TcpConnection::Connect(in_addr address, int port) {
  Close();
  if (port <= 0 || port > 65535 || address.s_addr == htonl(INADDR_ANY)) return false;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd_ < 0) return false;
  int size = 65536;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  timeval tv = ToTimeval(limits_.receive);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A peer that stops reading must not block the send for ever either.
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Non-blocking mode makes connect return EINPROGRESS instead of waiting out the kernel's own
  // connect time-out, so the configured limit applies.
  if (!SetBlocking(fd_, false)) {
    Close();
    return false;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = address;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // An immediate success, which can happen on loopback, still switches the socket back to blocking
  // mode.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    if (!SetBlocking(fd_, true)) {
      Close();
      return false;
    }
    connected_ = true;
    return true;
  }
  if (errno != EINPROGRESS || !SetBlocking(fd_, true)) {
    Close();
    return false;
  }
  // The microsecond limit is rounded up to whole milliseconds: 500000 µs gives 500 ms, 1500 µs
  // gives 2 ms.
  auto wait = duration_cast<milliseconds>(limits_.connect + std::chrono::microseconds(999));
  if (WaitFor(fd_, POLLOUT, wait, cancel_) == Ready::kReady) {
    // Writable also means "failed": only the socket's own error tells which.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      connected_ = true;
      return true;
    }
  }
  Close();
  return false;
}

void TcpConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  connected_ = false;
}

bool SendAll(int fd, const char* data, size_t length) {
  size_t sent = 0;
  while (sent < length) {
    ssize_t n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send counts as a failure, which also keeps the loop from spinning without
    // progress.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool SendAll(int fd, const char* data, size_t length, milliseconds each, const UploadCancel* cancel) {
  size_t sent = 0;
  while (sent < length) {
    // The wait applies to each piece, not to the whole body, so a peer that takes a little each
    // time can stretch the total.
    if (WaitFor(fd, POLLOUT, each, cancel) != Ready::kReady) return false;
    ssize_t n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    // EAGAIN after a ready poll just goes back to waiting.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

UploadLimits TcpUploader::LimitsNow() const {
  // Read once per call, so a stop that begins during an upload does not change the limits that
  // call already uses.
  bool running = !running_ || running_->load(std::memory_order_relaxed);
  return running ? running_limits_ : draining_limits_;
}

bool TcpUploader::Upload(const std::string& host, int port, const std::string& body, std::string& answer) {
  const UploadLimits limits = LimitsNow();
  // An unknown name has no address to try; 0.0.0.0 would reach this machine on Linux.
  auto address = ResolveIPv4(host, duration_cast<milliseconds>(limits.connect + std::chrono::microseconds(999)),
                             cancel_ ? cancel_->fd() : -1);
  if (!address) return false;
  // A cancel that arrives during resolution is seen here, before any socket is opened.
  if (cancel_ && cancel_->cancelled()) return false;
  TcpConnection conn(limits, cancel_);
  if (!conn.Connect(*address, port)) return false;
  // An empty body fails without sending anything; the half-close that follows tells the service
  // the request is complete.
  if (body.empty() || !SendAll(conn.fd(), body.data(), body.size(), limits.receive, cancel_)) return false;
  ::shutdown(conn.fd(), SHUT_WR);

  const auto deadline = Clock::now() + limits.reply_deadline;
  char buf[512];
  for (;;) {
    auto left = duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      std::printf("recv failed with error: %d\n", SocketErrorCode(ETIMEDOUT));
      std::fflush(stdout);
      return false;
    }
    // Each wait takes whichever is shorter, the per-receive limit or the time left: with running
    // limits, waits of at most 3 s until 10 s in all have passed.
    Ready r = WaitFor(conn.fd(), POLLIN, std::min(left, limits.receive), cancel_);
    if (r == Ready::kCancelled) return false;
    if (r != Ready::kReady) {
      std::printf("recv failed with error: %d\n", SocketErrorCode(r == Ready::kTimeout ? ETIMEDOUT : errno));
      std::fflush(stdout);
      return false;
    }
    ssize_t n = ::recv(conn.fd(), buf, sizeof buf, MSG_DONTWAIT);
    // The service closing the connection is the only way a reply counts as complete.
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      std::printf("recv failed with error: %d\n", SocketErrorCode(errno));
      std::fflush(stdout);
      return false;
    }
    // A reply over the size limit fails, and the bytes read before it stay in answer.
    if (answer.size() + static_cast<size_t>(n) > limits.max_reply_bytes) return false;
    answer.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace Tolvex
