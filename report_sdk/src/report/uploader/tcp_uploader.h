// Uploaders of the report SDK: carry one framed request to the report service and bring
// back everything it answers.
//
// TcpUploader makes one TCP connection per call: connect (non-blocking, bounded, the
// socket's own error checked, so a refused connection fails), send the whole request
// without raising SIGPIPE, shut the sending side down, and read until the service closes.
// The reply read is bounded three ways: each receive call, an overall deadline and a size
// limit, so a trickling or endless peer cannot hold an upload thread. The limits depend on
// the transport's running flag, read at the start of each call (shorter while draining at
// shut-down). An UploadCancel shared with the transport ends every wait of every upload at
// once when the transport stops, so no service (silent, trickling, hanging) holds shut-down
// past its bound. Calls run on the upload worker threads, several at once; an uploader holds
// nothing that calls share. HttpUploader never uploads (every attempt fails).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

namespace Tolvex {

class TolvexUploader {
 public:
  virtual ~TolvexUploader() = default;
  virtual bool Upload(const std::string& host, int port, const std::string& body, std::string& answer) = 0;
};

class HttpUploader : public TolvexUploader {
 public:
  bool Upload(const std::string&, int, const std::string&, std::string&) override { return false; }
};

struct UploadLimits {
  std::chrono::microseconds connect;
  std::chrono::milliseconds receive;         // each receive call
  std::chrono::milliseconds reply_deadline;  // the whole reply
  size_t max_reply_bytes;
};
// Running: connect 3 s, receive 3000 ms, reply 10 s; draining: 0.5 s, 500 ms, 1 s; 1 MiB.
UploadLimits RunningUploadLimits();
UploadLimits DrainingUploadLimits();

// A flag that wakes waiting uploads: an event descriptor that stays readable once set.
// Cancel and Reset may be called from any thread.
class UploadCancel {
 public:
  UploadCancel();
  ~UploadCancel();
  UploadCancel(const UploadCancel&) = delete;
  UploadCancel& operator=(const UploadCancel&) = delete;

  void Cancel();
  void Reset();
  bool cancelled() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class TcpConnection {
 public:
  explicit TcpConnection(const UploadLimits& limits, const UploadCancel* cancel = nullptr)
      : limits_(limits), cancel_(cancel) {}
  ~TcpConnection() { Close(); }
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  bool Connect(in_addr address, int port);
  void Close();
  int fd() const { return fd_; }
  bool connected() const { return connected_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  UploadLimits limits_;
  const UploadCancel* cancel_;
};

// Sends every byte; false on an error or a zero-byte send. Never raises SIGPIPE.
bool SendAll(int fd, const char* data, size_t length);
// The same, waiting at most `each` for room before every piece, and giving up when `cancel`
// (may be null) is set.
bool SendAll(int fd, const char* data, size_t length, std::chrono::milliseconds each,
             const UploadCancel* cancel);

class TcpUploader : public TolvexUploader {
 public:
  // `running` is the transport's running flag; null counts as running. `cancel` (may be
  // null) ends the call at once, as a failure.
  explicit TcpUploader(const std::atomic<bool>* running = nullptr, const UploadCancel* cancel = nullptr)
      : TcpUploader(running, RunningUploadLimits(), DrainingUploadLimits(), cancel) {}
  TcpUploader(const std::atomic<bool>* running, UploadLimits running_limits, UploadLimits draining_limits,
              const UploadCancel* cancel = nullptr)
      : running_(running), running_limits_(running_limits), draining_limits_(draining_limits), cancel_(cancel) {}

  bool Upload(const std::string& host, int port, const std::string& body, std::string& answer) override;
  UploadLimits LimitsNow() const;

 private:
  const std::atomic<bool>* running_;
  UploadLimits running_limits_;
  UploadLimits draining_limits_;
  const UploadCancel* cancel_;
};

}  // namespace Tolvex
